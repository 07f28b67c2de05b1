#include "http/client.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace relay::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ClientError::Kind;
using Clock = std::chrono::steady_clock;

// The loopback peer of tests/peers/http_peer.py, killed with the object.
class Peer {
 public:
  explicit Peer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", RELAY_PEERS_DIR "/http_peer.py"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The peer dies with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) throw std::runtime_error("cannot start the peer");
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) == 1 && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the peer printed no port");
  }
  ~Peer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port on which nothing listens: bound, never listening, so connecting is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    dir_ = new testing::TempDir();
    const auto& d = dir_->path();
    std::ofstream(d / "ext.cnf") << "subjectAltName=DNS:relay-peer.test,DNS:localhost\n"
                                    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n";
    const std::string q = "cd '" + d.string() + "' && ";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    ASSERT_EQ(std::system((q + "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=relay-test-ca"
                           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" + quiet)
                              .c_str()),
              0);
    ASSERT_EQ(std::system((q + "openssl req -x509" + ec + "-keyout other.key -out other.pem -days 2 -subj /CN=other-ca" +
                           quiet)
                              .c_str()),
              0);
    ASSERT_EQ(std::system((q + "openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=relay-peer.test" +
                           quiet)
                              .c_str()),
              0);
    ASSERT_EQ(std::system((q + "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                               " -out server.pem -days 2 -extfile ext.cnf" + quiet)
                              .c_str()),
              0);
    ca_ = new std::string(read_file(d / "ca.pem"));
    other_ca_ = new std::string(read_file(d / "other.pem"));
    plain_ = new Peer();
    tls_ = new Peer({"--cert", (d / "server.pem").string(), "--key", (d / "server.key").string()});
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    delete other_ca_;
    delete ca_;
    delete dir_;
  }

  static std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", plain_->port(), path); }
  static std::string tls_url(std::string_view host, std::string_view path) {
    return fmt::format("https://{}:{}{}", host, tls_->port(), path);
  }
  static ClientResult send(const Client& client, ClientRequest req) { return testing::run_sync(client.send(std::move(req))); }
  static ClientRequest get(std::string u) {
    ClientRequest r;
    r.url = std::move(u);
    return r;
  }

  static testing::TempDir* dir_;
  static std::string* ca_;
  static std::string* other_ca_;
  static Peer* plain_;
  static Peer* tls_;
};

testing::TempDir* HttpClientTest::dir_ = nullptr;
std::string* HttpClientTest::ca_ = nullptr;
std::string* HttpClientTest::other_ca_ = nullptr;
Peer* HttpClientTest::plain_ = nullptr;
Peer* HttpClientTest::tls_ = nullptr;

