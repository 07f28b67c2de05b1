#pragma once
// The capture of one output pipe of a run: a reader task keeps the first
// kKeptBytes bytes and reads and drops the rest, so memory stays bounded
// whatever the command writes.
//
// What it keeps takes its room in the run's answer as it arrives (Room): the
// bytes, their text, and that text written as JSON (a NUL byte takes six).
// The reader reads only what it has room for, and keeps room besides for all
// that its pipe may still hold; so when the budget is full the command waits
// on its writes (within its own time-out), and what it wrote before it ended
// is always read, never dropped for want of room. The pipe is made small (one
// page) for that room to be small.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "http/answer_budget.hpp"

namespace relay::plugins::shell {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kKeptBytes = 1048576;
// The pipe buffer a capture asks for.
inline constexpr std::size_t kPipeBytes = 4096;

// What kept bytes come to in the answer at their most, per byte: as text
// (an invalid byte becomes U+FFFD, three) and as that text in JSON.
inline constexpr std::uint64_t kAnswerBytesPerByte = 7;
// The room a capture of a pipe of kPipeBytes needs before it reads: what
// one read may keep, and all the pipe may still hold after it.
inline constexpr std::uint64_t kCaptureStartRoom = 2 * kAnswerBytesPerByte * kPipeBytes;

// What `bytes` kept come to in the answer at their most (kAnswerBytesPerByte each at most).
std::uint64_t answer_bytes(std::string_view bytes);

struct CapturedText {
  std::string text;  // lossy UTF-8
  bool truncated = false;
  http::AnswerBudget::Share room;  // what the text holds in the answer
};

struct Captured;

class Capture {
 public:
  // Takes ownership of the pipe's read end `fd` and starts its reader on
  // `executor`, which must run one handler at a time (a strand). `room` is
  // the capture's share of the answer, kCaptureStartRoom at first.
  static Capture start(const boost::asio::any_io_executor& executor, int fd, http::AnswerBudget::Share room);
  Capture(Capture&&) noexcept = default;
  Capture& operator=(Capture&&) noexcept = default;
  // Stops a reader that is still running.
  ~Capture();

  // Once the command has ended: waits at most one second for the reader to
  // end (when it has not, it is stopped and the stream counts as truncated),
  // then decodes what was kept. Called once, from the capture's executor.
  boost::asio::awaitable<CapturedText> finish();

 private:
  Capture() = default;
  void stop();
  std::shared_ptr<boost::asio::posix::stream_descriptor> pipe_;
  std::shared_ptr<Captured> captured_;
};

}  // namespace relay::plugins::shell
