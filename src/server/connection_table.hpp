#pragma once
// The listener's account of its open connections: how many there are, which
// of them wait for a request (longest waiting first) and how many bytes the
// request heads still arriving hold. It chooses who gives way: the connection
// that has waited longest when a new one arrives at the cap, the head that
// began first when unfinished heads hold more than their budget. Connections
// serving a request never give way.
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
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/intrusive/list.hpp>

namespace relay::server {

// The connections a listener keeps open at most when the process may hold
// `descriptor_limit` descriptors: 256 and a sixteenth of the limit (but at
// most half of it) stay free for the work that requests do (the database,
// files, child processes, the broker link, event sinks). 1024 gives 704.
std::size_t connection_cap(std::uint64_t descriptor_limit);

class ConnectionTable {
 public:
  // Closes a connection that gives way; `close` must run on `executor`, the connection's own.
  struct Closer {
    boost::asio::any_io_executor executor;
    std::function<void()> close;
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
    using Time = std::chrono::steady_clock::time_point;
    enum class State { admitted, waiting, serving, gone };
    // What follows is guarded by the lock of `shard`, which start() sets.
    Shard* shard = nullptr;
    boost::intrusive::list_member_hook<> waiting_hook;  // while it waits for a request
    boost::intrusive::list_member_hook<> head_hook;     // while a head is unfinished
    State state = State::admitted;
    Time waiting_since{};
    Time head_since{};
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
    full,      // at the cap and none waits: the newcomer is refused (and not counted)
  };
  // The accept loop, for a connection it has just accepted.
  Admission admit(Closer& evicted);

  // The admitted connection, first thing on its own executor: it waits for
  // its first request from now on, and `close` (run on `executor`) is how it
  // is closed when it gives way.
  void start(Member& member, const boost::asio::any_io_executor& executor, std::function<void()> close);

  // Its head holds `bytes` and is not complete yet. False when this head is
  // the one to cut (unfinished heads hold too much and it began first); a
  // head that began before it may be cut instead.
  bool head_holds(Member& member, std::size_t bytes);
  // Its head is complete and its request is served from now on. False when
  // it gave way meanwhile (it should end).
  bool begin_request(Member& member);
  // It waits for the next request again, as the most recent to wait.
  void end_request(Member& member);
  // It has ended (its descriptor is closed or about to be); also for an
  // admitted connection that never started.
  void leave(Member& member);

  // The connections counted now (those that gave way are not).
  std::size_t open() const { return open_.load(); }
  std::size_t cap() const { return cap_; }

 private:
  enum class Order { waiting, head };
  // Takes the member that has waited longest (or whose head began first)
  // out of every shard and stops counting it; false when there is none.
  bool evict_first(Order order, Closer& evicted, const Member* self = nullptr, bool* self_first = nullptr);
  Shard& shard_of_this_thread();

  const std::size_t cap_;
  const std::size_t head_budget_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> head_total_{0};
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace relay::server
