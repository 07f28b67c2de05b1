// Relay events from the bus to the event sinks: delivered events per second
// to 1 and to 10 sinks (one of them stalled: it accepts and never answers),
// and the process's peak memory. Every sink belongs to a key binding of a
// real state database, checked before each batch as under `serve`.
#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/key_store.hpp"
#include "events/delivery.hpp"
#include "load/peak_memory.hpp"
#include "load/run_on.hpp"
#include "load/signer.hpp"
#include "load/temp_home.hpp"
#include "plugins/opencode_acp/acp/session_sink.hpp"
#include "server/listener.hpp"

namespace asio = boost::asio;
using namespace relay;
using namespace std::chrono_literals;

namespace {

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}


// A sink that counts the events it receives and answers 204.
std::uint16_t start_counting_sink(asio::io_context& io, std::atomic<std::uint64_t>& received) {
  auto port = free_port();
  http::Handler count = [&received](http::Request req) -> asio::awaitable<http::Response> {
    auto body = co_await req.read_body(64 << 20);
    if (body) received += nlohmann::json::parse(*body)["events"].size();
    co_return http::Response::empty(204);
  };
  asio::co_spawn(io, [port, count]() -> asio::awaitable<void> {
    co_await server::serve_plain({asio::ip::make_address("127.0.0.1"), port}, count);
  }, asio::detached);
  return port;
}

// A sink that accepts connections and never reads or answers.
std::uint16_t start_stalled_sink(asio::io_context& io, std::vector<asio::ip::tcp::socket>& held) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor->local_endpoint().port();
  asio::co_spawn(io, [acceptor, &held]() -> asio::awaitable<void> {
    while (true) held.push_back(co_await acceptor->async_accept(asio::use_awaitable));
  }, asio::detached);
  return port;
}

// A state database with one key binding, as `serve` keeps them: its store and the binding's id.
Result<std::pair<auth::KeyStore, std::string>> bound_key(asio::io_context& io, const bench::TempHome& home) {
  RELAY_TRY(signer, bench::Signer::create_bound(home.state_db()));
  RELAY_TRY(store, bench::run_on(io, auth::KeyStore::open(home.state_db())));
  RELAY_TRY(binding, bench::run_on(io, store.find_active_binding(signer.api_key())));
  if (!binding) return fail("the bound key has no binding");
  return std::pair{std::move(store), std::move(binding->id)};
}

bool run_case(int healthy_sinks, bool with_stalled, std::chrono::seconds run_for) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto stop = [&] {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  };

  auto home = bench::TempHome::create();
  auto bound = home ? bound_key(io, *home) : fail(home.error());
  if (!bound) {
    std::fprintf(stderr, "Error: %s\n", bound.error().report().c_str());
    stop();
    return false;
  }
  const auth::KeyStore& store = bound->first;
  const std::string& binding_id = bound->second;

  std::vector<std::atomic<std::uint64_t>> received(static_cast<std::size_t>(healthy_sinks));
  std::vector<asio::ip::tcp::socket> held;
  events::SinkRegistry registry;
  registry.set_binding_check([store](std::string id) { return store.is_binding_active(std::move(id)); });
  events::RelayEventBus bus;
  events::start_dispatcher(registry, bus, io.get_executor());
  for (int i = 0; i < healthy_sinks; ++i) {
    auto port = start_counting_sink(io, received[static_cast<std::size_t>(i)]);
    registry.register_sink(fmt::format("ok{}", i), *util::parse_url(fmt::format("http://127.0.0.1:{}/", port)), "t",
                           600, binding_id);
  }
  if (with_stalled)
    registry.register_sink("stalled",
                           *util::parse_url(fmt::format("http://127.0.0.1:{}/", start_stalled_sink(io, held))),
                           "t", 600, binding_id);
  std::this_thread::sleep_for(200ms);

  // Publish faster than any sink can take for a fixed time; what a sink cannot
  // take is dropped at its full queue, so the figure is the delivery rate.
  auto started = std::chrono::steady_clock::now();
  std::uint64_t published = 0;
  while (std::chrono::steady_clock::now() - started < run_for) {
    for (int k = 0; k < 100; ++k, ++published)
      bus.publish(plugins::opencode_acp::acp::relay_event(
          "ses", {published, {}, {plugins::opencode_acp::acp::AgentControlEvent::CancelRequested{published}}}));
    std::this_thread::sleep_for(1ms);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::uint64_t total = 0;
  for (auto& r : received) total += r.load();
  std::printf("%2d sink(s)%-12s published %8.0f/s  delivered %8.0f/s per healthy sink, %8.0f/s in all\n",
              healthy_sinks + (with_stalled ? 1 : 0), with_stalled ? " (1 stalled)" : "",
              static_cast<double>(published) / secs, static_cast<double>(total) / healthy_sinks / secs,
              static_cast<double>(total) / secs);
  stop();
  return true;
}

}  // namespace

int main() {
  std::printf("relay events, bus -> sinks over loopback HTTP\n");
  if (!run_case(1, false, 5s) || !run_case(9, true, 5s)) return 1;
  std::printf("peak memory: %ld KiB\n", bench::peak_rss_kib());
  return 0;
}
