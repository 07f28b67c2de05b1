#pragma once
// The listener's account of its open connections: how many there are, what
// each is doing and how many bytes the request heads still arriving hold. It
// chooses who gives way when a new connection arrives at the cap, in this
// order: one lingering after its answer (refused, or its body left unread),
// the one that has lingered longest; a body reader behind the minimum rate,
// the one furthest behind; a connection that has waited for a request for
// kIdle or more, the one that has waited longest; then, by how long they have
// waited, a connection whose answer is being written (a client that does not
// read it holds it there, however much it drains in between) or one that has
// been served and waited for its next request for less than kIdle, longest
// first; a new connection waiting for its first request for less than kIdle,
// longest first; any other body reader, furthest behind first. So the latest
// newcomer is the last of them all: a stream of new connections that push
// each other out cannot push out one that has just come. When
// unfinished heads hold more than their budget, the head that began first is
// cut. Connections running a handler (but for reading its body or writing its
// answer) never give way, so a new one is refused only when every connection
// is running one.
//
// The connections are kept in shards, each with the connections started on
// one thread, so that the two steps of every request (begin and end) take a
// lock no other worker takes; only choosing who gives way looks at every
// shard.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set_hook.hpp>

namespace relay::server {

// The connections a listener keeps open at most when the process may hold
// `descriptor_limit` descriptors: 256 and a sixteenth of the limit (but at
// most half of it) stay free for the work that requests do (the database,
// files, child processes, the broker link, event sinks). 1024 gives 704.
std::size_t descriptor_cap(std::uint64_t descriptor_limit);

// What one connection that waits for a request may hold for as long as it
// waits, rounded up from what it was measured to hold (its socket, task,
// timer, kept read buffer and, over TLS, its session between records).
inline constexpr std::uint64_t kPlainConnectionBytes = 16 << 10;
inline constexpr std::uint64_t kTlsConnectionBytes = 32 << 10;

// The cap of a listener: the descriptor figure, or as many connections of
// `per_connection` bytes as the memory_share of `physical_memory` holds,
// whichever is fewer.
std::size_t connection_cap(std::uint64_t descriptor_limit, std::optional<std::uint64_t> physical_memory,
                           std::uint64_t per_connection);

class ConnectionTable {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A connection that has waited this long for a request is idle: it gives
  // way before one whose answer is being written.
  static constexpr std::chrono::milliseconds kIdle{1000};

  // Ends a connection that gives way; `close` must run on `executor`, the
  // connection's own. With `reading` it was reading a request body: its read
  // stops and it is answered (408) before it closes. `held` is kept until its
  // descriptor is closed.
  struct Closer {
    boost::asio::any_io_executor executor;
    std::function<void(bool reading, std::shared_ptr<void> held)> close;
  };
  // A connection that gave way, as admit() hands it to the caller.
  struct GivingWay {
    Closer closer;
    bool reading = false;
  };

  struct Shard;

  // One connection's entry, made by the accept loop and then used on the
  // connection's own executor. It must outlive its time in the table (until
  // leave()).
  class Member {
   public:
    Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    friend class ConnectionTable;
    friend struct Shard;
    enum class State { admitted, waiting, serving, reading, writing, lingering, gone };
    // What follows is guarded by the lock of `shard`, which start() sets.
    Shard* shard = nullptr;
    boost::intrusive::list_member_hook<> waiting_hook;    // while it waits for a request
    boost::intrusive::list_member_hook<> head_hook;       // while a head is unfinished
    boost::intrusive::list_member_hook<> lingering_hook;  // while it lingers
    boost::intrusive::list_member_hook<> writing_hook;    // while its answer is written
    boost::intrusive::set_member_hook<> reader_hook;      // while it reads a body
    State state = State::admitted;
    Time since{};  // waiting, writing or lingering since
    bool served = false;  // once its first request has begun
    Time head_since{};
    Time due{};  // reading: when its body's bytes so far were due at the minimum rate
    std::size_t head_bytes = 0;
    Closer closer;
  };

  // At most `cap` connections (at least 1); unfinished heads hold at most `head_budget` bytes in all.
  ConnectionTable(std::size_t cap, std::size_t head_budget);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  enum class Admission {
    room,      // below the cap
    evicting,  // at the cap: `evicted` gives way to the newcomer (its closer still has to run)
    full,      // at the cap and none may give way: the newcomer is refused (and not counted)
  };
  // The accept loop, for a connection it has just accepted.
  Admission admit(GivingWay& evicted);
  // The accept loop, when a connection cannot be accepted for lack of
  // descriptors or memory: the connection that would give way to a newcomer
  // at the cap gives way (`evicted`; nothing new is counted). False when
  // none may.
  bool make_room(GivingWay& evicted) { return evict_for_newcomer(evicted); }

  // The admitted connection, first thing on its own executor: it waits for
  // its first request from now on, and `close` (run on `executor`) is how it
  // is closed when it gives way.
  void start(Member& member, const boost::asio::any_io_executor& executor,
             std::function<void(bool reading, std::shared_ptr<void> held)> close);

  // Its head holds `bytes` and is not complete yet. False when this head is
  // the one to cut (unfinished heads hold too much and it began first); a
  // head that began before it may be cut instead.
  bool head_holds(Member& member, std::size_t bytes);
  // Its head is complete and its request is served from now on. False when
  // it gave way meanwhile (it should end). Each call below answers the same.
  bool begin_request(Member& member);
  // It waits for the next request again (its answer written), as the most recent to wait.
  void end_request(Member& member);
  // While its request is served: it reads the body, whose bytes so far were
  // due at `due` at the minimum rate (the earlier, the further behind; a
  // burst puts it only a bounded time ahead of now).
  bool begin_body(Member& member, Time due);
  bool body_progress(Member& member, Time due);
  // Its body is read (or its read failed); it is serving its request again.
  bool end_body(Member& member);
  // Its answer is being written from now on, until it waits for the next
  // request (end_request), lingers or ends.
  bool begin_answer(Member& member);
  // It only lingers from now on (reads and drops what arrives, or closes
  // its TLS session) and gives way before any other.
  bool linger(Member& member);
  // It has ended (its descriptor is closed or about to be); also for an
  // admitted connection that never started.
  void leave(Member& member);

  // The connections counted now (those that gave way are not).
  std::size_t open() const { return open_.load(); }
  std::size_t cap() const { return cap_; }

 private:
  // Takes the connection to give way to a newcomer out of every shard and
  // stops counting it; false when there is none.
  bool evict_for_newcomer(GivingWay& evicted);
  // Takes the head that began first out in the same way; false when there is
  // none, or when it is `self` (`*self_first` is then set).
  bool evict_first_head(Closer& evicted, const Member* self, bool* self_first);
  // Out of its shard's lists and no longer counted; its closer for the caller.
  Closer take_out(Shard& shard, Member& member);
  Shard& shard_of_this_thread();

  const std::size_t cap_;
  const std::size_t head_budget_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> head_total_{0};
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace relay::server