std::string echoed_header(const nlohmann::json& echo, std::string_view name) {
  for (const auto& h : echo["headers"])
    if (h[0].get<std::string>().size() == name.size() &&
        std::equal(name.begin(), name.end(), h[0].get<std::string>().begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return h[1].get<std::string>();
  return "<absent>";
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST_F(HttpClientTest, AnswersStatusHeadersAndBodyWithoutFollowingRedirects) {
  Client client;
  for (unsigned status : {200u, 201u, 404u, 503u, 599u}) {
    auto r = send(client, get(url(fmt::format("/status/{}", status))));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, fmt::format("status {}", status));
    ASSERT_NE(r->headers.find("x-peer"), nullptr);
    EXPECT_EQ(*r->headers.find("X-Peer"), "yes");
  }
  auto r = send(client, get(url("/redirect")));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status, 302u);
  ASSERT_NE(r->headers.find("location"), nullptr);
  EXPECT_EQ(*r->headers.find("location"), "/echo");
}

TEST_F(HttpClientTest, SendsMethodHeadersBearerAndBodyExactly) {
  Client client;
  std::string body((1 << 20) + 100, 'b');  // over the size at which libcurl would wait for 100-continue
  body[0] = '\0';
  body.replace(10, 4, "\r\n\r\n");
  ClientRequest req = get(url("/echo?q=1&r=two"));
  req.method = "POST";
  req.body = body;
  req.bearer = "tok-1";
  req.headers.add("X-Trace", "abc 123");
  req.headers.add("Authorization", "Basic replaced");
  auto r = send(client, req);
  ASSERT_TRUE(r) << r.error().debug();
  auto echo = nlohmann::json::parse(r->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/echo?q=1&r=two");
  EXPECT_EQ(echo["body_hex"], hex(body));
  EXPECT_EQ(echoed_header(echo, "authorization"), "Bearer tok-1");
  EXPECT_EQ(echoed_header(echo, "x-trace"), "abc 123");
  EXPECT_EQ(echoed_header(echo, "user-agent"), "quorvane-relay/0.1.0");
  EXPECT_EQ(echoed_header(echo, "expect"), "<absent>");
  EXPECT_EQ(echoed_header(echo, "content-type"), "<absent>");
  int authorizations = 0;
  for (const auto& h : echo["headers"]) authorizations += h[0] == "Authorization";
  EXPECT_EQ(authorizations, 1);

  ClientRequest json = get(url("/echo"));
  json.method = "POST";
  json.body = R"({"events":[]})";
  json.headers.add("Content-Type", "application/json");
  r = send(client, json);
  ASSERT_TRUE(r) << r.error().debug();
  echo = nlohmann::json::parse(r->body);
  EXPECT_EQ(echoed_header(echo, "content-type"), "application/json");
  EXPECT_EQ(echoed_header(echo, "content-length"), "13");
  EXPECT_EQ(echoed_header(echo, "authorization"), "<absent>");

  for (std::string method : {"PUT", "DELETE", "PATCH"}) {
    ClientRequest other = get(url("/echo"));
    other.method = method;
    r = send(client, other);
    ASSERT_TRUE(r) << method << ": " << r.error().debug();
    echo = nlohmann::json::parse(r->body);
    EXPECT_EQ(echo["method"], method);
    EXPECT_EQ(echo["body_hex"], "");
  }
}

// Pieces longer than the buffer they are read through, sent one after another
// as one body of a known length, also again on the kept connection.
TEST_F(HttpClientTest, SendsABodyInPiecesAsOneBody) {
  Client client;
  auto owner = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{R"({"events":[)", std::string(40000, 'a'), ",", std::string(30000, 'b'), "]}"});
  const std::string whole = (*owner)[0] + (*owner)[1] + (*owner)[2] + (*owner)[3] + (*owner)[4];
  for (int round = 0; round < 2; ++round) {
    ClientRequest req = get(url("/echo"));
    req.method = "POST";
    req.headers.add("Content-Type", "application/json");
    for (const auto& piece : *owner) req.body_pieces.push_back(piece);
    req.body_owner = owner;
    auto r = send(client, req);
    ASSERT_TRUE(r) << r.error().debug();
    auto echo = nlohmann::json::parse(r->body);
    EXPECT_EQ(echo["body_hex"], hex(whole));
    EXPECT_EQ(echoed_header(echo, "content-length"), std::to_string(whole.size()));
    EXPECT_EQ(echoed_header(echo, "expect"), "<absent>");
    EXPECT_EQ(echoed_header(echo, "transfer-encoding"), "<absent>");
  }
  ClientRequest both = get(url("/echo"));
  both.method = "POST";
  both.body = "x";
  both.body_pieces = {"y"};
  auto refused = send(client, both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::builder);
}

// The next request to the same peer goes on the connection kept from the
// last one; a client that keeps none makes a new connection for each.
TEST_F(HttpClientTest, ConnectionsAreKeptForTheNextRequestUnlessTheClientKeepsNone) {
  for (bool keep : {true, false}) {
    Client::Options options;
    options.keep_connections = keep;
    Client client(options);
    std::set<int> ports;
    for (int i = 0; i < 3; ++i) {
      auto r = send(client, get(url("/echo")));
      ASSERT_TRUE(r) << r.error().debug();
      ports.insert(nlohmann::json::parse(r->body)["client_port"].get<int>());
    }
    EXPECT_EQ(ports.size(), keep ? 1u : 3u) << "keep " << keep;
  }
}

TEST_F(HttpClientTest, TimesOutPerRequestAndPerClient) {
  struct Case {
    std::optional<std::chrono::milliseconds> client, request;
    std::string path;
    bool times_out;
  };
  const Case cases[] = {
      {std::nullopt, 300ms, "/hang", true},
      {300ms, std::nullopt, "/hang", true},
      {30s, 300ms, "/hang", true},          // the request's shorter limit wins
      {200ms, 5s, "/delay/700", false},      // and so does its longer one
  };
  for (const auto& c : cases) {
    Client client(Client::Options{.timeout = c.client});
    ClientRequest req = get(url(c.path));
    req.timeout = c.request;
    const auto start = Clock::now();
    auto r = send(client, req);
    const auto took = Clock::now() - start;
    if (c.times_out) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind, Kind::timeout) << r.error().debug();
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 10s);
    } else {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->body, "late");
    }
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectErrorWithARedactedUrl) {
  RefusingPort port;
  Client client;
  auto r = send(client, get(fmt::format("http://user:secret@127.0.0.1:{}/p/q?token=abc#frag", port.port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::connect) << r.error().debug();
  EXPECT_EQ(r.error().url, fmt::format("http://127.0.0.1:{}/p/q", port.port()));
  const std::string debug = r.error().debug();
  EXPECT_TRUE(debug.starts_with("HttpError { kind: Connect, url: \"http://127.0.0.1:")) << debug;
  EXPECT_EQ(debug.find("secret"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("token"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("frag"), std::string::npos) << debug;
}

TEST_F(HttpClientTest, OneHangingPeerDoesNotDelayTheOthers) {
  Client client;
  constexpr int kQuick = 24;
  std::atomic<int> quick_done{0};
  std::atomic<bool> hang_done{false}, hang_done_early{false};
  std::optional<ClientResult> hang_result;
  asio::cancellation_signal cancel_hang;
  auto work = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, client.send(get(url("/hang"))),
                   asio::bind_cancellation_slot(cancel_hang.slot(), [&](std::exception_ptr, ClientResult r) {
                     hang_result = std::move(r);
                     hang_done = true;
                   }));
    co_await testing::sleep_for(100ms);  // the hanging request is in flight first
    const auto start = Clock::now();
    for (int i = 0; i < kQuick; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto r = co_await client.send(get(url("/delay/200")));
            if (r && r->body == "late") ++quick_done;
            if (hang_done) hang_done_early = true;
          },
          asio::detached);
    }
    for (int i = 0; i < 400 && quick_done < kQuick; ++i) co_await testing::sleep_for(20ms);
    // Sent one after another they would take 24 x 200 ms.
    EXPECT_LT(Clock::now() - start, 3s);
    cancel_hang.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 250 && !hang_done; ++i) co_await testing::sleep_for(20ms);
  };
  testing::run_sync(work());
  EXPECT_EQ(quick_done, kQuick);
  EXPECT_FALSE(hang_done_early);
  ASSERT_TRUE(hang_done);
  ASSERT_FALSE(*hang_result);
  EXPECT_EQ(hang_result->error().kind, Kind::cancelled);
}

