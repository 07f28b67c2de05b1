#include "plugins/shell/run.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/types.hpp"
#include "http/answer_room.hpp"
#include "json/bind_text.hpp"
#include "json/writer.hpp"
#include "logging.hpp"
#include "platform/blocking.hpp"
#include "platform/shell.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "plugins/shell/capture.hpp"
#include "state/shared_state.hpp"
#include "text.hpp"
#include "util/await_on.hpp"
#include "util/quote.hpp"

namespace relay::plugins::shell {

namespace asio = boost::asio;
using filesystem::FilesystemError;
using filesystem::FsResult;
using filesystem::ResolvedMountPath;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::shell";
constexpr std::size_t kLoggedMountChars = 160;

std::string display(const std::filesystem::path& program) { return program.string(); }

// The directory a run enters: resolved beneath the mount's root and held open,
// so the child enters this very directory even if its path is swapped meanwhile.
struct RunDirectory {
  ResolvedMountPath path;
  filesystem::UniqueFd fd;
};

// Steps that touch the disk: the mount, the directory inside it, the read-only check.
FsResult<RunDirectory> resolve_directory(const config::Config& config, const std::string& mount,
                                         const std::string& path) {
  auto found = filesystem::mount_from_config(config, mount);
  if (!found) return std::unexpected(std::move(found.error()));
  auto resolved = filesystem::resolve_existing(*found, path, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto not_a_directory = [&] {
    return std::unexpected(
        FilesystemError::bad_request(fmt::format("'{}' in mount '{}' is not a directory", path, found->name)));
  };
  auto target = filesystem::mount_target(*resolved);
  if (!target) return std::unexpected(filesystem::target_open_failure(*resolved, target.error()));
  auto opened = target->open(O_PATH | O_DIRECTORY);
  if (!opened) {
    if (opened.error().os_code() == ENOTDIR) return not_a_directory();
    return std::unexpected(filesystem::target_open_failure(*resolved, opened.error()));
  }
  if (auto writable = filesystem::ensure_writable(*resolved); !writable)
    return std::unexpected(std::move(writable.error()));
  return RunDirectory{std::move(*resolved), std::move(*opened)};
}

// The members of a run's answer besides its mount, path, shell and outputs, at their longest.
constexpr std::uint64_t kRunAnswerFrame = 512;

// "failed to start {program}: {why}" with the system's reason; a lack of
// descriptors, memory or processes is a 503 that names it in the relay's own words.
FilesystemError start_failed(const Shell& shell, const Error& why) {
  if (auto shortage = shortage_of(why, true))
    return {fmt::format("failed to start {}: {}", display(shell.program), shortage_text(*shortage)), 503};
  return FilesystemError::internal(fmt::format("failed to start {}: {}", display(shell.program), why.message()));
}

// The caller hears the Part's text; the log keeps why, unless the wait was
// cancelled because the client left (nobody hears the answer then).
std::unexpected<FilesystemError> wait_failed(platform::ShellChild& child, const Error& why, bool client_left) {
  child.kill_group();
  if (!client_left)
    RELAY_WARN(kTarget, "failed to wait for the shell", log::field("operation", "run"),
               log::field("error", why.joined()));
  return std::unexpected(FilesystemError::internal("failed to wait for the shell"));
}

// The process part of a run, on one strand so the captures and the wait never
// run at the same time. The room of both outputs' captures (`capture`,
// kCaptureStartRoom each at first) is joined into `room` once they end.
asio::awaitable<FsResult<types::RunResponse>> run_process(std::shared_ptr<const Shell> shell, RunDirectory run_dir,
                                                          std::string command, std::uint64_t timeout_seconds,
                                                          http::AnswerBudget::Share& room,
                                                          http::AnswerBudget::Share capture) {
  const auto requested = Clock::now();
  const ResolvedMountPath& dir = run_dir.path;
  auto child =
      co_await platform::ShellChild::start(shell->program, std::move(command), dir.absolute, run_dir.fd.get());
  run_dir.fd.reset();
  if (!child) co_return std::unexpected(start_failed(*shell, child.error()));
  // The time-out is the command's own: it counts from the moment it runs, however long the start took.
  const auto started = Clock::now();

  int out_fd = child->take_stdout();
  int err_fd = child->take_stderr();
  if (out_fd == platform::kNoPipe || err_fd == platform::kNoPipe) {
    for (int fd : {out_fd, err_fd})
      if (fd != platform::kNoPipe) ::close(fd);
    child->kill_group();
    co_return std::unexpected(FilesystemError::internal("the shell has no output pipes"));
  }
  auto executor = co_await asio::this_coro::executor;
  auto captures = capture_room(std::move(capture));
  Capture out = Capture::start(executor, out_fd, captures);
  Capture err = Capture::start(executor, err_fd, captures);

  types::RunResponse response;
  response.mount = dir.mount;
  response.path = filesystem::relative_string(dir.relative);
  response.shell = display(shell->program);

  const auto deadline = started + std::chrono::seconds(timeout_seconds);
  auto ended = co_await child->wait_ended_until(deadline);
  if (!ended) {
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    co_return wait_failed(*child, ended.error(), cancelled != asio::cancellation_type::none);
  }
  if (*ended) {
    auto exited = child->try_wait();
    if (!exited) co_return wait_failed(*child, exited.error(), false);
    if (!*exited) co_return wait_failed(*child, Error("its end was seen but no exit status was there"), false);
    response.exit_code = **exited;
  } else {
    response.timed_out = true;
    child->kill_group();
    auto killed = co_await child->wait();
    if (killed) response.exit_code = *killed;  // else exit_code stays null
  }

  auto out_text = co_await out.finish();
  auto err_text = co_await err.finish();
  response.stdout_text = std::move(out_text.text);
  response.stdout_truncated = out_text.truncated;
  response.stderr_text = std::move(err_text.text);
  response.stderr_truncated = err_text.truncated;
  room.join(take_share(*captures));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requested).count();
  response.duration_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);

