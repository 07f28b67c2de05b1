#include "load/bench_broker.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load/load_client.hpp"
#include "load/process_stats.hpp"
#include "util/base64.hpp"

namespace relay::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Socket = websocket::stream<beast::tcp_stream>;

// Ids of prepared requests are "b" and a number unique in the process, so an
// answer that arrives after its load ended is never taken for another's.
std::atomic<std::uint64_t> next_request_id{0};

// The text of the JSON string member `name` of a compact message (the relay
// writes no spaces and our ids hold no escapes), or empty.
std::string_view string_member(std::string_view text, std::string_view name) {
  const std::string key = fmt::format("\"{}\":\"", name);
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key.size();
  const std::size_t end = text.find('"', from);
  return end == std::string_view::npos ? std::string_view() : text.substr(from, end - from);
}

std::optional<std::uint64_t> number_member(std::string_view text, std::string_view name) {
  const std::string key = fmt::format("\"{}\":", name);
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = at + key.size();
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return n;
}

// One load run; lives on the broker's thread from its start until it is finished.
struct Load {
  std::vector<std::string> requests;
  std::uint64_t first_id = 0;
  std::vector<Clock::time_point> sent_at;
  std::vector<std::uint32_t> latencies_ns;
  std::size_t next = 0;
  unsigned in_flight = 0;
  Clock::time_point started, deadline;
  std::uint64_t cpu_at_start = 0;
  BrokerLoadResult result;
  std::promise<Result<BrokerLoadResult>> done;
};

}  // namespace

struct BenchBroker::Impl {
  explicit Impl(BrokerOptions o) : options(std::move(o)) {}

  BrokerOptions options;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> relay_key{};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer wake{io};          // the writer's signal: something was queued
  asio::steady_timer drain_limit{io};   // ends a load whose answers do not all come
  std::deque<const std::string*> outbox;  // frames for the writer, in order
  std::shared_ptr<Load> load;             // the running load, if any
  bool connected = false;                 // a logged-in relay is there

  std::mutex mutex;  // guards the two below, for the other threads
  std::condition_variable changed;
  bool logged_in = false;
  std::string login_error;
  std::atomic<std::uint64_t> heartbeats{0};
  std::jthread thread;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<Status> log_in(Socket& ws);
  asio::awaitable<void> read_loop(Socket& ws);
  asio::awaitable<void> write_loop(Socket& ws);
  void send(const std::string* frame);
  void on_answer(std::string_view text, bool is_error);
  void finish(std::optional<Error> error = std::nullopt);
  void report_login(std::string error);
};

void BenchBroker::Impl::report_login(std::string error) {
  std::lock_guard lock(mutex);
  logged_in = error.empty();
  login_error = std::move(error);
  changed.notify_all();
}

asio::awaitable<void> BenchBroker::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    co_await session(std::move(socket));  // one relay at a time
  }
}

asio::awaitable<Status> BenchBroker::Impl::log_in(Socket& ws) {
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await ws.async_read(buffer, kTuple);
  if (rec) co_return fail("no hello: " + rec.message());
  const json hello = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  if (!hello.is_object() || hello.value("type", "") != "hello") co_return fail("the first message was not a hello");

  std::array<unsigned char, 12> nonce_bytes{};
  randombytes_buf(nonce_bytes.data(), nonce_bytes.size());
  const json challenge = {{"type", "challenge"},
                          {"session_id", "bench-session"},
                          {"nonce", util::base64_encode(std::span<const std::uint8_t>(nonce_bytes))},
                          {"issued_at", "2025-03-01T08:15:30Z"},
                          {"expires_at", "2025-03-01T08:20:30Z"}};
  auto [wec, wn] = co_await ws.async_write(asio::buffer(challenge.dump()), kTuple);
  if (wec) co_return fail("cannot send the challenge: " + wec.message());

  buffer.clear();
  auto [aec, an] = co_await ws.async_read(buffer, kTuple);
  if (aec) co_return fail("no authenticate: " + aec.message());
  const json auth = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  if (!auth.is_object() || auth.value("type", "") != "authenticate") co_return fail("no authenticate message");
  const std::string signed_text = fmt::format(
      "{}\n{}\n{}\n{}\n{}\n{}", hello.value("relay_identity_id", ""), hello.value("machine_id", ""),
      challenge["session_id"].get<std::string>(), challenge["nonce"].get<std::string>(),
      challenge["issued_at"].get<std::string>(), challenge["expires_at"].get<std::string>());
  auto signature = util::base64_decode(auth.value("signature", ""));
  const bool valid = signature && signature->size() == crypto_sign_BYTES &&
                     crypto_sign_verify_detached(signature->data(),
                                                 reinterpret_cast<const unsigned char*>(signed_text.data()),
                                                 signed_text.size(), relay_key.data()) == 0;
  if (!valid) {
    const json refusal = {{"type", "error"}, {"code", "bad_signature"}, {"message", "signature rejected"}};
    co_await ws.async_write(asio::buffer(refusal.dump()), kTuple);
    co_return fail("the relay's challenge signature did not verify");
  }
  const json authenticated = {{"type", "authenticated"},
                              {"session_generation", 1},
                              {"heartbeat_interval_ms", options.heartbeat_interval_ms}};
  auto [oec, on] = co_await ws.async_write(asio::buffer(authenticated.dump()), kTuple);
  if (oec) co_return fail("cannot send authenticated: " + oec.message());
  co_return Status{};
}

