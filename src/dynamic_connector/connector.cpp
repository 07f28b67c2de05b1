#include "dynamic_connector/connector.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dynamic_connector/dispatch.hpp"
#include "dynamic_connector/identity.hpp"
#include "dynamic_connector/outgoing_queue.hpp"
#include "events/wake_signal.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "task_log.hpp"
#include "util/await_on.hpp"
#include "util/task.hpp"
#include "util/test_hook.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace relay::dynamic_connector {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::dynamic_connector";
constexpr std::chrono::seconds kPauseBetweenSessions{5};
constexpr std::chrono::seconds kLoginLimit{30};
// Longer periods than this (about 31 years) mean "no beat after the first".
constexpr std::uint64_t kLongestHeartbeatMs = 1'000'000'000'000;

// Each wait before the login completes is bounded by this.
Clock::duration login_limit() {
  return util::test_hook_millis("QUORVANE_RELAY_TEST_LOGIN_TIMEOUT_MS").value_or(kLoginLimit);
}

Error connect_error(Error cause) { return std::move(cause).context("failed to connect dynamic relay websocket"); }

Result<WebSocketTarget> websocket_target(std::string_view text) {
  auto url = util::parse_url(text);
  if (!url) return fail(std::move(url.error()));
  if (url->scheme != "ws" && url->scheme != "wss") return fail("dynamic.websocket_url must use ws or wss");
  if (url->host_kind == util::Url::HostKind::none || url->host.empty()) return fail("dynamic.websocket_url has no host");
  // Plain ws would carry the login and every request in the clear.
  if (url->scheme == "ws" && !url->is_local_host())
    return fail("dynamic.websocket_url must use wss unless host is localhost");
  WebSocketTarget target;
  target.host = url->host;
  target.port = *url->port_or_default();
  target.tls = url->scheme == "wss";
  target.resource = url->path.empty() ? "/" : url->path;
  if (url->query) target.resource += "?" + *url->query;
  return target;
}

// What one read gives, and whether it failed because the deadline passed.
struct ReadResult {
  Result<ServerMessage> message;
  bool timed_out = false;
  std::size_t bytes = 0;  // of the message's text
};

asio::awaitable<ReadResult> receive(WebSocket& connection) {
  WebSocketFrame frame = co_await connection.read();
  switch (frame.kind) {
    case WebSocketFrame::Kind::text: {
      auto message = read_server_message(frame.text);
      if (!message) co_return ReadResult{fail(std::move(message.error()).context("invalid dynamic relay websocket message"))};
      co_return ReadResult{std::move(*message), false, frame.text.size()};
    }
    case WebSocketFrame::Kind::closed:
      co_return ReadResult{fail("dynamic relay websocket closed")};
    case WebSocketFrame::Kind::unexpected:
      co_return ReadResult{fail("unexpected dynamic relay websocket frame")};
    case WebSocketFrame::Kind::failed:
      break;
  }
  co_return ReadResult{fail(Error(frame.text).context("dynamic relay websocket receive failed")), frame.timed_out};
}

// One login step's answer; `expected` names the kind wanted in the errors.
template <class Wanted>
asio::awaitable<Result<Wanted>> receive_login(WebSocket& connection, std::string_view expected) {
  ReadResult got = co_await receive(connection);
  if (!got.message) {
    if (got.timed_out) co_return fail(fmt::format("timed out waiting for dynamic relay {}", expected));
    co_return std::unexpected(std::move(got.message.error()));
  }
  if (auto* wanted = std::get_if<Wanted>(&got.message->kind)) co_return std::move(*wanted);
  if (auto* error = std::get_if<BrokerError>(&got.message->kind))
    co_return fail("dynamic relay authentication failed: " + error->message);
  co_return fail(fmt::format("dynamic relay expected {}", expected));
}

// The fixed-rate beat: beat k is due at start + k periods, whatever the loop did meanwhile.
class HeartbeatSchedule {
 public:
  HeartbeatSchedule(Clock::time_point start, std::uint64_t period_ms) : next_(start) {
    if (period_ms <= kLongestHeartbeatMs) period_ = std::chrono::milliseconds(period_ms);
  }
  bool due(Clock::time_point now) const { return now >= next_; }
  // Moves on to the next beat (never, for a period too long to count).
  void advance() { next_ = period_ ? next_ + *period_ : Clock::time_point::max(); }
  std::optional<Clock::time_point> next() const {
    if (next_ == Clock::time_point::max()) return std::nullopt;
    return next_;
  }

 private:
  Clock::time_point next_;
  std::optional<Clock::duration> period_;
};

// The reader reads ahead of the loop, so a request that arrives while the
// loop sends is already read when the loop comes to it; it stops reading when
// this many messages, or this many bytes of them, wait for the loop (one more
// message may always be read, however large).
constexpr std::size_t kReadAheadMessages = 16;
constexpr std::size_t kReadAheadBytes = 1 << 20;

