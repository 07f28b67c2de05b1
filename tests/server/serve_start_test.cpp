// `serve` from the outside: the address it listens on, how it fails to start,
// HTTPS, and the CORS policy chosen from the settings.
#include <cstdlib>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/relay_server.hpp"
#include "support/text.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Position of `text` in `log`, failing the test when it is missing.
std::size_t position(const std::string& log, std::string_view text) {
  auto at = log.find(text);
  EXPECT_NE(at, std::string::npos) << "missing: " << text << "\nin:\n" << log;
  return at;
}

struct Ended {
  std::optional<int> status;
  std::string err;
};

// Runs `serve` in a fresh home until it ends by itself.
Ended serve_until_exit(const std::vector<std::string>& args, const std::optional<config::Config>& config = {}) {
  RelayHome home;
  if (config) home.write_config(*config);
  std::vector<std::string> argv{"serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = RelayProcess::spawn(argv, home.env());
  Ended ended;
  ended.status = process->wait_exit(30s);
  ended.err = process->err();
  return ended;
}

// ---- the address

TEST(ServeStart, HostThatIsNoSocketAddressLiteralIsRefused) {
  for (std::string host : {"localhost", "::1"}) {
    SCOPED_TRACE(host);
    auto ended = serve_until_exit({"--host", host, "--port", "1"});
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("Error: invalid socket address syntax\n"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("Caused by"), std::string::npos);
    EXPECT_EQ(ended.err.find("Starting Quorvane Relay server"), std::string::npos);
  }
}

TEST(ServeStart, PortInUseIsReportedAfterTheListeningLine) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(taken.local_endpoint().port());
  auto ended = serve_until_exit({"--port", port});
  EXPECT_EQ(ended.status, 1);
  auto listening = position(ended.err, "INFO quorvane_relay::server: Server listening on http://127.0.0.1:" + port);
  auto error = position(ended.err, "Error: Address already in use");
  EXPECT_LT(listening, error);
}

TEST(ServeStart, DefaultsLogTheAddressAndCorsPolicyAndTheAudioAndHuePlugins) {
  // The settings' own port, with no --port: taken from the written file.
  config::Config config;
  config.server.port = free_port();
  auto server = RelayServer::start({.config = config, .port = config.server.port});
  ASSERT_TRUE(server) << server.error().message();
  std::string log = (*server)->log();
  std::string address = "127.0.0.1:" + std::to_string(config.server.port);
  auto starting = position(log, "INFO quorvane_relay::cli::serve: Starting Quorvane Relay server on " + address);
  auto cors = position(log, "INFO quorvane_relay::server: CORS configured with 3 allowed origin(s)");
  auto listening = position(log, "INFO quorvane_relay::server: Server listening on http://" + address);
  EXPECT_LT(starting, cors);
  EXPECT_LT(cors, listening);
  // Of the kinds on by default, audio and Hue are built so far (the mount-based ones need a mount);
  // they are initialised in no fixed order.
  for (const char* tag : {"audio", "hue"}) {
    auto init = position(log, std::string("initializing plugin: ") + tag);
    EXPECT_LT(starting, init);
    EXPECT_LT(init, listening);
  }
  EXPECT_EQ(count_of(log, "initializing plugin"), 2u);
  EXPECT_NE(log.find("Registering plugin routes: Audio"), std::string::npos);
  EXPECT_NE(log.find("Registering plugin routes: Philips Hue"), std::string::npos);
  EXPECT_EQ(count_of(log, "Registering plugin routes"), 2u);
  EXPECT_EQ(log.find("TLS"), std::string::npos);
}

TEST(ServeStart, HostOptionKeepsTheConfiguredPort) {
  config::Config config;
  config.server.port = free_port();
  config.server.host = "0.0.0.0";
  auto server = RelayServer::start({.config = config, .args = {"--host", "127.0.0.1"}, .port = config.server.port});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_NE((*server)->log().find("Server listening on http://127.0.0.1:" + std::to_string(config.server.port)),
            std::string::npos);
}

TEST(ServeStart, PortZeroIsLoggedAsZero) {
  RelayHome home;
  auto process = RelayProcess::spawn({"serve", "--port", "0"}, home.env());
  ASSERT_TRUE(process->wait_for_err("Server listening on http://127.0.0.1:0\n", 30s)) << process->err();
  EXPECT_NE(process->err().find("Starting Quorvane Relay server on 127.0.0.1:0\n"), std::string::npos);
  EXPECT_TRUE(process->running());
}

TEST(ServeStart, BracketedIpv6Loopback) {
  {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(io);
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  RelayHome home;
  auto process = RelayProcess::spawn({"serve", "--host", "[::1]", "--port", "0"}, home.env());
  EXPECT_TRUE(process->wait_for_err("Server listening on http://[::1]:0\n", 30s)) << process->err();
  EXPECT_TRUE(process->running());
}

// ---- HTTPS

class HttpsServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                      "/CN=127.0.0.1 -keyout " + (certs_->path() / "relay.key").string() + " -out " +
                      (certs_->path() / "relay.crt").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static config::Config with_tls(std::optional<std::filesystem::path> cert, std::optional<std::filesystem::path> key) {
    config::Config config;
    config.server.tls_cert_path = std::move(cert);
    config.server.tls_key_path = std::move(key);
    return config;
  }
  static TempDir* certs_;
};
TempDir* HttpsServeTest::certs_ = nullptr;

