#include "dynamic_connector/dispatch.hpp"

#include <chrono>
#include <limits>
#include <memory>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "server/auth_middleware.hpp"
#include "server/router.hpp"
#include "state/shared_state.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace relay::dynamic_connector {
namespace {

namespace asio = boost::asio;


// What the test router saw, and what its routes answer.
struct Probe {
  int calls = 0;
  std::string method;
  std::string target;
  HeaderPairs headers;
  std::string body;
  http::Response answer = http::Response::empty(200);
};

// GET and POST "/api/echo" read the body and give `probe->answer`; a layer
// in front of them records every request the router is called with.
http::Handler test_router(std::shared_ptr<Probe> probe) {
  http::Handler echo = [probe](http::Request req) -> asio::awaitable<http::Response> {
    auto body = co_await req.read_body(std::numeric_limits<std::uint64_t>::max());
    probe->body = body ? std::string(*body) : "<unreadable>";
    co_return probe->answer;
  };
  http::Router router;
  router.get("/api/echo", echo);
  router.post("/api/echo", echo);
  router.layer([probe](http::Request req, http::Handler next) -> asio::awaitable<http::Response> {
    ++probe->calls;
    probe->method = req.method;
    probe->target = req.target;
    probe->headers.clear();
    for (const auto& h : req.headers.all()) probe->headers.emplace_back(h.name, h.value);
    co_return co_await next(std::move(req));
  });
  return router.build();
}

Result<DispatchedResponse> dispatch(const http::Handler& router, std::string method, std::string path,
                                    HeaderPairs headers = {}, std::string body_base64 = "") {
  return testing::run_sync(dispatch_request(router, method, path, headers, body_base64));
}

std::string error_of(const Result<DispatchedResponse>& r) { return r ? "<success>" : r.error().message(); }

constexpr std::string_view kBadPath = "invalid dynamic relay request path";
constexpr std::string_view kNotApi = "dynamic relay request path must start with /api/";
constexpr std::string_view kBadBody = "invalid dynamic relay request body";
constexpr std::string_view kBadMethod = "invalid dynamic relay method";
constexpr std::string_view kBadHeader = "invalid dynamic relay request header";
constexpr std::string_view kBadAnswer = "failed to read dynamic relay response";

TEST(DispatchRequest, TargetsReachTheRouterWithTheirQueryUnchanged) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/echo", "/api/echo"},
      {"/api/echo?x=1&y=%2F%20&z", "/api/echo?x=1&y=%2F%20&z"},
      {"/api/echo?", "/api/echo?"},
      {"/api/echo?a=/b?c:d@e", "/api/echo?a=/b?c:d@e"},
      {"http://relay.local:8080/api/echo?x=1", "/api/echo?x=1"},
      {"https://user@[::1]/api/echo", "/api/echo"},
      {"/api/%7Eother/x", "/api/%7Eother/x"},
      {"/api/", "/api/"},
  };
  for (const auto& [path, target] : cases) {
    auto probe = std::make_shared<Probe>();
    auto r = dispatch(test_router(probe), "GET", std::string(path));
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(probe->calls, 1) << path;
    EXPECT_EQ(probe->target, target) << path;
  }
}

TEST(DispatchRequest, PathsOutsideApiNeverReachTheRouter) {
  for (std::string_view path : {"/api", "/API/echo", "/Api/echo", "/health", "/", "/apix/echo", "//api/echo",
                                "/%61pi/echo", "/x/api/echo", "http://relay.local", "http://relay.local?q=/api/",
                                "https://relay.local/api", "http://relay.local/API/echo"}) {
    auto probe = std::make_shared<Probe>();
    EXPECT_EQ(error_of(dispatch(test_router(probe), "GET", std::string(path))), kNotApi) << path;
    EXPECT_EQ(probe->calls, 0) << path;
  }
}

TEST(DispatchRequest, MalformedTargetsAreRefused) {
  for (std::string_view path : {"", "api/echo", "*", "/api/a b", "/api/a\nb", "/api/\x7f", "/api/a\tb",
                                "http:///api/echo", "://h/api/echo", "1http://h/api/echo", "http:/api/echo",
                                "relay.local/api/echo", "http://h:80x/api/echo", "http://[::1/api/echo"}) {
    auto probe = std::make_shared<Probe>();
    EXPECT_EQ(error_of(dispatch(test_router(probe), "GET", std::string(path))), kBadPath) << path;
    EXPECT_EQ(probe->calls, 0) << path;
  }
}

// Whether the HTTP server's own parser takes `target` in a request line.
bool server_parser_accepts(std::string_view target) {
  boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(request), ec);
  return !ec && parser.is_header_done();
}

