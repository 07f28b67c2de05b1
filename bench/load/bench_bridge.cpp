#include "load/bench_bridge.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

namespace relay::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr unsigned kThreads = 2;
constexpr const char* kBridgeId = "ecb5fafffe0a1b2c";

constexpr std::string_view kLight =
    R"({"id":"L1","type":"light","metadata":{"name":"Desk","archetype":"sultan_bulb"},"on":{"on":true},)"
    R"("dimming":{"brightness":50.0,"min_dim_level":0.2},"color":{"xy":{"x":0.7006,"y":0.2993},"gamut_type":"C"},)"
    R"("color_temperature":{"mirek":null,"mirek_valid":false}})";
constexpr std::string_view kOthers =
    R"({"id":"L2","type":"light","metadata":{"name":"Shelf"},"on":{"on":false},"dimming":{"brightness":100},)"
    R"("color_temperature":{"mirek":366,"mirek_valid":true}},)"
    R"({"id":"L3","type":"light","metadata":{"name":"Plug"},"on":{"on":false}})";
constexpr std::string_view kAccepted = R"({"errors":[],"data":[{"rid":"L1","rtype":"light"}]})";

Status make_certificate(const std::filesystem::path& dir) {
  std::ofstream(dir / "bench-leaf.cnf") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                           "extendedKeyUsage=serverAuth\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  const std::string script = fmt::format(
      "cd '{}' && openssl req -x509{}-keyout bench-ca.key -out bench-ca.pem -days 2 -subj /CN=bench-hue-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
      "openssl req{}-keyout bench-bridge.key -out bench-bridge.csr -subj /CN={} && "
      "openssl x509 -req -in bench-bridge.csr -CA bench-ca.pem -CAkey bench-ca.key -CAcreateserial "
      "-out bench-bridge.pem -days 2 -extfile bench-leaf.cnf",
      dir.string(), ec, ec, kBridgeId);
  if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return fail("openssl could not make the bench bridge's certificate");
  return {};
}

}  // namespace

struct BenchBridge::Impl {
  std::string app_key;
  std::filesystem::path ca;
  asio::io_context io{static_cast<int>(kThreads)};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> handshakes{0};
  std::vector<std::jthread> threads;
  std::vector<clockid_t> clocks;

  bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::string_body>& req) {
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(bhttp::field::content_type, "application/json");
    const std::string_view target = req.target();
    if (req["hue-application-key"] != app_key) {
      res.result(bhttp::status::forbidden);
      res.body() = R"({"errors":[{"description":"unauthorized user"}],"data":[]})";
    } else if (req.method() == bhttp::verb::get && target == "/clip/v2/resource/light") {
      res.body() = fmt::format(R"({{"errors":[],"data":[{},{}]}})", kLight, kOthers);
    } else if (req.method() == bhttp::verb::get && target == "/clip/v2/resource/light/L1") {
      res.body() = fmt::format(R"({{"errors":[],"data":[{}]}})", kLight);
    } else if (req.method() == bhttp::verb::put && target == "/clip/v2/resource/light/L1") {
      res.body() = std::string(kAccepted);
    } else {
      res.result(bhttp::status::not_found);
      res.body() = R"({"errors":[{"description":"Not Found"}],"data":[]})";
    }
    res.prepare_payload();
    return res;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    ++handshakes;
    beast::flat_buffer buffer;
    while (true) {
      bhttp::request<bhttp::string_body> req;
      auto [rec, read] = co_await bhttp::async_read(stream, buffer, req, kTuple);
      if (rec) co_return;
      auto res = answer(req);
      ++requests;
      auto [wec, written] = co_await bhttp::async_write(stream, res, kTuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

BenchBridge::BenchBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BenchBridge::~BenchBridge() {
  impl_->io.stop();
  impl_->threads.clear();  // joins
}

Result<std::unique_ptr<BenchBridge>> BenchBridge::start(const std::filesystem::path& dir, std::string app_key) {
  RELAY_CHECK(make_certificate(dir));
  auto impl = std::make_unique<Impl>();
  impl->app_key = std::move(app_key);
  impl->ca = dir / "bench-ca.pem";
  boost::system::error_code ec;
  impl->tls.use_certificate_chain_file((dir / "bench-bridge.pem").string(), ec);
  if (!ec) impl->tls.use_private_key_file((dir / "bench-bridge.key").string(), asio::ssl::context::pem, ec);
  if (ec) return fail("the bench bridge cannot load its certificate: " + ec.message());
  const tcp::endpoint at(asio::ip::make_address("127.0.0.2"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("the bench bridge cannot listen on 127.0.0.2: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, impl->accept(), asio::detached);
  std::atomic<unsigned> ready{0};
  impl->clocks.resize(kThreads);
  for (unsigned i = 0; i < kThreads; ++i) {
    impl->threads.emplace_back([io = &impl->io, clock = &impl->clocks[i], &ready] {
      pthread_getcpuclockid(pthread_self(), clock);
      ++ready;
      io->run();
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  return std::unique_ptr<BenchBridge>(new BenchBridge(std::move(impl)));
}

std::uint16_t BenchBridge::port() const { return impl_->port; }
const std::filesystem::path& BenchBridge::ca_file() const { return impl_->ca; }
std::string BenchBridge::bridge_id() { return kBridgeId; }
std::uint64_t BenchBridge::requests() const { return impl_->requests.load(); }
std::uint64_t BenchBridge::handshakes() const { return impl_->handshakes.load(); }

double BenchBridge::cpu_ms() const {
  double total = 0;
  for (clockid_t clock : impl_->clocks) {
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0) total += static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
  return total;
}

}  // namespace relay::bench
