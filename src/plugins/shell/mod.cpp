#include "plugins/shell/mod.hpp"

#include <string>

#include "api/json.hpp"
#include "logging.hpp"
#include "platform/shell.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/shell/run.hpp"
#include "plugins/shell/types.hpp"
#include "state/shared_state.hpp"

namespace relay::plugins::shell {

namespace asio = boost::asio;
using State = std::shared_ptr<state::SharedState>;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::shell";

asio::awaitable<http::Response> run_handler(State state, std::shared_ptr<const Shell> shell, http::Request req) {
  std::string mount(req.param("mount"));
  auto body = co_await api::json_body<types::RunRequest>(req, kDefaultBodyLimit);
  if (!body) co_return body.error().into_response();
  // Named, not temporaries of the co_await expression (g++ 12 may destroy those twice).
  auto share = req.answer_share(http::AnswerSize::growing);
  auto running = run_command(std::move(state), std::move(shell), std::move(mount), std::move(*body), std::move(share));
  co_return co_await std::move(running);
}

}  // namespace

ShellPlugin::ShellPlugin() : shell_(std::make_shared<const Shell>(Shell{platform::system_shell()})) {}

asio::awaitable<Status> ShellPlugin::init(State state) {
  RELAY_CO_CHECK(state->config.filesystem.validate());
  auto mounts = filesystem::mounts_from_config(state->config.filesystem.mounts);
  if (!mounts) co_return std::unexpected(std::move(mounts.error()));
  RELAY_INFO(kTarget, "shell plugin runs commands with this shell", log::field("shell", shell_->program.string()));
  co_return Status{};
}

http::Router ShellPlugin::routes(State state) const {
  http::Router router;
  router.post("/:mount/run", [state, shell = shell_](http::Request req) {
    return run_handler(state, shell, std::move(req));
  });
  return router;
}

}  // namespace relay::plugins::shell