TEST(DispatchRequest, AcceptsExactlyTheTargetsTheServerParserAccepts) {
  std::vector<std::string> targets = {"/api/echo?a=b|c", "/api/echo?q={\"x\":1}", "/api/[x]", "/api/a^b",
                                      "/api/a\\b", "/api/\"q\"", "/api/echo#top", "/api/caf\xc3\xa9",
                                      "/api/%zz", "/api/%4", "/api/echo?x={}", "/api/<>`"};
  for (int b = 0; b < 256; ++b) targets.push_back("/api/x" + std::string(1, static_cast<char>(b)) + "y");
  for (const auto& target : targets) {
    auto probe = std::make_shared<Probe>();
    auto r = dispatch(test_router(probe), "GET", target);
    const bool accepted = r || r.error().message() != kBadPath;
    EXPECT_EQ(accepted, server_parser_accepts(target)) << target;
    if (accepted) {
      EXPECT_EQ(probe->calls, 1) << target;
      EXPECT_EQ(probe->target, target) << target;
    }
  }
}

TEST(DispatchRequest, BodyIsCanonicalPaddedStandardBase64) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"", ""}, {"aGk=", "hi"}, {"aGVsbG8=", "hello"}, {"AP8+/w==", std::string_view("\x00\xff\x3e\xff", 4)}};
  for (const auto& [text, bytes] : good) {
    auto probe = std::make_shared<Probe>();
    auto r = dispatch(test_router(probe), "POST", "/api/echo", {}, std::string(text));
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(probe->body, bytes) << text;
  }
  for (std::string_view text : {"aGk", "aGk==", "aG k=", "aGk=\n", "AP8-_w==", "aGl=", "aA==aA==", "="}) {
    auto probe = std::make_shared<Probe>();
    EXPECT_EQ(error_of(dispatch(test_router(probe), "POST", "/api/echo", {}, std::string(text))), kBadBody) << text;
    EXPECT_EQ(probe->calls, 0) << text;
  }
}

TEST(DispatchRequest, FirstFailingCheckNamesTheFailure) {
  struct Case {
    std::string method, path;
    HeaderPairs headers;
    std::string body;
    std::string_view error;
  };
  const Case cases[] = {
      {"G ET", "/api/a b", {{"bad name", "x"}}, "aGk", kBadBody},
      {"G ET", "/api/a b", {{"bad name", "x"}}, "aGk=", kBadPath},
      {"G ET", "/health", {{"bad name", "x"}}, "aGk=", kNotApi},
      {"G ET", "/api/echo", {{"bad name", "x"}}, "aGk=", kBadMethod},
      {"GET", "/api/echo", {{"ok", "x"}, {"bad name", "x"}, {"ok", "a\nb"}}, "aGk=", kBadHeader},
  };
  for (const auto& c : cases) {
    auto probe = std::make_shared<Probe>();
    EXPECT_EQ(error_of(dispatch(test_router(probe), c.method, c.path, c.headers, c.body)), c.error) << c.error;
    EXPECT_EQ(probe->calls, 0) << c.error;
  }
}

TEST(DispatchRequest, MethodIsATokenKeptInItsCase) {
  // Only GET and POST are routed; any other token is still a request the router answers.
  const std::pair<std::string_view, unsigned> good[] = {
      {"GET", 200}, {"POST", 200}, {"get", 405}, {"Post", 405}, {"M-SEARCH", 405}, {"!#$%&'*+-.^_`|~09aZ", 405}};
  for (const auto& [method, status] : good) {
    auto probe = std::make_shared<Probe>();
    auto r = dispatch(test_router(probe), std::string(method), "/api/echo");
    ASSERT_TRUE(r) << method << ": " << r.error().message();
    EXPECT_EQ(r->status, status) << method;
    EXPECT_EQ(probe->method, method);
  }
  for (std::string_view method : {"", "GE T", "GET\n", "G(ET", "{}", "G\xc3\x89T", "GET:"}) {
    auto probe = std::make_shared<Probe>();
    EXPECT_EQ(error_of(dispatch(test_router(probe), std::string(method), "/api/echo")), kBadMethod) << method;
    EXPECT_EQ(probe->calls, 0) << method;
  }
}

TEST(DispatchRequest, InvalidHeaderNameOrValueIsRefused) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "x"},          {"a b", "x"},     {"x:y", "x"},        {"caf\xc3\xa9", "x"}, {"x\n", "x"},
      {"(x)", "x"},       {"x", "a\nb"},    {"x", "a\rb"},       {"x", std::string_view("a\0b", 3)},
      {"x", "a\x7f"},     {"x", "\x1f"},
  };
  for (const auto& [name, value] : cases) {
    auto probe = std::make_shared<Probe>();
    HeaderPairs headers = {{"x-first", "1"}, {std::string(name), std::string(value)}};
    EXPECT_EQ(error_of(dispatch(test_router(probe), "GET", "/api/echo", headers)), kBadHeader) << name << ": " << value;
    EXPECT_EQ(probe->calls, 0);
  }
}