TEST_F(HttpsServeTest, BothPathsServeTheSameApiOverTls) {
  auto server = RelayServer::start({.config = with_tls(certs_->path() / "relay.crt", certs_->path() / "relay.key")});
  ASSERT_TRUE(server) << server.error().message();
  RelayServer& s = **server;
  ASSERT_TRUE(s.tls());
  EXPECT_NE(s.log().find("Server listening on https://127.0.0.1:" + std::to_string(s.port()) + " (TLS enabled)"),
            std::string::npos);

  auto health = http_call(s.port(), {"GET", "/health", {}, {}}, true);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->body, R"({"status":"healthy","version":"0.1.0"})");
  auto unsigned_status = http_call(s.port(), {"GET", "/api/status", {}, {}}, true);
  ASSERT_TRUE(unsigned_status);
  EXPECT_EQ(unsigned_status->status, 401);

  auto key = bind_new_key(s.home());
  ASSERT_TRUE(key) << key.error().report();
  auto replies = signed_call(s, *key, {.target = "/api/status", .repeat = 2});
  ASSERT_TRUE(replies) << replies.error().message();
  EXPECT_EQ((*replies)[0].status, 200);
  EXPECT_EQ((*replies)[1].status, 401);  // replay, as over plain HTTP
  auto shell = signed_once(s, *key, {.method = "POST", .target = "/api/shell/x", .body = "{}"});
  ASSERT_TRUE(shell) << shell.error().message();
  EXPECT_EQ(shell->status, 503);

  // Plain HTTP on the TLS port gets no HTTP answer.
  EXPECT_FALSE(http_call(s.port(), {"GET", "/health", {}, {}}, false));
  EXPECT_TRUE(s.process().running());
}

TEST_F(HttpsServeTest, MissingCertificateFailsAfterTheListeningLine) {
  auto missing = certs_->path() / "missing.crt";
  auto ended = serve_until_exit({"--port", std::to_string(free_port())}, with_tls(missing, certs_->path() / "relay.key"));
  EXPECT_EQ(ended.status, 1);
  auto listening = position(ended.err, " (TLS enabled)");
  auto error = position(ended.err, "Error: Failed to load TLS configuration\n\nCaused by:\n"
                                   "    0: Failed to open certificate file: \"" + missing.string() + "\"\n"
                                   "    1: No such file or directory (os error 2)");
  EXPECT_LT(listening, error);
}

TEST_F(HttpsServeTest, OneTlsPathAloneServesPlainHttpSilently) {
  auto server = RelayServer::start({.config = with_tls(certs_->path() / "relay.crt", std::nullopt)});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_FALSE((*server)->tls());
  EXPECT_NE((*server)->log().find("Server listening on http://"), std::string::npos);
  EXPECT_EQ((*server)->log().find("TLS"), std::string::npos);
}

// ---- CORS policy from the settings

TEST(CorsSettings, EmptyListAllowsEveryOriginWithAWarning) {
  config::Config config;
  config.server.allowed_origins.clear();
  auto server = RelayServer::start({.config = config});
  ASSERT_TRUE(server) << server.error().message();
  RelayServer& s = **server;
  EXPECT_NE(s.log().find("WARN quorvane_relay::server: No allowed_origins configured, allowing all origins (insecure)"),
            std::string::npos);
  const HttpCall calls[] = {
      {"GET", "/health", {}, {}},
      {"GET", "/api/status", {{"Origin", "https://anything.example"}}, {}},
      {"GET", "/nothing", {}, {}},
      {"OPTIONS", "/api/status", {}, {}},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method + " " + call.target);
    auto reply = http_call(s.port(), call);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->header("access-control-allow-origin"), "*");
  }
}

TEST(CorsSettings, EntriesThatCannotBeHeaderValuesAreLeftOut) {
  config::Config config;
  config.server.allowed_origins = {"https://good.example", "https://bad\n.example"};
  auto server = RelayServer::start({.config = config});
  ASSERT_TRUE(server) << server.error().message();
  RelayServer& s = **server;
  std::string log = s.log();
  auto warning = position(log, "WARN quorvane_relay::server: Invalid CORS origin 'https://bad");
  auto count = position(log, "INFO quorvane_relay::server: CORS configured with 1 allowed origin(s)");
  EXPECT_LT(warning, count);
  EXPECT_NE(log.find(".example': failed to parse header value"), std::string::npos);
  auto reply = http_call(s.port(), {"GET", "/health", {{"Origin", "https://good.example"}}, {}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("access-control-allow-origin"), "https://good.example");
}

TEST(CorsSettings, NoUsableEntryAllowsEveryOrigin) {
  config::Config config;
  config.server.allowed_origins = {std::string("https://x.example\x01")};
  auto server = RelayServer::start({.config = config});
  ASSERT_TRUE(server) << server.error().message();
  std::string log = (*server)->log();
  auto warning = position(log, "Invalid CORS origin 'https://x.example");
  auto fallback = position(log, "WARN quorvane_relay::server: No valid CORS origins found, allowing all origins (insecure)");
  EXPECT_LT(warning, fallback);
  auto reply = http_call((*server)->port(), {"GET", "/health", {}, {}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("access-control-allow-origin"), "*");
}

}  // namespace
}  // namespace relay::testing
