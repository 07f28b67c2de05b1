#pragma once
// The registered event sinks: where the relay's events go, with which token,
// until when. A registration is a lease that the sink renews by registering
// again with the same URL and token; another URL or token replaces the sink
// under a new generation, so the old delivery task can never touch its
// successor. One mutex guards the table and is never held across a wait; the
// fan-out has a lock of its own, taken before the table's and never inside it.
//
// A sink belongs to the key binding that registered it, or renewed it last: a
// sink only receives while that binding is active. The delivery asks the
// installed binding check before each batch (the table itself never waits).
//
// A sink's URL and token are secrets: logs name a sink by its id and its URL
// without userinfo, query or fragment, and never show the token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "events/relay_event.hpp"
#include "events/sink_budget.hpp"
#include "events/sink_queue.hpp"
#include "util/url.hpp"

namespace relay::events {

inline constexpr std::size_t kSinkQueueCapacity = 1024;

// The monotonic clock leases are measured on (injectable for tests).
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Whether the key binding with this id is still active, as the state database
// holds it now; the caller keeps the function alive until its answer is in.
using BindingCheck = std::function<boost::asio::awaitable<Result<bool>>(std::string binding_id)>;

struct SinkDelivery;

// A registered sink as the rest of the program may see it (no token).
struct SinkInfo {
  std::string sink_id;
  util::Url url;
  std::chrono::steady_clock::time_point expires_at;
  std::uint64_t generation = 0;
  std::size_t queued = 0;  // events waiting in the sink's queue
  std::string binding_id;  // the key binding it belongs to
};

enum class Registration {
  created,   // the id was not registered
  replaced,  // the id was registered with another URL or token
  renewed,   // same URL and token: only the lease end moved
};

// A cheap, copyable handle; every copy shares the same table.
class SinkRegistry {
 public:
  // Starts a sink's delivery task; called outside the lock after each new
  // registration or replacement.
  using WorkerStarter = std::function<void(SinkDelivery)>;

  // An empty registry; leases are read on `clock` (the steady clock when
  // empty); what the sinks hold counts against `budget` (the process's when null).
  explicit SinkRegistry(MonotonicClock clock = {}, std::shared_ptr<SinkBudget> budget = nullptr);

  // Installs the delivery-task starter. Until one is installed a new sink's
  // receiving end is dropped at once, so events for it are discarded.
  void set_worker_starter(WorkerStarter starter);

  // Drop lines are written on `executor` (a pool for work that may wait)
  // instead of by the fan-out: thousands of them fall due together, one
  // for each flooded sink, and writing them would hold up the next events
  // for as long. Lines that fall due while a write is under way wait for it,
  // one line for each sink with its counts summed. Until this is called the
  // fan-out writes them itself, after its lock.
  void write_drop_lines_on(boost::asio::any_io_executor executor);

  // Installs the check of a sink's key binding. Until one is installed no
  // binding can be confirmed, so no batch is sent.
  void set_binding_check(BindingCheck check);
  // The installed check (empty when none is).
  BindingCheck binding_check() const;

  // Registers, replaces or renews `sink_id` with a lease of `lease_secs` from
  // now, on behalf of the key binding `binding_id`, which the sink then
  // belongs to (a renewal by another binding moves the sink to that one).
  // A new registration or replacement takes the next generation, logs
  // "event sink registered" and hands its delivery to the starter; a renewal logs nothing.
  Registration register_sink(std::string_view sink_id, const util::Url& url, std::string_view token,
                             std::uint64_t lease_secs, std::string_view binding_id);

  // Removes the sink (closing its queue); logs "event sink removed" when there was one.
  void remove(std::string_view sink_id);

  // True when `sink_id` is registered with `generation` and its lease runs on. A lease
  // found over removes the sink and logs "event sink lease expired".
  bool holds(std::string_view sink_id, std::uint64_t generation);

  // Removes the sink only if it still has `generation`; logs nothing.
  void revoke(std::string_view sink_id, std::uint64_t generation);

  // The key binding `sink_id` belongs to while it is registered with
  // `generation` (its lease is not looked at); none otherwise.
  std::optional<std::string> binding_of(std::string_view sink_id, std::uint64_t generation) const;

  // Removes the sink only if it still has `generation` and still belongs to
  // `binding_id` (a renewal by another binding keeps it); true when it was
  // removed. Logs nothing.
  bool revoke_binding(std::string_view sink_id, std::uint64_t generation, std::string_view binding_id);

  // Writes the event once and offers it, shared, to every sink's queue
  // without waiting, from a list of the sinks that is made again only when
  // the table has changed (a removed sink's queue is closed and takes
  // nothing more). A full queue drops it. When the budget has no room, the
  // sinks further behind than the one being offered the event (their oldest
  // event on hand is older) drop their newest queued events, the furthest
  // behind first, until it fits with some room to spare; when none is
  // further behind, this sink drops the event. A sink's drops are logged as
  // "event sink queue is full; event dropped" with the count since its last
  // such line, at most once a second. One fan-out runs at a time.
  void fan_out(const RelayEvent& event);
  // The same for events in order, as if fanned out one after another, but
  // with one look at each sink's queue for all of them: a dispatcher that
  // has fallen behind catches up in fewer, larger steps, so what a step
  // costs for each sink is shared by the events that have piled up.
  void fan_out(std::span<const RelayEvent> events);

  // The budget what the sinks hold counts against.
  const std::shared_ptr<SinkBudget>& budget() const;

  // The sink registered under `sink_id`, if any.
  std::optional<SinkInfo> find(std::string_view sink_id) const;
  // Every registered sink, ordered by id.
  std::vector<SinkInfo> list() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// Everything a sink's delivery task is started with.
struct SinkDelivery {
  SinkRegistry registry;  // to check the lease (holds) and to revoke
  std::string sink_id;
  util::Url url;
  std::string token;
  SinkQueueReceiver receiver;  // the task is its only reader
  std::uint64_t generation = 0;
};

}  // namespace relay::events