TEST(DispatchRequest, HeadersArriveInOrderUnderLowerCaseNamesWithNothingAdded) {
  auto probe = std::make_shared<Probe>();
  HeaderPairs headers = {{"X-Dup", "1"},           {"Accept", "a\tb"}, {"x-DUP", "2"},
                         {"X-Text", "caf\xc3\xa9"}, {"E", ""},          {"X-Space", " padded "}};
  auto r = dispatch(test_router(probe), "POST", "/api/echo", headers, "aGk=");
  ASSERT_TRUE(r) << r.error().message();
  HeaderPairs expected = {{"x-dup", "1"},           {"accept", "a\tb"}, {"x-dup", "2"},
                    {"x-text", "caf\xc3\xa9"}, {"e", ""},          {"x-space", " padded "}};
  EXPECT_EQ(probe->headers, expected);
  EXPECT_EQ(probe->body, "hi");
}

TEST(DispatchRequest, AtMostAThousandHeaderPairs) {
  for (std::size_t count : {std::size_t{1000}, std::size_t{1001}}) {
    auto probe = std::make_shared<Probe>();
    HeaderPairs headers(count, {"x-n", "v"});
    auto r = dispatch(test_router(probe), "GET", "/api/echo", headers);
    if (count == 1000) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(probe->headers.size(), 1000u);
    } else {
      EXPECT_EQ(error_of(r), kBadHeader);
      EXPECT_EQ(probe->calls, 0);
    }
  }
}

// The body waits to be read, as it does on a connection, so a layer that drops
// an unsigned body keeps it from every handler.
TEST(DispatchRequest, BodyIsLeftForTheLayersToReadOrDrop) {
  for (std::string method : {"GET", "POST"}) {
    auto probe = std::make_shared<Probe>();
    bool pending = false;
    http::Handler inner = test_router(probe);
    http::Handler router = [&](http::Request req) -> asio::awaitable<http::Response> {
      pending = req.has_unread_body();
      if (req.method == "GET") req.discard_body();
      co_return co_await inner(std::move(req));
    };
    auto r = dispatch(router, method, "/api/echo", {}, "aGk=");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(pending) << method;
    EXPECT_EQ(probe->body, method == "GET" ? "" : "hi");
  }
}

TEST(DispatchRequest, AnswerHeadersWithOtherThanVisibleAsciiAreLeftOut) {
  auto probe = std::make_shared<Probe>();
  probe->answer.status = 201;
  for (auto [name, value] : HeaderPairs{{"Content-Type", "text/plain"},
                                  {"X-Accent", "caf\xc3\xa9"},
                                  {"X-Tab", "a\tb"},
                                  {"X-Multi", "1"},
                                  {"X-Control", "a\x01"},
                                  {"x-multi", "2"},
                                  {"X-High", "\x80"},
                                  {"X-Empty", ""}})
    probe->answer.headers.add(name, value);
  auto r = dispatch(test_router(probe), "GET", "/api/echo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  HeaderPairs expected = {
      {"content-type", "text/plain"}, {"x-tab", "a\tb"}, {"x-multi", "1"}, {"x-multi", "2"}, {"x-empty", ""}};
  EXPECT_EQ(r->headers, expected);
}

TEST(DispatchRequest, AnswerBodyUpToTenMebibytes) {
  for (std::size_t size : {std::size_t{0}, kMaxDispatchResponseBytes, kMaxDispatchResponseBytes + 1}) {
    auto probe = std::make_shared<Probe>();
    probe->answer.body.assign(size, 'b');
    auto r = dispatch(test_router(probe), "GET", "/api/echo");
    if (size <= kMaxDispatchResponseBytes) {
      ASSERT_TRUE(r) << size << ": " << r.error().message();
      EXPECT_EQ(r->body.size(), size);
    } else {
      EXPECT_EQ(error_of(r), kBadAnswer);
    }
  }
}

// Runs one request task to its end and answers everything it queued.
std::vector<ClientMessage> run_task(http::Handler router, BrokerRequest request, bool closed = false) {
  auto queue = std::make_shared<OutgoingQueue>();
  if (closed) queue->close();
  testing::run_sync(run_request_task(std::move(router), std::move(request), queue));
  std::vector<ClientMessage> out;
  for (int i = 0; i < 10; ++i) {
    auto m = queue->try_pop();
    if (!m) break;
    out.push_back(std::move(*m));
  }
  return out;
}

