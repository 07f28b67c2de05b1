// One broker link session run in-process against the fake broker: login,
// heartbeats, events, requests through a test router, and every way a session ends.
#include "dynamic_connector/connector.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "auth/key_store.hpp"
#include "dynamic_connector/fake_broker.hpp"
#include "plugins/opencode_acp/acp/session_sink.hpp"
#include "state/shared_state.hpp"
#include "support/relay_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace relay::dynamic_connector {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeBroker;
using plugins::opencode_acp::acp::AgentControlEnvelope;
using plugins::opencode_acp::acp::AgentControlEvent;

constexpr auto kWait = std::chrono::seconds(20);

events::RelayEvent event(std::uint64_t seq) {
  return plugins::opencode_acp::acp::relay_event("ses_link",
                                                 AgentControlEnvelope{seq, {}, {AgentControlEvent::CancelRequested{seq}}});
}

// Routes that answer what a test needs: an echo, a body of any size, a slow answer.
http::Handler test_router() {
  http::Router r;
  r.get("/api/echo", [](http::Request req) -> asio::awaitable<http::Response> {
    co_return http::Response::json(200, json::object({{"target", req.target}}));
  });
  r.get("/api/bytes/:n", [](http::Request req) -> asio::awaitable<http::Response> {
    http::Response res;
    res.body.assign(std::stoul(std::string(req.param("n"))), 'x');
    co_return res;
  });
  r.get("/api/slow", [](http::Request) -> asio::awaitable<http::Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(600));
    co_await timer.async_wait(asio::use_awaitable);
    co_return http::Response::json(200, json::object({{"slow", true}}));
  });
  return r.build();
}

// One session on two worker threads; its error once it has ended.
class SessionRun {
 public:
  SessionRun(std::shared_ptr<state::SharedState> state, http::Handler router) : work_(io_.get_executor()) {
    auto ended = std::make_shared<std::promise<Error>>();
    result_ = ended->get_future();
    asio::co_spawn(
        io_,
        [state = std::move(state), router = std::move(router), ended]() -> asio::awaitable<void> {
          Error error = co_await run_dynamic_connector(state, router);
          ended->set_value(std::move(error));
        },
        asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~SessionRun() {
    if (!error_) io_.stop();  // a session that never ended: leave it behind
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // The session's error, waiting at most `limit`.
  std::optional<Error> wait(std::chrono::milliseconds limit = kWait) {
    if (!error_ && result_.wait_for(limit) == std::future_status::ready) error_ = result_.get();
    return error_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::future<Error> result_;
  std::optional<Error> error_;
  std::vector<std::thread> threads_;
};

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity = testing::new_identity_key();
    identity.write(dir / "relay.key");
    auto opened = testing::run_sync(auth::KeyStore::open(dir / "state.db"));
    ASSERT_TRUE(opened);
    store.emplace(std::move(*opened));
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_RELAY_TEST_LOGIN_TIMEOUT_MS");
    ::unsetenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE");
  }

  FakeBroker& broker() {
    if (!broker_) broker_ = std::make_unique<FakeBroker>(FakeBroker::Options{identity.public_key});
    return *broker_;
  }

  config::Config settings(std::optional<std::string> url) const {
    auto c = config::Config::defaults();
    c.dynamic.enabled = true;
    c.dynamic.websocket_url = std::move(url);
    c.dynamic.relay_identity_id = "relay-1";
    c.dynamic.machine_id = "machine-1";
    c.dynamic.private_key_path = dir / "relay.key";
    return c;
  }
  std::shared_ptr<state::SharedState> state_for(config::Config c) {
    return state::SharedState::from_parts(std::move(c), {}, *store);
  }
  std::unique_ptr<SessionRun> start(config::Config c) {
    return std::make_unique<SessionRun>(state_for(std::move(c)), test_router());
  }
  std::unique_ptr<SessionRun> start_against(FakeBroker& b) { return start(settings(b.url())); }

  // Waits until the broker saw a good signature and the first heartbeat, which
  // the loop sends as soon as it runs.
  static void expect_logged_in(FakeBroker& b) {
    auto auth = b.wait_for("authenticate", {}, kWait);
    ASSERT_TRUE(auth);
    EXPECT_TRUE((*auth)["valid"].get<bool>()) << auth->dump();
    ASSERT_TRUE(b.next_message("heartbeat", kWait));
  }

  testing::TempDir dir;
  testing::IdentityKey identity;
  std::optional<auth::KeyStore> store;
  std::unique_ptr<FakeBroker> broker_;
};

TEST_F(ConnectorTest, LogsInWithTheBareHandshakeAndBeatsAtTheBrokersInterval) {
  auto& b = broker();
  ASSERT_TRUE(b.command({{"cmd", "configure"}, {"heartbeat_interval_ms", 200}, {"session_generation", 41}}));
  auto run = start_against(b);

  auto connected = b.wait_for("connected", {}, kWait);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["path"], "/relay");
  std::set<std::string> names;
  for (const auto& h : (*connected)["headers"]) {
    std::string name = h[0];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));