TEST_F(HttpClientTest, ManyRequestsFromManyThreads) {
  Client client;
  std::atomic<int> ok{0};
  auto work = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 40; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            Client copy = client;
            auto r = co_await copy.send(get(url(fmt::format("/bytes/{}", 100 + i))));
            if (r && r->body.size() == static_cast<std::size_t>(100 + i)) ++ok;
          },
          asio::detached);
    }
    for (int i = 0; i < 500 && ok < 40; ++i) co_await testing::sleep_for(20ms);
  };
  testing::run_sync(work(), 4);
  EXPECT_EQ(ok, 40);
}

TEST_F(HttpClientTest, HttpsVerifiesAgainstGivenAnchorsAndServerName) {
  struct Case {
    std::string host;
    const std::string* ca;
    std::optional<std::string> server_name;
    bool ok;
    bool verify_name = true;
  };
  const Case cases[] = {
      {"localhost", ca_, std::nullopt, true},
      {"localhost", nullptr, std::nullopt, false},  // the system store does not know the test CA
      {"localhost", other_ca_, std::nullopt, false},
      {"127.0.0.1", ca_, std::nullopt, false},  // the certificate names no address
      {"127.0.0.1", ca_, "relay-peer.test", true},
      {"127.0.0.1", ca_, "Relay-Peer.TEST", true},
      {"127.0.0.1", ca_, "other.test", false},
      {"127.0.0.1", ca_, std::nullopt, true, false},        // chain only: no name is looked for
      {"127.0.0.1", other_ca_, std::nullopt, false, false},  // ... but the chain still is
  };
  Client client;
  for (const auto& c : cases) {
    ClientRequest req = get(tls_url(c.host, "/status/200"));
    if (c.ca) req.ca_pem = *c.ca;
    req.tls_server_name = c.server_name;
    req.verify_name = c.verify_name;
    auto r = send(client, req);
    const std::string what = c.host + " " + c.server_name.value_or("-");
    if (c.ok) {
      ASSERT_TRUE(r) << what << ": " << r.error().debug();
      EXPECT_EQ(r->body, "status 200");
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().kind, Kind::tls) << what << ": " << r.error().debug();
    }
  }
}