// One pass sends at most this many messages of its source, all in one write.
constexpr std::size_t kMaxBatch = 64;

// Writes the messages and sends them in one write. A message that cannot be
// written ends the batch: those before it are sent, then its error is the
// result. A response's base64 is let go of once its text holds it; its room
// in the answer budget is given back with the message, once it is sent.
asio::awaitable<Status> send_batch(WebSocket& connection, std::vector<ClientMessage>& messages) {
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  std::optional<Error> unwritable;
  for (auto& message : messages) {
    auto text = write_client_message(message);
    if (!text) {
      unwritable = std::move(text.error());
      break;
    }
    texts.push_back(std::move(*text));
    if (auto* response = std::get_if<ClientMessage::Response>(&message.kind))
      std::string().swap(response->body_base64);
  }
  if (!texts.empty()) {
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    auto sent = co_await connection.send_texts(views);
    if (!sent) co_return fail(std::move(sent.error()).context("failed to send dynamic relay websocket message"));
  }
  if (unwritable) co_return fail(std::move(*unwritable));
  co_return Status{};
}

// What the session shares with its reader; the handlers of both never run at once.
struct Link {
  std::unique_ptr<WebSocket> connection;
  std::shared_ptr<events::WakeSignal> wake = std::make_shared<events::WakeSignal>();
  std::deque<ReadResult> frames;  // read, not yet taken by the loop; a failed read is the last
  std::size_t frame_bytes = 0;
  events::WakeSignal frame_taken;
  bool stopping = false;

  bool room() const { return frames.size() < kReadAheadMessages && frame_bytes < kReadAheadBytes; }

  std::optional<ReadResult> take() {
    if (frames.empty()) return std::nullopt;
    const bool was_full = !room();
    ReadResult got = std::move(frames.front());
    frames.pop_front();
    frame_bytes -= got.bytes;
    if (was_full) frame_taken.raise();
    return got;
  }

  // Ends the reader and the connection; no close message is sent.
  void stop() {
    stopping = true;
    frame_taken.raise();
    if (connection) connection->close();
  }
};

// Reads frames into the link until a read fails or the session stops.
asio::awaitable<void> read_frames(std::shared_ptr<Link> link) {
  while (!link->stopping) {
    ReadResult got = co_await receive(*link->connection);
    const bool last = !got.message;
    link->frame_bytes += got.bytes;
    link->frames.push_back(std::move(got));
    link->wake->raise();
    if (last) co_return;
    while (!link->room() && !link->stopping) co_await link->frame_taken.wait();
  }
}

// Wakes the session loop when the next beat falls due: one timer for the
// session, moved only when the schedule moves.
class BeatAlarm {
 public:
  BeatAlarm(const asio::any_io_executor& ex, std::shared_ptr<events::WakeSignal> wake)
      : timer_(ex), wake_(std::move(wake)) {}
  ~BeatAlarm() { timer_.cancel(); }

  void ring_at(Clock::time_point due) {
    if (armed_ && *armed_ == due) return;
    armed_ = due;
    timer_.expires_at(due);
    timer_.async_wait([wake = wake_](boost::system::error_code ec) {
      if (!ec) wake->raise();
    });
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<events::WakeSignal> wake_;
  std::optional<Clock::time_point> armed_;
};

// Cleans up whatever way the session ends: queued replies are dropped and
// late ones refused, the reader and the connection end.
struct SessionEnd {
  std::shared_ptr<OutgoingQueue> queue;
  std::shared_ptr<Link> link;
  ~SessionEnd() {
    if (queue) queue->close();
    if (link) link->stop();
  }
};

class Session {
 public:
  Session(std::shared_ptr<state::SharedState> state, http::Handler router, asio::any_io_executor tasks)
      : state_(std::move(state)), router_(std::move(router)), tasks_(std::move(tasks)) {}