  auto hello = b.wait_for("hello", {}, kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["message"], json::parse(R"({"type":"hello","relay_identity_id":"relay-1",
      "machine_id":"machine-1","public_key_alg":"ed25519","version":"0.1.0","capabilities":[]})"));
  auto auth = b.wait_for("authenticate", {}, kWait);
  ASSERT_TRUE(auth);
  EXPECT_TRUE((*auth)["valid"].get<bool>());

  std::vector<json> beats;
  for (int i = 0; i < 4; ++i) {
    auto beat = b.next_message("heartbeat", kWait);
    ASSERT_TRUE(beat) << "heartbeat " << i;
    beats.push_back(*beat);
  }
  const std::regex sent_at(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const auto& beat : beats) {
    EXPECT_EQ(beat["session_generation"], 41);
    EXPECT_TRUE(std::regex_match(beat["sent_at"].get<std::string>(), sent_at)) << beat.dump();
    EXPECT_EQ(beat["capabilities"], json::array());
  }
  // Beats 0..3 fall due over three periods (600 ms); never sooner.
  const double span = beats[3]["t"].get<double>() - beats[0]["t"].get<double>();
  EXPECT_GE(span, 0.55);
  EXPECT_LT(span, 5.0);

  ASSERT_TRUE(b.command({{"cmd", "drop"}}));
  ASSERT_TRUE(run->wait());
}

TEST_F(ConnectorTest, LoginFailuresEndTheSession) {
  ::setenv("QUORVANE_RELAY_TEST_LOGIN_TIMEOUT_MS", "400", 1);
  struct Case {
    json broker;
    std::string error;
  };
  const Case cases[] = {
      {{{"on_hello", "error"}}, "dynamic relay authentication failed: no such relay"},
      {{{"on_hello", "authenticated"}}, "dynamic relay expected challenge"},
      {{{"on_hello", "bad_json"}}, "invalid dynamic relay websocket message"},
      {{{"on_hello", "binary"}}, "unexpected dynamic relay websocket frame"},
      {{{"on_hello", "stall"}}, "timed out waiting for dynamic relay challenge"},
      {{{"on_hello", "challenge"}, {"on_authenticate", "challenge"}}, "dynamic relay expected authenticated"},
      {{{"on_authenticate", "error"}}, "dynamic relay authentication failed: signature rejected"},
      {{{"on_authenticate", "authenticated"}, {"heartbeat_interval_ms", 0}},
       "dynamic relay heartbeat interval must be positive"},
  };
  auto& b = broker();
  for (const auto& c : cases) {
    json cmd = c.broker;
    cmd["cmd"] = "configure";
    ASSERT_TRUE(b.command(cmd));
    auto run = start_against(b);
    auto error = run->wait();
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->message(), c.error);
  }
}

