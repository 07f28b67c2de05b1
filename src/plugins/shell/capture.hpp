#pragma once
// The capture of one output pipe of a run: a reader task keeps the first
// kKeptBytes bytes and reads and drops the rest, so memory stays bounded
// whatever the command writes.
//
// What the captures of a run keep takes its room in the run's answer as it
// arrives, in one share of theirs (CaptureRoom): the bytes, their text, and
// that text written as JSON (a NUL byte takes six). A reader reads only what
// the room covers, and the room covers besides all that the pipes may still
// hold; so when there is no room the command waits on its writes (within its
// own time-out), and what it wrote before it ended is always read, never
// dropped for want of room. The pipes are made small (a page) for that part
// to be small.
//
// The room grows a read at a time while that leaves kOneRunsOutput of the
// budget's large room free, up to kGrownByReads; past either it grows, in its
// turn, to all that its captures may still keep. A run whose room has grown
// so far always finishes, and the room left free lets one always grow so far
// once the answers written meanwhile are given back: runs that have each
// taken a part never stand in each other's way until their time-outs.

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
// The room all one run's output may take, both outputs kept whole and their
// pipes at the system's size (64 KiB) should they not shrink.
inline constexpr std::uint64_t kOneRunsOutput = 2 * kAnswerBytesPerByte * (kKeptBytes + 65536);
// How far a run's room grows a read at a time.
inline constexpr std::uint64_t kGrownByReads = 1 << 20;

// What `bytes` kept come to in the answer at their most (kAnswerBytesPerByte each at most).
std::uint64_t answer_bytes(std::string_view bytes);

struct CapturedText {
  std::string text;  // lossy UTF-8
  bool truncated = false;
};

// The room of a run's captures in its answer, shared by them.
struct CaptureRoom;
// `share` is to hold kCaptureStartRoom for each capture that will use it.
std::shared_ptr<CaptureRoom> capture_room(http::AnswerBudget::Share share);
// What the room holds, once every capture of it has finished.
http::AnswerBudget::Share take_share(CaptureRoom& room);

struct Captured;

class Capture {
 public:
  // Takes ownership of the pipe's read end `fd` and starts its reader on
  // `executor`, which must run one handler at a time (a strand; the same
  // for every capture of `room`).
  static Capture start(const boost::asio::any_io_executor& executor, int fd, std::shared_ptr<CaptureRoom> room);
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