  asio::awaitable<Status> run() {
    const auto& settings = state_->config.dynamic;
    if (!settings.websocket_url) co_return fail("dynamic.websocket_url is required");
    if (!settings.relay_identity_id) co_return fail("dynamic.relay_identity_id is required");
    if (!settings.machine_id) co_return fail("dynamic.machine_id is required");
    if (!settings.private_key_path) co_return fail("dynamic.private_key_path is required");
    const std::string_view url = *settings.websocket_url;
    const std::string_view relay_identity_id = *settings.relay_identity_id;
    const std::string_view machine_id = *settings.machine_id;

    auto key = load_identity_key(*settings.private_key_path);
    if (!key) co_return std::unexpected(std::move(key.error()));

    RELAY_INFO(kTarget, "connecting dynamic relay websocket", log::field("websocket_url", url),
               log::field("relay_identity_id", relay_identity_id), log::field("machine_id", machine_id));
    events::RelayEventReceiver events = state_->events.subscribe();
    bool events_open = true;

    auto target = websocket_target(url);
    if (!target) co_return fail(connect_error(std::move(target.error())));
    auto connection = co_await WebSocket::connect(*target, Clock::now() + login_limit());
    if (!connection) co_return fail(connect_error(std::move(connection.error())));

    auto link = std::make_shared<Link>();
    link->connection = std::move(*connection);
    SessionEnd end{nullptr, link};
    WebSocket& ws = *link->connection;

    ws.set_deadline(Clock::now() + login_limit());
    ClientMessage hello{ClientMessage::Hello{relay_identity_id, machine_id, "ed25519", "0.1.0", json::Value::array()}};
    RELAY_CO_CHECK(co_await send_json(ws, hello));
    auto challenge = co_await receive_login<Challenge>(ws, "challenge");
    if (!challenge) co_return std::unexpected(std::move(challenge.error()));

    ws.set_deadline(Clock::now() + login_limit());
    ClientMessage authenticate{
        ClientMessage::Authenticate{sign_challenge(*key, relay_identity_id, machine_id, *challenge)}};
    RELAY_CO_CHECK(co_await send_json(ws, authenticate));
    auto authenticated = co_await receive_login<Authenticated>(ws, "authenticated");
    if (!authenticated) co_return std::unexpected(std::move(authenticated.error()));
    ws.set_deadline(std::nullopt);

    const std::uint64_t generation = authenticated->session_generation;
    RELAY_INFO(kTarget, "dynamic relay connected", log::field("session_generation", generation));
    if (authenticated->heartbeat_interval_ms == 0) co_return fail("dynamic relay heartbeat interval must be positive");

    HeartbeatSchedule beats(Clock::now(), authenticated->heartbeat_interval_ms);
    auto queue = std::make_shared<OutgoingQueue>();
    end.queue = queue;
    queue->set_notify([wake = link->wake] { wake->raise(); });
    events.set_notify([wake = link->wake] { wake->raise(); });

    auto strand = co_await asio::this_coro::executor;
    // A reader that fails ends the session as a failed read would.
    auto reader_failed = [link](const util::TaskFailure& failure) {
      link->frames.push_back(ReadResult{fail(Error(failure.error).context("the broker link's reader failed"))});
      link->wake->raise();
    };
    util::spawn_task(strand, {.name = "broker.reader", .report = log::task_failed, .on_failure = std::move(reader_failed)},
                     read_frames(link));
    BeatAlarm alarm(strand, link->wake);

    std::vector<ClientMessage> batch;
    std::minstd_rand rng(std::random_device{}());
    std::uniform_int_distribution<int> first_source(0, 3);
    for (;;) {
      // One source per pass, looked at in a rotation that starts anywhere.
      const int start = first_source(rng);
      bool handled = false;
      for (int i = 0; i < 4 && !handled; ++i) {
        switch ((start + i) % 4) {
          case 0:
            if (beats.due(Clock::now())) {
              handled = true;
              beats.advance();
              RELAY_DEBUG(kTarget, "sending dynamic relay heartbeat", log::field("session_generation", generation));
              ClientMessage beat{ClientMessage::Heartbeat{
                  generation, util::format_rfc3339(util::utc_now(), util::TimeStyle::z_millis), json::Value::array()}};
              RELAY_CO_CHECK(co_await send_json(ws, beat));
            }
            break;
          case 1:
            // Every reply queued so far (within a bound), in one write.
            batch.clear();
            if (queue->take(batch, kMaxBatch) > 0) {
              handled = true;
              unanswered_->fetch_sub(batch.size());  // only request tasks queue messages: each its one reply
              RELAY_CO_CHECK(co_await send_batch(ws, batch));
              batch.clear();  // sent: what the answers held is given back now, not at the next pass
            } else if (queue->closed()) {
              co_return fail("dynamic relay response channel closed");
            }
            break;
          case 2:
            if (!events_open) break;
            batch.clear();
            while (batch.size() < kMaxBatch) {
              auto item = events.try_recv();
              if (!item) break;
              handled = true;
              if (auto* event = std::get_if<events::RelayEvent>(&*item)) {
                batch.push_back(ClientMessage{ClientMessage::Event{std::move(*event)}});
              } else if (auto* lagged = std::get_if<events::Lagged>(&*item)) {
                RELAY_WARN(kTarget, "relay events dropped for the dynamic link", log::field("n", lagged->count));
              } else {
                events_open = false;
                break;
              }
            }
            if (!batch.empty()) RELAY_CO_CHECK(co_await send_batch(ws, batch));
            break;
          case 3:
            // Every message read so far, in order.
            while (auto frame = link->take()) {
              handled = true;
              if (!frame->message) co_return std::unexpected(std::move(frame->message.error()));
              RELAY_CO_CHECK(handle(std::move(*frame->message), strand, queue, link->frames.empty()));
            }
            break;
        }
      }
      if (handled) continue;
      if (auto next = beats.next()) alarm.ring_at(*next);
      co_await link->wake->wait();
    }
  }