TEST_F(ConnectorTest, ARelayWhoseKeyTheBrokerDoesNotKnowIsRefused) {
  FakeBroker other(FakeBroker::Options{testing::new_identity_key().public_key});
  auto run = start_against(other);
  auto auth = other.wait_for("authenticate", {}, kWait);
  ASSERT_TRUE(auth);
  EXPECT_FALSE((*auth)["valid"].get<bool>());
  auto error = run->wait();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "dynamic relay authentication failed: signature rejected");
}

// A loopback port that accepts TCP connections (the kernel does) but never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(ConnectorTest, SettingsKeyAndUrlFailuresEndTheSessionBeforeAnyLogin) {
  ::setenv("QUORVANE_RELAY_TEST_LOGIN_TIMEOUT_MS", "400", 1);
  SilentPort silent;
  const std::string closed_port = fmt::format("ws://127.0.0.1:{}/", testing::free_port());
  struct Case {
    std::function<void(config::Config&)> change;
    std::string error;
    std::string cause;  // the first cause, when it matters
  };
  const Case cases[] = {
      {[](auto& c) { c.dynamic.websocket_url.reset(); }, "dynamic.websocket_url is required", ""},
      {[](auto& c) { c.dynamic.websocket_url.reset(), c.dynamic.machine_id.reset(); },
       "dynamic.websocket_url is required", ""},
      {[](auto& c) { c.dynamic.relay_identity_id.reset(); }, "dynamic.relay_identity_id is required", ""},
      {[](auto& c) { c.dynamic.machine_id.reset(); }, "dynamic.machine_id is required", ""},
      {[](auto& c) { c.dynamic.private_key_path.reset(); }, "dynamic.private_key_path is required", ""},
      {[this](auto& c) { c.dynamic.private_key_path = dir / "missing.key"; },
       "failed to read dynamic private key: " + (dir / "missing.key").string(), ""},
      {[](auto& c) { c.dynamic.websocket_url = "ws://broker.invalid/relay"; },
       "failed to connect dynamic relay websocket", "dynamic.websocket_url must use wss unless host is localhost"},
      {[](auto& c) { c.dynamic.websocket_url = "http://localhost/relay"; }, "failed to connect dynamic relay websocket",
       ""},
      {[](auto& c) { c.dynamic.websocket_url = "not a url"; }, "failed to connect dynamic relay websocket", ""},
      {[&](auto& c) { c.dynamic.websocket_url = closed_port; }, "failed to connect dynamic relay websocket", ""},
      {[&](auto& c) { c.dynamic.websocket_url = fmt::format("ws://localhost:{}/relay", silent.port()); },
       "failed to connect dynamic relay websocket", ""},
  };
  for (const auto& c : cases) {
    auto s = settings("ws://127.0.0.1:9/unused");
    c.change(s);
    auto run = start(std::move(s));
    auto error = run->wait();
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->message(), c.error);
    if (!c.cause.empty()) {
      ASSERT_FALSE(error->causes().empty());
      EXPECT_EQ(error->causes()[0], c.cause);
    }
  }
}