TEST_F(HttpClientTest, TestTrustHookAddsAnAnchorUntilRemoved) {
  Client client;
  set_test_extra_ca(*ca_);
  auto r = send(client, get(tls_url("localhost", "/status/201")));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status, 201u);

  ClientRequest own = get(tls_url("localhost", "/status/201"));
  own.ca_pem = *other_ca_;  // a request's own anchors replace everything else
  r = send(client, own);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::tls);

  ClientRequest unnamed = get(tls_url("127.0.0.1", "/status/201"));
  unnamed.verify_name = false;  // ignored without anchors of the request's own
  r = send(client, unnamed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::tls);

  set_test_extra_ca(std::nullopt);
  r = send(Client(), get(tls_url("localhost", "/status/201")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::tls);
}

TEST_F(HttpClientTest, BodyLimitAndDiscardedBodies) {
  struct Case {
    std::string path;
    std::size_t max_body;
    bool keep_body;
    std::optional<std::size_t> body_size;  // none: too_large
  };
  const Case cases[] = {
      {"/bytes/1000", 1000, true, 1000},
      {"/bytes/1001", 1000, true, std::nullopt},  // refused by its Content-Length
      {"/chunked/100000", 100000, true, 100000},
      {"/chunked/100001", 100000, true, std::nullopt},  // refused while reading
      {"/bytes/100000", 10, false, 0},
      {"/chunked/100000", 10, false, 0},
      {"/status/201", 0, false, 0},
  };
  Client client;
  for (const auto& c : cases) {
    ClientRequest req = get(url(c.path));
    req.max_body = c.max_body;
    req.keep_body = c.keep_body;
    auto r = send(client, req);
    if (c.body_size) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().debug();
      EXPECT_EQ(r->body.size(), *c.body_size) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind, Kind::too_large) << c.path;
    }
  }
}

TEST_F(HttpClientTest, WithoutTheBodyOnlyTheHeadIsAwaited) {
  Client client(Client::Options{.timeout = 5s});
  ClientRequest head_only = get(url("/stall"));
  head_only.keep_body = false;
  const auto start = Clock::now();
  auto r = send(client, head_only);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status, 200u);
  EXPECT_LT(Clock::now() - start, 4s);  // well before the time-out

  ClientRequest whole = get(url("/stall"));
  whole.timeout = 300ms;
  r = send(client, whole);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::timeout) << r.error().debug();

  r = send(client, get(url("/short")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::body) << r.error().debug();
}