 private:
  // A message that arrived after the login.
  // `last_read` says that no other request waits to be taken.
  Status handle(ServerMessage message, const asio::any_io_executor& strand, const std::shared_ptr<OutgoingQueue>& queue,
                bool last_read) {
    if (auto* request = std::get_if<BrokerRequest>(&message.kind)) {
      // A lone request runs beside the loop, on its thread: nothing to hand
      // over. While others are read, run or wait to be sent, and for a while
      // after (the broker sends in bursts, whose first request looks alone),
      // it goes to the next worker, so requests in flight use every core and
      // the loop's thread is left to the link.
      const bool others = unanswered_->fetch_add(1) > 0 || !last_read;
      if (others) spread_for_ = kSpreadAfterOthers;
      else if (spread_for_ > 0) --spread_for_;
      asio::any_io_executor where = strand;
      if (others || spread_for_ > 0) {
        where = runtime::next_worker(tasks_);
        if (where == strand && runtime::workers().size() > 1) where = runtime::next_worker(tasks_);
      }
      std::string id = request->id;
      auto task = run_request_task(router_, std::move(*request), queue);
      // Posted, never run inside this call: the loop goes on with its pass
      // (a task on this thread runs once the loop waits). A task that failed
      // queued no reply: its error reply takes the place of one.
      auto answer_failure = [queue, id = std::move(id)](const util::TaskFailure& failure) {
        queue->push(ClientMessage{ClientMessage::Error{id, failure.error}});
      };
      asio::post(where, [where, task = std::move(task), answer_failure = std::move(answer_failure)]() mutable {
        util::spawn_task(where,
                         {.name = "broker.request", .report = log::task_failed, .on_failure = std::move(answer_failure)},
                         std::move(task));
      });
      return {};
    }
    if (auto* error = std::get_if<BrokerError>(&message.kind)) return fail("dynamic relay broker error: " + error->message);
    return {};  // a late challenge or authenticated changes nothing
  }

  std::shared_ptr<state::SharedState> state_;
  http::Handler router_;
  asio::any_io_executor tasks_;
  // Requests of this session taken from the link whose reply has not been sent yet.
  std::shared_ptr<std::atomic<std::size_t>> unanswered_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Requests still spread over the workers since one met others (the loop's thread only).
  static constexpr unsigned kSpreadAfterOthers = 64;
  unsigned spread_for_ = 0;
};

asio::awaitable<Status> run_session(std::shared_ptr<state::SharedState> state, http::Handler router,
                                    asio::any_io_executor tasks) {
  Session session(std::move(state), std::move(router), std::move(tasks));
  co_return co_await session.run();
}

asio::awaitable<void> connector_task(std::shared_ptr<state::SharedState> state) {
  auto router = state->router();
  if (!router) {
    RELAY_WARN(kTarget, "dynamic relay connector cannot start", log::field("error", router.error().message()));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<Error> ended;
    try {
      ended = co_await run_dynamic_connector(state, *router);
    } catch (const std::exception& e) {
      ended = Error(e.what());
    }
    RELAY_WARN(kTarget, "dynamic relay connector disconnected", log::field("error", ended->message()));
    asio::steady_timer pause(ex, kPauseBetweenSessions);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void spawn_dynamic_connector(std::shared_ptr<state::SharedState> state, asio::any_io_executor executor) {
  if (!state->config.dynamic.enabled) return;
  util::spawn_task(executor, {.name = "broker.connector", .report = log::task_failed}, connector_task(std::move(state)));
}

asio::awaitable<Error> run_dynamic_connector(std::shared_ptr<state::SharedState> state, http::Handler router) {
  auto tasks = co_await asio::this_coro::executor;
  // The session and its reader share the connection: their handlers never run at once.
  auto session = run_session(std::move(state), std::move(router), tasks);
  Status ended =
      co_await util::await_on(runtime::next_serial_worker(tasks), std::move(session));
  if (ended) co_return Error("dynamic relay session ended");
  co_return std::move(ended.error());
}

asio::awaitable<Status> send_json(WebSocket& connection, const ClientMessage& message) {
  auto text = write_client_message(message);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto sent = co_await connection.send_text(*text);
  if (!sent) co_return fail(std::move(sent.error()).context("failed to send dynamic relay websocket message"));
  co_return Status{};
}

asio::awaitable<Result<ServerMessage>> receive_json(WebSocket& connection) {
  ReadResult got = co_await receive(connection);
  co_return std::move(got.message);
}

}  // namespace relay::dynamic_connector