TEST_F(ConnectorTest, MessagesAfterTheLoginThatEndTheSession) {
  struct Case {
    std::vector<json> commands;
    std::string error;
  };
  const json late_challenge = {{"type", "challenge"}, {"session_id", "s"}, {"nonce", "n"},
                               {"issued_at", "i"},    {"expires_at", "e"}};
  const json late_authenticated = {{"type", "authenticated"}, {"session_generation", 9}, {"heartbeat_interval_ms", 1}};
  const Case cases[] = {
      {{{{"cmd", "binary"}}}, "unexpected dynamic relay websocket frame"},
      {{{{"cmd", "ping"}}}, "unexpected dynamic relay websocket frame"},
      {{{{"cmd", "pong"}}}, "unexpected dynamic relay websocket frame"},
      {{{{"cmd", "send"}, {"text", "{\"type\":\"request\""}}}, "invalid dynamic relay websocket message"},
      {{{{"cmd", "send"}, {"text", "{\"type\":\"Request\",\"id\":\"1\"}"}}}, "invalid dynamic relay websocket message"},
      {{{{"cmd", "close"}}}, "dynamic relay websocket closed"},
      {{{{"cmd", "send_json"}, {"message", {{"type", "error"}, {"code", "gone"}, {"message", "went away"}}}}},
       "dynamic relay broker error: went away"},
      // A late challenge or authenticated changes nothing: the session is still there for the frame after them.
      {{{{"cmd", "send_json"}, {"message", late_challenge}},
        {{"cmd", "send_json"}, {"message", late_authenticated}},
        {{"cmd", "binary"}}},
       "unexpected dynamic relay websocket frame"},
  };
  auto& b = broker();
  for (const auto& c : cases) {
    auto run = start_against(b);
    expect_logged_in(b);
    for (const auto& cmd : c.commands) ASSERT_TRUE(b.command(cmd));
    auto error = run->wait();
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->message(), c.error);
  }
}

TEST_F(ConnectorTest, ForwardsEventsFromTheSubscriptionOnInOrderAndCountsWhatWasLost) {
  auto& b = broker();
  ASSERT_TRUE(b.command({{"cmd", "configure"}, {"on_hello", "hold"}}));
  auto st = state_for(settings(b.url()));
  st->events.publish(event(100000));  // before the session subscribes: never sent
  SessionRun run(st, test_router());
  ASSERT_TRUE(b.wait_for("hello", {}, kWait));

  // The session subscribed before connecting; while its login is held it falls
  // behind by 6 events and goes on with the oldest one kept.
  const std::uint64_t published = events::RelayEventBus::kCapacity + 6;
  for (std::uint64_t i = 0; i < published; ++i) st->events.publish(event(i));
  ASSERT_TRUE(b.command({{"cmd", "release"}}));
  for (std::uint64_t i = 6; i < published; ++i) {
    auto e = b.next_message("event", kWait);
    ASSERT_TRUE(e) << "event " << i;
    ASSERT_EQ((*e)["event"]["envelope"]["seq"], i) << e->dump();
  }
  st->events.publish(event(published));
  auto last = b.next_message("event", kWait);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["event"]["type"], "acp");
  EXPECT_EQ((*last)["event"]["session_id"], "ses_link");
  EXPECT_EQ((*last)["event"]["envelope"]["seq"], published);

  ASSERT_TRUE(b.command({{"cmd", "drop"}}));
  ASSERT_TRUE(run.wait());
}

TEST_F(ConnectorTest, EachRequestRunsOnItsOwnAndIsAnsweredByItsId) {
  auto& b = broker();
  auto run = start_against(b);
  expect_logged_in(b);

  constexpr std::size_t kLimit = 10485760;
  struct Case {
    std::string id, path;
    std::string type;     // of the answer
    std::string message;  // of an `error`
  };
  const Case cases[] = {
      {"slow", "/api/slow", "response", ""},
      {"echo", "/api/echo?x=1", "response", ""},
      {"health", "/health", "error", "dynamic relay request path must start with /api/"},
      {"limit", fmt::format("/api/bytes/{}", kLimit), "response", ""},
      {"over", fmt::format("/api/bytes/{}", kLimit + 1), "error", "failed to read dynamic relay response"},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(b.command({{"cmd", "request"}, {"id", c.id}, {"method", "GET"}, {"path", c.path}}));

  std::vector<std::string> order;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto answer = b.wait_for(
        "message",
        [](const json& r) {
          auto type = r["message"].value("type", "");
          return type == "response" || type == "error";
        },
        kWait);
    ASSERT_TRUE(answer) << "answer " << i;
    const json& m = (*answer)["message"];
    const auto* c = &*std::find_if(std::begin(cases), std::end(cases), [&](const Case& x) { return x.id == m["id"]; });
    ASSERT_NE(c, std::end(cases)) << m.dump().substr(0, 200);
    order.push_back(c->id);
    EXPECT_EQ(m["type"], c->type) << c->id;
    if (c->type == "error") {
      EXPECT_EQ(m["message"], c->message);
    }
    if (c->id == "echo") {
      EXPECT_EQ(m["status"], 200);
      auto body = util::base64_decode(m["body_base64"].get<std::string>());
      ASSERT_TRUE(body);
      EXPECT_EQ(json::parse(std::string(body->begin(), body->end()))["target"], "/api/echo?x=1");
    }
    if (c->id == "limit") {
      EXPECT_EQ(m["body_base64"].get<std::string>().size(), 13981016u);
    }
  }
  // The slow answer did not hold up the one after it.
  EXPECT_LT(std::find(order.begin(), order.end(), "echo"), std::find(order.begin(), order.end(), "slow"));

  ASSERT_TRUE(b.command({{"cmd", "drop"}}));
  ASSERT_TRUE(run->wait());
}

