#pragma once
// Moving relay events from the bus to the registered sinks: one dispatcher for
// the server, one delivery worker per sink that posts batches of events.
//
// Before each batch the worker asks again whether the key binding its sink
// belongs to is still active (one read of the state database per batch, never
// per event): a sink whose binding was revoked is removed and gets nothing
// more; a batch whose binding could not be checked is dropped. A batch already
// on its way when the binding is revoked still completes.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "events/bus.hpp"
#include "events/sink_registry.hpp"
#include "http/client.hpp"

namespace relay::events {

struct DeliveryOptions {
  std::chrono::milliseconds idle_wait{30000};       // wait for a batch's first event before a lease check
  std::chrono::milliseconds gather_window{100};     // from a batch's first event
  std::size_t max_batch = 200;
  std::chrono::milliseconds request_timeout{10000};  // one POST, in total
};

// Starts a delivery worker for every sink the registry registers from now on,
// subscribes to `bus` at once and runs the dispatcher that fans every event out.
void start_dispatcher(SinkRegistry registry, const RelayEventBus& bus, boost::asio::any_io_executor executor,
                      DeliveryOptions options = {});

// The HTTP clients the deliveries share, each with a transfer thread of its
// own. A sink's batch goes out through `answering` while the sink answered its
// last batch (whatever the status), and through `unanswered` before its first
// answer or after a batch that got none: a crowd of sinks that take batches
// and never answer (each of their batches a new connection, a body written and
// a wait until the time-out, all of them at once) cannot hold up the sinks
// that do answer.
struct SinkClients {
  http::Client answering;
  http::Client unanswered;  // every request on a connection of its own, closed when it ends
};

// One sink's delivery task.
class SinkWorker {
 public:
  SinkWorker(SinkDelivery delivery, SinkClients clients, DeliveryOptions options);

  // Gathers and delivers batches until the sink is gone, its lease ends, its
  // key binding is revoked or it refuses its token.
  boost::asio::awaitable<void> run();

  // Posts one batch through the client its last answer calls for; true when
  // the sink refused its token (401).
  boost::asio::awaitable<bool> deliver(std::span<const SharedSinkEvent> batch);

 private:
  enum class Binding {
    active,  // the sink may receive the batch
    gone,    // its binding was revoked (the sink is removed here), or the sink was replaced or removed
  };
  // Asks whether the binding the sink belongs to now is still active; the
  // error when that could not be found out.
  boost::asio::awaitable<Result<Binding>> check_binding();

  SinkDelivery delivery_;
  SinkClients clients_;
  DeliveryOptions options_;
  bool answered_ = false;  // the last batch got an answer
};

}  // namespace relay::events
