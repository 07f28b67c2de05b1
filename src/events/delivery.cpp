#include "events/delivery.hpp"

#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging.hpp"
#include "platform/blocking.hpp"
#include "runtime.hpp"
#include "task_log.hpp"
#include "util/task.hpp"

namespace relay::events {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::events";

// Between a failed dispatcher and its successor.
constexpr std::chrono::seconds kDispatcherRestartPause{1};

// Checks of a sink's binding in a row: each further one follows a renewal by
// another binding that came while the previous one was being read.
constexpr int kBindingChecks = 3;

// Events fanned out in one turn. A receive that finds an event waiting does
// not suspend, so behind a fast publisher the dispatcher would otherwise keep
// its worker (and the accept loop beside it) until it caught up. The events
// already waiting on the bus, up to these, are fanned out together.
constexpr std::size_t kEventsPerTurn = 64;

asio::awaitable<void> dispatch(SinkRegistry registry, RelayEventReceiver subscription) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<RelayEvent> events;
  events.reserve(kEventsPerTurn);
  auto lagged = [](const Lagged& lag) {
    RELAY_WARN(kTarget, "relay events dropped before reaching the event sinks", log::field("n", lag.count));
  };
  while (true) {
    Received item = co_await subscription.recv();
    std::optional<Received> next = std::move(item);
    while (next && std::holds_alternative<RelayEvent>(*next)) {
      events.push_back(std::get<RelayEvent>(std::move(*next)));
      next.reset();
      if (events.size() < kEventsPerTurn) next = subscription.try_recv();
    }
    if (!events.empty()) registry.fan_out(events);
    events.clear();
    // What ended the run: nothing more waiting, a lag or the end of the bus.
    if (next) {
      if (auto* lag = std::get_if<Lagged>(&*next)) lagged(*lag);
      else co_return;
    }
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Where a sink's delivery runs: the next of the process's workers other than
// the dispatcher's own while there is another, or a strand of the
// dispatcher's context in a process without workers. A crowd of deliveries
// that all wake at once (thousands of new sinks taking their first events,
// or batches that time out together) then never stands between the
// dispatcher and its next turn, and their steps run on every core.
asio::any_io_executor delivery_executor(const asio::any_io_executor& dispatcher) {
  auto where = runtime::next_serial_worker(dispatcher);
  if (where == dispatcher && runtime::workers().size() > 1) where = runtime::next_serial_worker(dispatcher);
  return where;
}

// A sink's worker, kept alive by its task.
asio::awaitable<void> run_worker(std::shared_ptr<SinkWorker> worker) { co_await worker->run(); }

// The dispatcher, started again a while after it failed (never in a tight loop).
void spawn_dispatcher(SinkRegistry registry, RelayEventBus bus, asio::any_io_executor executor) {
  auto again = [registry, bus, executor](const util::TaskFailure&) {
    auto pause = std::make_shared<asio::steady_timer>(executor, kDispatcherRestartPause);
    pause->async_wait([pause, registry, bus, executor](boost::system::error_code ec) {
      if (!ec) spawn_dispatcher(registry, bus, executor);
    });
  };
  auto subscription = bus.subscribe();
  util::spawn_task(executor, {.name = "events.dispatcher", .report = log::task_failed, .on_failure = std::move(again)},
                   dispatch(std::move(registry), std::move(subscription)));
}

}  // namespace

void start_dispatcher(SinkRegistry registry, const RelayEventBus& bus, asio::any_io_executor executor,
                      DeliveryOptions options) {
  const SinkClients clients{
      .answering = http::Client(http::Client::Options{.timeout = options.request_timeout}),
      .unanswered = http::Client(http::Client::Options{.timeout = options.request_timeout, .keep_connections = false})};
  // The drop lines of thousands of flooded sinks fall due together: writing them
  // is no work for the dispatcher, whose next events would wait for it.
  registry.write_drop_lines_on(platform::blocking_pool().get_executor());
  registry.set_worker_starter([executor, clients, options](SinkDelivery delivery) {
    // A worker that failed delivers no more: its sink is dropped, so that the
    // sink's next registration starts a new one.
    auto revoke = [registry = delivery.registry, id = delivery.sink_id,
                   generation = delivery.generation](const util::TaskFailure&) mutable {
      registry.revoke(id, generation);
    };
    auto worker = std::make_shared<SinkWorker>(std::move(delivery), clients, options);
    util::spawn_task(delivery_executor(executor),
                     {.name = "events.sink", .report = log::task_failed, .on_failure = std::move(revoke)},
                     run_worker(std::move(worker)));
  });
  spawn_dispatcher(std::move(registry), bus, std::move(executor));
}

SinkWorker::SinkWorker(SinkDelivery delivery, SinkClients clients, DeliveryOptions options)
    : delivery_(std::move(delivery)), clients_(std::move(clients)), options_(options) {}

asio::awaitable<void> SinkWorker::run() {
  std::vector<SharedSinkEvent> batch;
  batch.reserve(options_.max_batch);
  auto& queue = delivery_.receiver;
  // Whatever becomes of a batch, its events are let go of and their share given back.
  auto done_with = [&batch, &queue] {
    batch.clear();
    queue.done();
  };
  while (true) {
    auto first = co_await queue.recv_until(std::chrono::steady_clock::now() + options_.idle_wait);
    if (std::holds_alternative<QueueClosed>(first)) co_return;
    if (std::holds_alternative<QueueTimedOut>(first)) {
      if (!delivery_.registry.holds(delivery_.sink_id, delivery_.generation)) co_return;
      continue;
    }
    batch.push_back(std::move(std::get<SharedSinkEvent>(first)));
    if (batch.size() < options_.max_batch)
      co_await queue.take_until(batch, options_.max_batch - batch.size(),
                                std::chrono::steady_clock::now() + options_.gather_window);
    // The binding is checked first: the read may wait for the database, and
    // the lease is then looked at just before the batch goes out.
    auto binding = co_await check_binding();
    if (!binding) {
      RELAY_WARN(kTarget, "the event sink's key could not be checked; the batch is dropped",
                 log::field("sink_id", delivery_.sink_id), log::field("error", binding.error().joined()),
                 log::field("events", batch.size()));
      done_with();
      continue;
    }
    if (*binding == Binding::gone) co_return;
    if (!delivery_.registry.holds(delivery_.sink_id, delivery_.generation)) co_return;
    if (co_await deliver(batch)) {
      RELAY_WARN(kTarget, "the event sink refused its token; removing it", log::field("sink_id", delivery_.sink_id));
      delivery_.registry.revoke(delivery_.sink_id, delivery_.generation);
      co_return;
    }
    done_with();
  }
}

asio::awaitable<Result<SinkWorker::Binding>> SinkWorker::check_binding() {
  auto& registry = delivery_.registry;
  for (int round = 0; round < kBindingChecks; ++round) {
    auto binding_id = registry.binding_of(delivery_.sink_id, delivery_.generation);
    if (!binding_id) co_return Binding::gone;
    const BindingCheck check = registry.binding_check();  // kept alive while it runs
    if (!check) co_return fail("no key-binding check is installed");
    Result<bool> active = co_await check(*binding_id);
    if (!active) co_return fail(std::move(active).error());
    if (*active) co_return Binding::active;
    // Only if no other binding has renewed the sink meanwhile.
    if (registry.revoke_binding(delivery_.sink_id, delivery_.generation, *binding_id)) {
      RELAY_WARN(kTarget, "the event sink's key was revoked; removing it", log::field("sink_id", delivery_.sink_id),
                 log::field("binding_id", *binding_id));
      co_return Binding::gone;
    }
  }
  co_return fail("the sink was renewed by other keys while its key was checked");
}

asio::awaitable<bool> SinkWorker::deliver(std::span<const SharedSinkEvent> batch) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = delivery_.url.href();
  request.bearer = delivery_.token;
  request.headers.add("Content-Type", "application/json");
  // The body points into the shared events; the transfer keeps them until it is over.
  auto events = std::make_shared<const std::vector<SharedSinkEvent>>(batch.begin(), batch.end());
  EventBatch body = write_batch(*events);
  if (body.left_out > 0)
    RELAY_WARN(kTarget, "events that could not be written were left out of a batch",
               log::field("sink_id", delivery_.sink_id), log::field("events", body.left_out));
  request.body_pieces = std::move(body.pieces);
  request.body_owner = std::move(events);
  request.keep_body = false;
  request.bare = true;  // no header but the bearer token and the content type
  auto response = co_await (answered_ ? clients_.answering : clients_.unanswered).send(std::move(request));
  answered_ = response.has_value();
  if (!response) {
    RELAY_WARN(kTarget, "an event batch could not be delivered; it is dropped",
               log::field("sink_id", delivery_.sink_id), log::field("error", response.error().debug()),
               log::field("events", batch.size()));
    co_return false;
  }
  if (response->status == 401) co_return true;
  if (response->status < 200 || response->status > 299)
    RELAY_WARN(kTarget, "the event sink refused a batch; it is dropped", log::field("sink_id", delivery_.sink_id),
               log::field("status", http::status_text(response->status)), log::field("events", batch.size()));
  co_return false;
}

}  // namespace relay::events