  if (response.exit_code) {
    RELAY_INFO(kTarget, "shell command finished", log::field("operation", "run"),
               log::field("exit_code", *response.exit_code), log::field("timed_out", response.timed_out),
               log::field("duration_ms", response.duration_ms));
  } else {
    RELAY_INFO(kTarget, "shell command finished", log::field("operation", "run"),
               log::field("timed_out", response.timed_out), log::field("duration_ms", response.duration_ms));
  }
  co_return response;
}

}  // namespace

asio::awaitable<http::Response> run_command(std::shared_ptr<state::SharedState> state,
                                            std::shared_ptr<const Shell> shell, std::string mount,
                                            types::RunRequest request, http::AnswerBudget::Share share) {
  RELAY_INFO(kTarget, "shell command requested", log::field("operation", "run"),
             log::field("mount", text::truncate_str(mount, kLoggedMountChars)),
             log::field("command_bytes", request.command.size()));
  if (util::trim_unicode_space(request.command).empty())
    co_return api::error_response(400, "command is required");
  std::uint64_t timeout = request.timeout_seconds.value_or(kDefaultTimeoutSeconds);
  if (timeout < 1 || timeout > kMaxTimeoutSeconds)
    co_return api::error_response(400, "timeout_seconds must be from 1 to 50");

  auto work = [state, mount, path = request.path] { return resolve_directory(state->config, mount, path); };
  auto dir = std::move(*co_await platform::run_blocking(std::move(work)));
  if (!dir) co_return dir.error().into_response();

  // The answer's room before the command starts: its members besides the
  // outputs, and what each output's capture needs before it reads (see
  // Capture), while one run's whole output still fits beside it. Its outputs
  // take theirs as they come; a run that cannot have this much in its time
  // is not started, and may be sent again as it is.
  const std::uint64_t frame = kRunAnswerFrame + json::written_string_size(dir->path.mount) +
                              json::written_string_size(filesystem::relative_string(dir->path.relative)) +
                              json::written_string_size(display(shell->program));
  const auto until = std::chrono::steady_clock::now() + http::AnswerBudget::kLongestWait;
  auto capture = share.sibling();
  for (auto* part : {&share, &capture}) {
    if (!co_await part->grow_to(part == &share ? frame : 2 * kCaptureStartRoom, until, kOneRunsOutput))
      co_return http::no_room();
  }

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto process = run_process(std::move(shell), std::move(*dir), std::move(request.command), timeout, share,
                             std::move(capture));
  auto result = co_await util::await_on(strand, std::move(process));
  if (!result) co_return result.error().into_response();
  const std::uint64_t text = frame + json::written_string_size(result->stdout_text) +
                             json::written_string_size(result->stderr_text);
  co_return http::json_answer(200, json::bound_text(*result, static_cast<std::size_t>(text)), std::move(share));
}

}  // namespace relay::plugins::shell