TEST_F(HttpClientTest, RefusesRequestsItCannotBuild) {
  struct Case {
    std::string url, method;
    std::optional<std::pair<std::string, std::string>> header;
    std::optional<std::string> server_name;
  };
  const std::string ok = url("/echo");
  const Case cases[] = {
      {"not a url", "GET", std::nullopt, std::nullopt},
      {"ftp://127.0.0.1/x", "GET", std::nullopt, std::nullopt},
      {"file:///etc/passwd", "GET", std::nullopt, std::nullopt},
      {ok, "GE T", std::nullopt, std::nullopt},
      {ok, "GET", std::pair{"X-A", "a\r\nInjected: yes"}, std::nullopt},
      {ok, "GET", std::pair{"Bad Name", "v"}, std::nullopt},
      {ok, "GET", std::nullopt, "relay-peer.test"},  // a server name needs https
      {tls_url("127.0.0.1", "/"), "GET", std::nullopt, "bad name/x"},
  };
  Client client;
  for (const auto& c : cases) {
    ClientRequest req = get(c.url);
    req.method = c.method;
    if (c.header) req.headers.add(c.header->first, c.header->second);
    req.tls_server_name = c.server_name;
    auto r = send(client, req);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, Kind::builder) << c.url << ": " << r.error().debug();
  }
  ClientRequest bearer = get(ok);
  bearer.bearer = "tok\nX: y";
  auto r = send(client, bearer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::builder);
}

TEST(HttpClientError, DebugForm) {
  const ClientError e{Kind::timeout, "http://h/p", "Timeout was reached"};
  EXPECT_EQ(e.debug(), R"(HttpError { kind: Timeout, url: "http://h/p", source: "Timeout was reached" })");
  const ClientError quoted{Kind::too_large, "", "a \"b\"\n"};
  EXPECT_EQ(quoted.debug(), R"(HttpError { kind: TooLarge, url: "", source: "a \"b\"\n" })");
  const std::pair<Kind, std::string_view> names[] = {
      {Kind::builder, "Builder"}, {Kind::connect, "Connect"}, {Kind::tls, "Tls"},          {Kind::request, "Request"},
      {Kind::body, "Body"},       {Kind::too_large, "TooLarge"}, {Kind::cancelled, "Cancelled"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(kind_name(kind), name);
}

TEST_F(HttpClientTest, CancelledAwaitEndsTheTransfer) {
  Client client;
  asio::io_context io;
  const auto start = Clock::now();
  auto r = testing::run_coro(io, client.send(get(url("/hang"))), 300ms);
  EXPECT_FALSE(r);  // cancelled at the limit, then run to its end within the grace
  EXPECT_LT(Clock::now() - start, 5s);
  // The client still works afterwards.
  auto next = testing::run_coro(io, client.send(get(url("/status/200"))));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->status, 200u);
}

TEST_F(HttpClientTest, AbandonedTransfersEndWithTheirContextAndClient) {
  const auto start = Clock::now();
  {
    std::optional<Client> client(std::in_place);
    {
      asio::io_context io;
      for (int i = 0; i < 3; ++i) asio::co_spawn(io, client->send(get(url("/hang"))), asio::detached);
      io.run_for(300ms);
    }  // the context goes away with three coroutines still waiting
    client.reset();  // the last copy: its thread is joined here
  }
  EXPECT_LT(Clock::now() - start, 5s);

  // And the other way round: the client's last copy goes before the transfer ends.
  asio::io_context io;
  std::optional<ClientResult> out;
  {
    Client client;
    asio::co_spawn(io, client.send(get(url("/delay/200"))), [&](std::exception_ptr, ClientResult r) { out = std::move(r); });
  }
  io.run_for(5s);
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << out->error().debug();
  EXPECT_EQ((*out)->body, "late");
}

}  // namespace
}  // namespace relay::http