TEST(RunRequestTask, QueuesOneResponseWithTheBodyInBase64) {
  auto probe = std::make_shared<Probe>();
  probe->answer.status = 202;
  probe->answer.headers.add("X-Kept", "yes");
  probe->answer.headers.add("X-Dropped", "\xff");
  probe->answer.body = std::string("\x00\x01hello", 7);
  auto queued = run_task(test_router(probe), {"req-7", "POST", "/api/echo?x=1", {{"X-In", "v"}}, "aGk="});
  ASSERT_EQ(queued.size(), 1u);
  auto* response = std::get_if<ClientMessage::Response>(&queued[0].kind);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->id, "req-7");
  EXPECT_EQ(response->status, 202);
  EXPECT_EQ(response->headers, (HeaderPairs{{"x-kept", "yes"}}));
  EXPECT_EQ(response->body_base64, util::base64_encode(probe->answer.body));
  EXPECT_EQ(probe->body, "hi");
  EXPECT_EQ(probe->target, "/api/echo?x=1");
}

TEST(RunRequestTask, EmptyAnswerBodyIsTheEmptyText) {
  auto probe = std::make_shared<Probe>();
  probe->answer = http::Response::empty(204);
  auto queued = run_task(test_router(probe), {"r", "GET", "/api/echo", {}, ""});
  ASSERT_EQ(queued.size(), 1u);
  auto* response = std::get_if<ClientMessage::Response>(&queued[0].kind);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(response->body_base64, "");
  EXPECT_TRUE(response->headers.empty());
}

TEST(RunRequestTask, FailureQueuesOneErrorWithTheOutermostMessageOnly) {
  const std::pair<BrokerRequest, std::string_view> cases[] = {
      {{"a", "GET", "/api/echo", {}, "aGk"}, kBadBody},
      {{"b", "GET", "/health", {}, ""}, kNotApi},
      {{"c", "", "/api/echo", {}, ""}, kBadMethod},
  };
  for (const auto& [request, message] : cases) {
    auto probe = std::make_shared<Probe>();
    auto queued = run_task(test_router(probe), request);
    ASSERT_EQ(queued.size(), 1u) << message;
    auto* error = std::get_if<ClientMessage::Error>(&queued[0].kind);
    ASSERT_NE(error, nullptr) << message;
    EXPECT_EQ(error->id, request.id);
    EXPECT_EQ(error->message, message);
    EXPECT_EQ(probe->calls, 0);
  }
}

TEST(RunRequestTask, ClosedQueueDropsTheReply) {
  auto probe = std::make_shared<Probe>();
  EXPECT_TRUE(run_task(test_router(probe), {"late", "GET", "/api/echo", {}, ""}, /*closed=*/true).empty());
  EXPECT_EQ(probe->calls, 1);
  EXPECT_TRUE(run_task(test_router(probe), {"late", "GET", "/health", {}, ""}, /*closed=*/true).empty());
}

// The relay's own router, with its authentication, on a fresh state database.
class RealRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    auto store = testing::run_sync(auth::KeyStore::open(dir_ / "state.db"));
    ASSERT_TRUE(store) << store.error().report();
    crypto_sign_keypair(public_key_, secret_key_);
    auto created = testing::run_sync(store->create_key_binding(
        "broker", util::base64_encode(std::span<const std::uint8_t>(public_key_, sizeof public_key_))));
    ASSERT_TRUE(created) << created.error().report();
    api_key_ = created->api_key;
    state_ = state::SharedState::from_parts(config::Config{}, {}, std::move(*store));
    router_ = server::create_router(state_);
  }

  // Headers signing a GET of `path` and `query`.
  HeaderPairs signed_get(std::string_view path, std::string_view query) const {
    std::string timestamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::string text =
        server::canonical_request("GET", path, query, timestamp, std::nullopt, util::sha256_hex(""));
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         secret_key_);
    return {{"Authorization", "Bearer " + api_key_},
            {"X-Relay-Signature", util::base64_encode(std::span<const std::uint8_t>(signature, sizeof signature))},
            {"X-Relay-Timestamp", timestamp}};
  }

  testing::TempDir dir_;
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  std::string api_key_;
  std::shared_ptr<state::SharedState> state_;
  http::Handler router_;
};

TEST_F(RealRouter, UnsignedRequestIsAnsweredWith401AndAnEmptyBody) {
  auto queued = run_task(router_, {"u1", "GET", "/api/status", {}, ""});
  ASSERT_EQ(queued.size(), 1u);
  auto* response = std::get_if<ClientMessage::Response>(&queued[0].kind);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->id, "u1");
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(response->body_base64, "");
}

TEST_F(RealRouter, QueryReachesTheAuthenticationLayerUnchanged) {
  const std::string query = "a=1&b=%2F%20&c";
  auto ok = dispatch(router_, "GET", "/api/status?" + query, signed_get("/api/status", query));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("\"healthy\""), std::string::npos) << ok->body;

  // Signed over another query: the layer sees the one that was sent.
  auto other = dispatch(router_, "GET", "/api/status?a=2", signed_get("/api/status", "a=1"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->status, 401);
}

}  // namespace
}  // namespace relay::dynamic_connector