asio::awaitable<void> BenchBroker::Impl::session(tcp::socket socket) {
  Socket ws(std::move(socket));
  // No pings of the broker's own: the relay treats any ping as a fault.
  websocket::stream_base::timeout timeouts{std::chrono::seconds(10), websocket::stream_base::none(), false};
  ws.set_option(timeouts);
  ws.read_message_max(64u << 20);
  auto [ec] = co_await ws.async_accept(kTuple);
  if (ec) co_return;
  ws.text(true);
  auto in = co_await log_in(ws);
  if (!in) {
    report_login(in.error().message());
    co_return;
  }
  connected = true;
  report_login("");
  using namespace asio::experimental::awaitable_operators;
  co_await (read_loop(ws) || write_loop(ws));
  connected = false;
  outbox.clear();
  if (load) finish(Error("the relay's link closed during the load"));
  std::lock_guard lock(mutex);
  logged_in = false;
}

asio::awaitable<void> BenchBroker::Impl::read_loop(Socket& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    const auto data = buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const std::string_view type = string_member(text.substr(0, 32), "type");
    if (type == "heartbeat") {
      heartbeats.fetch_add(1, std::memory_order_relaxed);
    } else if (type == "response" || type == "error") {
      on_answer(text, type == "error");
    }
  }
}

asio::awaitable<void> BenchBroker::Impl::write_loop(Socket& ws) {
  for (;;) {
    while (outbox.empty()) {
      wake.expires_at(Clock::time_point::max());
      co_await wake.async_wait(kTuple);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
    const std::string* frame = outbox.front();
    outbox.pop_front();
    auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), kTuple);
    if (ec) co_return;
  }
}

void BenchBroker::Impl::send(const std::string* frame) {
  outbox.push_back(frame);
  if (outbox.size() == 1) wake.cancel();
}

void BenchBroker::Impl::on_answer(std::string_view text, bool is_error) {
  if (!load) return;
  Load& l = *load;
  const std::string_view id = string_member(text, "id");
  if (id.size() < 2 || id[0] != 'b') return;
  std::uint64_t number = 0;
  for (char c : id.substr(1)) {
    if (c < '0' || c > '9') return;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number < l.first_id || number - l.first_id >= l.next) return;  // not one of this load's
  const std::size_t index = number - l.first_id;
  if (l.sent_at[index] == Clock::time_point{}) return;  // answered twice
  const auto now = Clock::now();
  const bool ok = !is_error && number_member(text, "status") == 200;
  ++(ok ? l.result.ok : l.result.failed);
  if (ok)
    l.latencies_ns.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - l.sent_at[index]).count(), UINT32_MAX)));
  l.sent_at[index] = Clock::time_point{};
  --l.in_flight;
  if (now < l.deadline && l.next < l.requests.size()) {
    l.sent_at[l.next] = now;
    ++l.in_flight;
    send(&l.requests[l.next++]);
  } else if (l.in_flight == 0) {
    finish();
  }
}

void BenchBroker::Impl::finish(std::optional<Error> error) {
  auto l = std::move(load);
  if (!l) return;
  drain_limit.cancel();
  outbox.clear();  // frames point into the load's requests
  l->result.failed += l->in_flight;
  l->result.seconds = std::chrono::duration<double>(Clock::now() - l->started).count();
  l->result.p50_us = percentile_us(l->latencies_ns, 0.50);
  l->result.p99_us = percentile_us(l->latencies_ns, 0.99);
  l->result.broker_cpu_ms = static_cast<double>(thread_cpu_ns() - l->cpu_at_start) / 1e6;
  l->result.latencies_ns = std::move(l->latencies_ns);
  if (error)
    l->done.set_value(fail(std::move(*error)));
  else
    l->done.set_value(l->result);
}

