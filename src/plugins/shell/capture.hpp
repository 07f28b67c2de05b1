#pragma once
// The capture of one output pipe of a run: a reader task keeps the first
// kKeptBytes bytes and reads and drops the rest, so memory stays bounded
// whatever the command writes.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace relay::plugins::shell {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kKeptBytes = 1048576;

struct CapturedText {
  std::string text;  // lossy UTF-8
  bool truncated = false;
};

struct Captured;

class Capture {
 public:
  // Takes ownership of the pipe's read end `fd` and starts its reader on
  // `executor`, which must run one handler at a time (a strand).
  static Capture start(const boost::asio::any_io_executor& executor, int fd);
  Capture(Capture&&) noexcept = default;
  Capture& operator=(Capture&&) noexcept = default;
  // Stops a reader that is still running.
  ~Capture();

  // Waits at most one second for the reader to end (when it has not, it is
  // stopped and the stream counts as truncated), then decodes what was kept.
  // Called once, from the capture's executor.
  boost::asio::awaitable<CapturedText> finish();

 private:
  Capture() = default;
  void stop();
  std::shared_ptr<boost::asio::posix::stream_descriptor> pipe_;
  std::shared_ptr<Captured> captured_;
};

}  // namespace relay::plugins::shell