TEST_F(ConnectorTest, TheAnswerToARequestOfAnEndedSessionIsNeverSent) {
  auto& b = broker();
  {
    auto run = start_against(b);
    expect_logged_in(b);
    ASSERT_TRUE(b.command({{"cmd", "request"}, {"id", "orphan"}, {"method", "GET"}, {"path", "/api/slow"}}));
    ASSERT_TRUE(b.command({{"cmd", "drop"}}));
    ASSERT_TRUE(run->wait());
    // The next session logs in while the orphan's route is still working.
    auto next = start_against(b);
    expect_logged_in(b);
    for (const auto& report : b.drain(std::chrono::milliseconds(1500)))
      EXPECT_NE(report.value("message", json::object()).value("id", ""), "orphan") << report.dump();
    ASSERT_TRUE(b.command({{"cmd", "drop"}}));
    ASSERT_TRUE(next->wait());
  }
}

class TlsConnectorTest : public ConnectorTest {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testing::TempDir();
    auto made = testing::make_test_certificates(certs_dir_->path());
    ASSERT_TRUE(made) << made.error().message();
    certs_ = new testing::TestCertificates(*made);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete certs_dir_;
  }
  static testing::TempDir* certs_dir_;
  static testing::TestCertificates* certs_;
};
testing::TempDir* TlsConnectorTest::certs_dir_ = nullptr;
testing::TestCertificates* TlsConnectorTest::certs_ = nullptr;

TEST_F(TlsConnectorTest, LogsInOverTlsOnlyToACertifiedBrokerOfTheRightName) {
  ::setenv("QUORVANE_RELAY_TEST_LOGIN_TIMEOUT_MS", "5000", 1);
  FakeBroker good({identity.public_key, certs_->localhost_cert, certs_->localhost_key});
  FakeBroker misnamed({identity.public_key, certs_->other_cert, certs_->other_key});
  struct Case {
    FakeBroker* broker;
    std::string host;
    bool trust_test_ca;
    bool logs_in;
  };
  const Case cases[] = {
      {&good, "localhost", true, true},
      {&good, "127.0.0.1", true, true},
      {&good, "localhost", false, false},  // only the built-in roots: the test CA is not one of them
      {&misnamed, "localhost", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.trust_test_ca ? " trusted" : " untrusted") + (c.logs_in ? " good" : " refused"));
    if (c.trust_test_ca) ::setenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE", certs_->ca.c_str(), 1);
    else ::unsetenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE");
    auto run = start(settings(c.broker->url(c.host)));
    if (c.logs_in) {
      expect_logged_in(*c.broker);
      ASSERT_TRUE(c.broker->command({{"cmd", "drop"}}));
    }
    auto error = run->wait();
    ASSERT_TRUE(error);
    if (!c.logs_in) {
      EXPECT_EQ(error->message(), "failed to connect dynamic relay websocket") << error->report();
      EXPECT_NE(error->report().find("certificate verify failed"), std::string::npos) << error->report();
    }
  }
}

}  // namespace
}  // namespace relay::dynamic_connector