BrokerLoadResult& BrokerLoadResult::operator+=(const BrokerLoadResult& more) {
  ok += more.ok;
  failed += more.failed;
  seconds += more.seconds;
  broker_cpu_ms += more.broker_cpu_ms;
  latencies_ns.insert(latencies_ns.end(), more.latencies_ns.begin(), more.latencies_ns.end());
  p50_us = percentile_us(latencies_ns, 0.50);
  p99_us = percentile_us(latencies_ns, 0.99);
  return *this;
}

BenchBroker::BenchBroker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BenchBroker::~BenchBroker() {
  impl_->io.stop();
  impl_->thread = {};  // joins
}

Result<std::unique_ptr<BenchBroker>> BenchBroker::start(BrokerOptions options) {
  if (sodium_init() < 0) return fail("libsodium did not initialise");
  auto impl = std::make_unique<Impl>(std::move(options));
  auto key = util::base64_decode(impl->options.relay_public_key);
  if (!key || key->size() != impl->relay_key.size()) return fail("the relay public key is not 32 bytes of base64");
  std::copy(key->begin(), key->end(), impl->relay_key.begin());
  boost::system::error_code ec;
  impl->acceptor.open(tcp::v4(), ec);
  if (!ec) impl->acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("Cannot listen for the relay's link"));
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::jthread([io = &impl->io] { io->run(); });
  return std::unique_ptr<BenchBroker>(new BenchBroker(std::move(impl)));
}

std::uint16_t BenchBroker::port() const { return impl_->acceptor.local_endpoint().port(); }

Status BenchBroker::wait_logged_in(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, limit, [&] { return impl_->logged_in || !impl_->login_error.empty(); }))
    return fail("the relay did not log in to the bench broker in time");
  if (!impl_->logged_in) return fail("the relay's login failed: " + impl_->login_error);
  return {};
}

std::vector<std::string> BenchBroker::signed_requests(Signer& signer, std::string_view path, std::size_t count) {
  const std::uint64_t first = next_request_id.fetch_add(count);
  std::vector<std::string> out;
  out.reserve(count);
  std::size_t i = 0;
  for (const auto& h : signer.sign_get_headers(path, count))
    out.push_back(fmt::format(
        R"({{"type":"request","id":"b{}","method":"GET","path":"{}","headers":[["Authorization","Bearer {}"],)"
        R"(["X-Relay-Signature","{}"],["X-Relay-Timestamp","{}"],["X-Relay-Nonce","{}"]],"body_base64":""}})",
        first + i++, path, signer.api_key(), h.signature, h.timestamp, h.nonce));
  return out;
}

Result<BrokerLoadResult> BenchBroker::run_load(std::vector<std::string> requests, unsigned in_flight,
                                               std::chrono::milliseconds duration) {
  if (requests.empty()) return fail("no requests to send");
  auto l = std::make_shared<Load>();
  // Ids are consecutive within one batch of signed_requests; the first names the batch.
  {
    const std::string_view id = string_member(requests.front(), "id");
    if (id.size() < 2) return fail("the requests carry no broker id");
    l->first_id = std::stoull(std::string(id.substr(1)));
  }
  l->requests = std::move(requests);
  l->sent_at.assign(l->requests.size(), Clock::time_point{});
  l->latencies_ns.reserve(l->requests.size());
  auto answer = l->done.get_future();
  asio::post(impl_->io, [impl = impl_.get(), l, in_flight, duration] {
    if (!impl->connected) {
      l->done.set_value(fail("no relay is logged in"));
      return;
    }
    if (impl->load) {
      l->done.set_value(fail("a load is already running"));
      return;
    }
    impl->load = l;
    l->started = Clock::now();
    l->deadline = l->started + duration;
    l->cpu_at_start = thread_cpu_ns();
    while (l->in_flight < std::max(in_flight, 1u) && l->next < l->requests.size()) {
      l->sent_at[l->next] = l->started;
      ++l->in_flight;
      impl->send(&l->requests[l->next++]);
    }
    // Answers still due ten seconds after the end count as failed.
    impl->drain_limit.expires_at(l->deadline + std::chrono::seconds(10));
    impl->drain_limit.async_wait([impl, l](boost::system::error_code ec) {
      if (!ec && impl->load == l) impl->finish();
    });
  });
  if (answer.wait_for(duration + std::chrono::seconds(30)) != std::future_status::ready)
    return fail("the bench broker's load did not finish");
  return answer.get();
}

std::uint64_t BenchBroker::heartbeats() const { return impl_->heartbeats.load(std::memory_order_relaxed); }

}  // namespace relay::bench
