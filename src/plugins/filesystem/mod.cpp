#include "plugins/filesystem/mod.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "api/json.hpp"
#include "api/types.hpp"
#include "http/answer_room.hpp"
#include "json/bind_text.hpp"
#include "platform/blocking.hpp"
#include "plugins/filesystem/answer_size.hpp"
#include "plugins/filesystem/delete_ops.hpp"
#include "plugins/filesystem/edit_ops.hpp"
#include "plugins/filesystem/entry.hpp"
#include "plugins/filesystem/grep_ops.hpp"
#include "plugins/filesystem/move_ops.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/filesystem/read_ops.hpp"
#include "plugins/filesystem/types.hpp"
#include "plugins/filesystem/write_ops.hpp"
#include "state/shared_state.hpp"

namespace relay::plugins::filesystem {

namespace asio = boost::asio;
using State = std::shared_ptr<state::SharedState>;

namespace {

template <class T>
http::Response ok_json(const T& body) {
  json::WriteState ws;
  return http::Response::json(200, json::write(body, ws));
}

// The path an operation's event names: move logs the path it moves from.
template <class Req>
const std::string& logged_path(const Req& req) {
  if constexpr (requires { req.from_path; }) return req.from_path;
  else return req.path;
}

// The shape of every operation route: read the body, log, run the operation
// on the blocking pool, answer its record or its error.
template <class Req, class Op>
http::Handler operation_route(State state, std::string_view operation, Op op) {
  return [state = std::move(state), operation, op](http::Request req) -> asio::awaitable<http::Response> {
    std::string mount(req.param("mount"));
    auto body = co_await api::json_body<Req>(req, kDefaultBodyLimit);
    if (!body) co_return body.error().into_response();
    log_fs_operation(operation, mount, logged_path(*body));
    auto work = [state, mount, request = std::move(*body), op] { return op(state->config, mount, request); };
    auto result = std::move(*co_await platform::run_blocking(std::move(work)));
    if (!result) co_return result.error().into_response();
    co_return ok_json(*result);
  };
}

// The reading routes, whose answers may be large: the operation runs on the
// blocking pool and takes its answer's room (`size`: known once it looks at
// the file it reads, or growing as entries or matches are found); its text is
// written there as well, into room set aside at once, and what the answer
// holds beyond its text is given back. An operation that ran out of room
// waits its turn for the room it reached and runs again (it changes
// nothing), at most AnswerBudget::kLongestWait in all; past that it is
// answered 503 with Retry-After.
template <class Req, class Op>
http::Handler reading_route(State state, std::string_view operation, Op op, http::AnswerSize size) {
  return [state = std::move(state), operation, op, size](http::Request req) -> asio::awaitable<http::Response> {
    std::string mount(req.param("mount"));
    auto body = co_await api::json_body<Req>(req, kDefaultBodyLimit);
    if (!body) co_return body.error().into_response();
    log_fs_operation(operation, mount, logged_path(*body));
    http::AnswerBudget::Share share = req.answer_share(size);
    const auto until = std::chrono::steady_clock::now() + http::AnswerBudget::kLongestWait;
    for (;;) {
      std::optional<std::uint64_t> refused;  // the room asked for and not given
      // Run while this coroutine waits: the share and the request are its alone.
      auto work = [&state, &mount, &request = *body, &op, &share, &refused]() -> FsResult<std::string> {
        const http::AnswerRoom room = [&](std::uint64_t bytes) {
          if (share.try_grow_to(bytes)) return true;
          refused = bytes;
          return false;
        };
        auto result = op(state->config, mount, request, room);
        if (!result) return std::unexpected(std::move(result.error()));
        return json::bound_text(*result, static_cast<std::size_t>(text_bytes(*result)));
      };
      auto text = std::move(*co_await platform::run_blocking(std::move(work)));
      if (text) co_return http::json_answer(200, std::move(*text), std::move(share));
      if (!refused) co_return text.error().into_response();
      if (!co_await share.grow_to(*refused, until)) co_return http::no_room();
    }
  };
}

asio::awaitable<http::Response> mounts_handler(State state) {
  log_fs_operation("mounts");
  auto work = [state] { return mounts_from_config(state->config.filesystem.mounts); };
  auto mounts = std::move(*co_await platform::run_blocking(std::move(work)));
  if (!mounts) {
    if (auto shortage = shortage_of(mounts.error()))
      co_return api::retry_after_shortage(api::error_response(
          503, fmt::format("filesystem mounts are unavailable: {}", shortage_text(*shortage))));
    co_return api::error_response(500, "filesystem mounts are unavailable");
  }
  RelayFilesystemMountsResponse out;
  for (const auto& mount : *mounts) out.mounts.push_back({mount.name, mount.read_only});
  co_return ok_json(out);
}

}  // namespace

asio::awaitable<Status> FilesystemPlugin::init(State state) {
  RELAY_CO_CHECK(state->config.filesystem.validate());
  auto mounts = mounts_from_config(state->config.filesystem.mounts);
  if (!mounts) co_return std::unexpected(std::move(mounts.error()));
  co_return Status{};
}

http::Router FilesystemPlugin::routes(State state) const {
  http::Router router;
  router.get("/mounts", [state](http::Request) { return mounts_handler(state); });
  router.post("/:mount/list",
              reading_route<ListRequest>(state, "list", list_operation, http::AnswerSize::growing));
  router.post("/:mount/stat", operation_route<StatRequest>(state, "stat", stat_operation));
  router.post("/:mount/read",
              reading_route<ReadRequest>(state, "read", read_operation, http::AnswerSize::known));
  router.post("/:mount/write", operation_route<WriteRequest>(state, "write", write_operation));
  router.post("/:mount/append", operation_route<AppendRequest>(state, "append", append_operation));
  router.post("/:mount/edit", operation_route<EditRequest>(state, "edit", edit_operation));
  router.post("/:mount/mkdir", operation_route<MkdirRequest>(state, "mkdir", mkdir_operation));
  router.post("/:mount/move", operation_route<MoveRequest>(state, "move", move_operation));
  router.post("/:mount/delete", operation_route<DeleteRequest>(state, "delete", delete_operation));
  router.post("/:mount/grep",
              reading_route<GrepRequest>(state, "grep", grep_operation, http::AnswerSize::growing));
  return router;
}

}  // namespace relay::plugins::filesystem
