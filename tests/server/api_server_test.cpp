// The relay's HTTP API as a client sees it: routes, disabled plugins, CORS and
// every answer of the signed-request check, against the real server with the
// default settings.
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "cli/run_binary.hpp"
#include "support/relay_server.hpp"
#include "support/text.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHealthy = R"({"status":"healthy","version":"0.1.0"})";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
// 64 zero bytes: decodes, has the right length, never verifies.
const std::string kZeroSignature = std::string(86, 'A') + "==";

class ApiServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = RelayServer::start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = started->release();
    auto key = bind_new_key(server_->home());
    ASSERT_TRUE(key) << key.error().report();
    key_ = new Credentials(*key);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    server_ = nullptr;
    key_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(key_, nullptr);
  }

  static HttpReply plain(HttpCall call) {
    auto reply = http_call(server_->port(), call);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : HttpReply{};
  }
  static HttpReply signed_(SignedCall call, const Credentials* key = nullptr) {
    auto reply = signed_once(*server_, key ? *key : *key_, call);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : HttpReply{};
  }
  // Raw headers around a valid API key: the signature is not made, so these
  // requests end before verification or at it.
  static HttpCall unsigned_with_key(std::string signature, std::string timestamp, std::string target = "/api/status") {
    return HttpCall{"GET",
                    std::move(target),
                    {{"Authorization", "Bearer " + key_->api_key},
                     {"X-Relay-Signature", std::move(signature)},
                     {"X-Relay-Timestamp", std::move(timestamp)}},
                    {}};
  }
  static std::size_t warnings() { return count_of(server_->log(), " WARN "); }

  static RelayServer* server_;
  static Credentials* key_;
};
RelayServer* ApiServerTest::server_ = nullptr;
Credentials* ApiServerTest::key_ = nullptr;

// ---- routes

TEST_F(ApiServerTest, HealthNeedsNoCredentialsAndStatusDoes) {
  auto health = plain({"GET", "/health", {}, {}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, kHealthy);
  EXPECT_EQ(health.header("content-type"), "application/json");

  auto status = plain({"GET", "/api/status", {}, {}});
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(status.body, "");

  auto signed_status = signed_({"GET", "/api/status"});
  EXPECT_EQ(signed_status.status, 200);
  EXPECT_EQ(signed_status.body, kHealthy);
}

TEST_F(ApiServerTest, UnknownPathsAndMethodsAnswerOnlyAfterAuthentication) {
  EXPECT_EQ(plain({"GET", "/nothing", {}, {}}).status, 401);
  EXPECT_EQ(signed_({"GET", "/nothing"}).status, 404);
  EXPECT_EQ(plain({"PUT", "/api/status", {}, ""}).status, 401);
  EXPECT_EQ(signed_({"PUT", "/api/status", ""}).status, 405);
  // "/health" is outside authentication: its 405 needs no credentials.
  EXPECT_EQ(plain({"POST", "/health", {}, ""}).status, 405);
  // Audio plays only on POST; Hue answers that no bridge is paired, and a path it does not serve is 404.
  EXPECT_EQ(signed_({"GET", "/api/audio/play"}).status, 405);
  EXPECT_EQ(signed_({"GET", "/api/hue/lights"}).status, 428);
  EXPECT_EQ(signed_({"GET", "/api/hue/nothing"}).status, 404);
}

TEST_F(ApiServerTest, HeadAnswersLikeGetWithoutBody) {
  auto health = plain({"HEAD", "/health", {}, {}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");
  EXPECT_EQ(health.header("content-length"), std::to_string(kHealthy.size()));
  EXPECT_EQ(plain({"HEAD", "/api/status", {}, {}}).status, 401);
  auto status = signed_({"HEAD", "/api/status"});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "");
}

TEST_F(ApiServerTest, DisabledKindsAnswer503WithTheirTextAfterAuthentication) {
  const std::string off =
      R"({"error":"The Shell plugin is turned off on this Relay; turn it on with `quorvane-relay config enable shell`"})";
  auto needs_mount = [](std::string label) {
    return R"({"error":"The )" + label +
           R"( plugin needs a filesystem mount on this Relay; add one with `quorvane-relay config mount add`"})";
  };
  struct Case {
    std::string method, target, body;
  };
  const std::pair<Case, std::string> cases[] = {
      {{"GET", "/api/shell/anything", ""}, off},
      {{"GET", "/api/shell", ""}, off},
      {{"POST", "/api/shell/exec?x=1", R"({"command":"ls"})"}, off},
      {{"GET", "/api/filesystem/mounts", ""}, needs_mount("Filesystem")},
      {{"DELETE", "/api/opencode_acp/sessions/1", ""}, needs_mount("Coding agent")},
  };
  for (const auto& [c, text] : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = signed_({c.method, c.target, c.body.empty() ? std::nullopt : std::optional(c.body)});
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, text);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(plain({c.method, c.target, {}, {}}).status, 401);
  }
  // Every 5xx leaves an ERROR line of the trace layer.
  EXPECT_TRUE(server_->wait_for_log("ERROR"));
  EXPECT_NE(server_->log().find("response failed"), std::string::npos);
}

// ---- CORS

TEST_F(ApiServerTest, PreflightIsAnsweredBeforeAuthentication) {
  for (std::string target : {"/api/status", "/nothing", "/api/shell/x", "/health"}) {
    for (bool with_credentials : {false, true}) {
      SCOPED_TRACE(target + (with_credentials ? " with credentials" : ""));
      HttpCall call{"OPTIONS", target, {{"Origin", "https://quorvane.com"}}, {}};
      if (with_credentials) call.headers.emplace_back("Authorization", "Bearer nobody");
      auto reply = plain(call);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("access-control-allow-origin"), "https://quorvane.com");
      EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
      EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
      EXPECT_EQ(reply.header("vary"), kVary);
      EXPECT_FALSE(reply.has("access-control-allow-credentials"));
      EXPECT_FALSE(reply.has("access-control-max-age"));
    }
  }
}

TEST_F(ApiServerTest, OnlyExactlyListedOriginsAreEchoed) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"http://localhost:8081", true},   {"https://app.tamsek.com", true}, {"https://quorvane.com", true},
      {"https://quorvane.com/", false},  {"https://Quorvane.com", false},  {"HTTPS://QUORVANE.COM", false},
      {"https://evil.example", false},   {"null", false},                  {std::nullopt, false},
  };
  for (const auto& [origin, echoed] : cases) {
    SCOPED_TRACE(origin.value_or("(no origin)"));
    for (std::string target : {"/health", "/api/status"}) {
      HttpCall call{"GET", target, {}, {}};
      if (origin) call.headers.emplace_back("Origin", *origin);
      auto reply = plain(call);
      // The request itself is handled either way; the browser enforces CORS.
      EXPECT_EQ(reply.status, target == "/health" ? 200u : 401u);
      if (echoed) EXPECT_EQ(reply.header("access-control-allow-origin"), *origin);
      else EXPECT_FALSE(reply.has("access-control-allow-origin"));
      EXPECT_EQ(reply.header("vary"), kVary);
    }
  }
  auto refused = signed_({.target = "/api/status", .signature = "garbage!"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.has("access-control-allow-origin"));
  auto from_listed = signed_({.target = "/api/shell/x", .headers = {"Origin: https://app.tamsek.com"}});
  EXPECT_EQ(from_listed.status, 503);
  EXPECT_EQ(from_listed.header("access-control-allow-origin"), "https://app.tamsek.com");
}

// ---- the signed-request check: header refusals

TEST_F(ApiServerTest, MalformedCredentialHeadersAre401AndLogNothing) {
  const std::string now = std::to_string(unix_now());
  const std::string key = key_->api_key;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, Headers> cases[] = {
      {"no headers", {}},
      {"empty bearer", {{"Authorization", "Bearer "}, {"X-Relay-Signature", kZeroSignature}, {"X-Relay-Timestamp", now}}},
      {"lower-case prefix",
       {{"Authorization", "bearer " + key}, {"X-Relay-Signature", kZeroSignature}, {"X-Relay-Timestamp", now}}},
      {"other scheme", {{"Authorization", "Basic " + key}, {"X-Relay-Signature", kZeroSignature}, {"X-Relay-Timestamp", now}}},
      {"key with a second space",
       {{"Authorization", "Bearer  " + key}, {"X-Relay-Signature", kZeroSignature}, {"X-Relay-Timestamp", now}}},
      {"no signature", {{"Authorization", "Bearer " + key}, {"X-Relay-Timestamp", now}}},
      {"no timestamp", {{"Authorization", "Bearer " + key}, {"X-Relay-Signature", kZeroSignature}}},
      // A value with a byte outside visible ASCII counts as absent (it would otherwise be a 400).
      {"timestamp not a header value",
       {{"Authorization", "Bearer " + key}, {"X-Relay-Signature", kZeroSignature}, {"X-Relay-Timestamp", now + "\x80"}}},
      {"unknown key, signature not base64",
       {{"Authorization", "Bearer relay_unknownunknownunknownunknown"},
        {"X-Relay-Signature", "not base64!"},
        {"X-Relay-Timestamp", now}}},
  };
  std::size_t before = warnings();
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    auto reply = plain({"GET", "/api/status", headers, {}});
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(warnings(), before);
}

TEST_F(ApiServerTest, FirstOfRepeatedHeadersCounts) {
  const std::string now = std::to_string(unix_now());
  auto with_two_keys = [&](std::string first, std::string second) {
    return plain({"GET",
                  "/api/status",
                  {{"Authorization", std::move(first)},
                   {"Authorization", std::move(second)},
                   {"X-Relay-Signature", "not base64!"},
                   {"X-Relay-Timestamp", now}},
                  {}});
  };
  // Past the key lookup only when the first value holds the bound key.
  EXPECT_EQ(with_two_keys("Bearer " + key_->api_key, "Bearer nobody").status, 400);
  EXPECT_EQ(with_two_keys("Bearer nobody", "Bearer " + key_->api_key).status, 401);
}

TEST_F(ApiServerTest, UndecodableSignaturesAndTimestampsAre400) {
  const std::string now = std::to_string(unix_now());
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", now},
      {"", now},                                // decodes to no bytes, not 64
      {kZeroSignature.substr(0, 86), now},      // padding missing
      {std::string(84, 'A') + "==", now},       // 63 bytes
      {kZeroSignature, ""},
      {kZeroSignature, "+"},
      {kZeroSignature, "-"},
      {kZeroSignature, now.substr(0, 3) + " " + now.substr(3)},
      {kZeroSignature, "1.7e9"},
      {kZeroSignature, "1e3"},
      {kZeroSignature, "0x10"},
      {kZeroSignature, now + ".0"},
      {kZeroSignature, "9223372036854775808"},
      {kZeroSignature, "-9223372036854775809"},
  };
  std::size_t before = warnings();
  for (const auto& [signature, timestamp] : cases) {
    SCOPED_TRACE("signature '" + signature + "' timestamp '" + timestamp + "'");
    auto reply = plain(unsigned_with_key(signature, timestamp));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(warnings(), before);
}

// ---- the time window

TEST_F(ApiServerTest, TimestampsFarFromNowAreRefusedWithTheWindowWarning) {
  for (std::string timestamp : {"9223372036854775807", "-9223372036854775808", "0", "-1"}) {
    SCOPED_TRACE(timestamp);
    std::size_t before = count_of(server_->log(), "Request timestamp outside allowed window");
    EXPECT_EQ(signed_({.target = "/api/status", .timestamp = timestamp}).status, 401);
    EXPECT_EQ(count_of(server_->log(), "Request timestamp outside allowed window"), before + 1);
  }
}

TEST_F(ApiServerTest, WindowIs300SecondsEitherWay) {
  for (std::int64_t offset : {-301, -300, 300, 301}) {
    SCOPED_TRACE(offset);
    // The server's clock is known exactly only when the second did not change around the request: each
    // attempt starts just after a second begins, so a loaded machine has almost the whole second for it.
    bool settled = false;
    for (int attempt = 0; attempt < 6 && !settled; ++attempt) {
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      std::this_thread::sleep_for(1s - (since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch)) + 2ms);
      std::int64_t before = unix_now();
      std::size_t warned = count_of(server_->log(), "Request timestamp outside allowed window");
      auto reply = signed_({.target = "/api/status", .timestamp = std::to_string(before + offset)});
      if (unix_now() != before) continue;
      settled = true;
      bool inside = offset >= -300 && offset <= 300;
      EXPECT_EQ(reply.status, inside ? 200u : 401u);
      EXPECT_EQ(count_of(server_->log(), "Request timestamp outside allowed window"), warned + (inside ? 0 : 1));
    }
    EXPECT_TRUE(settled) << "the clock ticked during every attempt";
  }
}

TEST_F(ApiServerTest, TimestampTextIsSignedAsSent) {
  const std::string now = std::to_string(unix_now());
  EXPECT_EQ(signed_({.target = "/api/status", .timestamp = "+" + now}).status, 200);
  EXPECT_EQ(signed_({.target = "/api/status", .timestamp = "00" + now}).status, 200);
  // The same instant signed without the "+" but sent with it does not verify.
  auto reply = signed_({.target = "/api/status", .timestamp = now, .headers = {"X-Relay-Timestamp: +" + now}});
  EXPECT_EQ(reply.status, 401);
}

// ---- signatures and replays

TEST_F(ApiServerTest, SignatureOverAnythingElseIsRefused) {
  auto other = bind_new_key(server_->home(), "other");
  ASSERT_TRUE(other) << other.error().report();
  Credentials wrong_seed = *key_;
  wrong_seed.seed = other->seed;

  struct Case {
    std::string name;
    SignedCall call;
    const Credentials* key = nullptr;
  };
  std::vector<Case> cases;
  cases.push_back({"other path", {.target = "/api/status", .sign_path = "/api/other"}});
  cases.push_back({"other query", {.target = "/api/status?a=1", .sign_query = "a=2"}});
  cases.push_back({"query dropped", {.target = "/api/status?a=1", .sign_query = ""}});
  cases.push_back({"other body", {.method = "POST", .target = "/api/status", .body = "abc", .sign_body = "abd"}});
  cases.push_back({"PATCH body signed as empty", {.method = "PATCH", .target = "/api/status", .body = "x", .sign_body = ""}});
  cases.push_back({"nonce sent but not signed", {.target = "/api/status", .headers = {"X-Relay-Nonce: extra"}}});
  cases.push_back({"another key's signature", {.target = "/api/status"}, &wrong_seed});
  cases.push_back({"non-canonical S", {.target = "/api/status", .non_canonical_s = true}});
  cases.push_back({"zero signature", {.target = "/api/status", .signature = kZeroSignature}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = count_of(server_->log(), "Invalid request signature");
    auto reply = signed_(c.call, c.key);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(count_of(server_->log(), "Invalid request signature"), before + 1);
  }
  // The same calls signed properly pass.
  EXPECT_EQ(signed_({.target = "/api/status?a=1"}).status, 200);
  EXPECT_EQ(signed_({.method = "POST", .target = "/api/status", .body = "abc"}).status, 405);
  EXPECT_EQ(signed_({.target = "/api/status"}, &*other).status, 200);
}

TEST_F(ApiServerTest, ReplayIsRefusedAndNoncesMakeRequestsDistinct) {
  const std::string now = std::to_string(unix_now());
  std::size_t before = count_of(server_->log(), "Replay detected for signed Relay request");
  auto twice = signed_call(*server_, *key_, {.target = "/api/status?replay", .timestamp = now, .repeat = 2});
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ((*twice)[0].status, 200);
  EXPECT_EQ((*twice)[1].status, 401);
  EXPECT_EQ((*twice)[1].body, "");
  EXPECT_EQ(count_of(server_->log(), "Replay detected for signed Relay request"), before + 1);

  EXPECT_EQ(signed_({.target = "/api/status?nonce", .nonce = "a", .timestamp = now}).status, 200);
  EXPECT_EQ(signed_({.target = "/api/status?nonce", .nonce = "b", .timestamp = now}).status, 200);
  EXPECT_EQ(signed_({.target = "/api/status?nonce", .nonce = "a", .timestamp = now}).status, 401);

  // An empty nonce is no nonce: the same five-line text, hence the same (deterministic) signature, a replay.
  EXPECT_EQ(signed_({.target = "/api/status?empty", .timestamp = now}).status, 200);
  EXPECT_EQ(signed_({.target = "/api/status?empty", .nonce = "", .timestamp = now}).status, 401);
  EXPECT_EQ(count_of(server_->log(), "Replay detected for signed Relay request"), before + 3);

  // A refused request is not recorded: sent again properly, it passes.
  EXPECT_EQ(signed_({.target = "/api/status?late", .timestamp = now, .sign_query = "x"}).status, 401);
  EXPECT_EQ(signed_({.target = "/api/status?late", .timestamp = now}).status, 200);
}

// ---- bodies

TEST_F(ApiServerTest, BodyLimitIsAppliedAfterTheCheapChecks) {
  const std::string at_limit(1048576, 'a');
  const std::string over_limit(1048577, 'a');
  EXPECT_EQ(signed_({.method = "POST", .target = "/api/status", .body = at_limit}).status, 405);
  EXPECT_EQ(signed_({.method = "POST", .target = "/api/status", .body = over_limit}).status, 400);
  EXPECT_EQ(signed_({.method = "PUT", .target = "/api/shell/x", .body = over_limit}).status, 400);
  // Hue keeps the default limit.
  EXPECT_EQ(signed_({.method = "POST", .target = "/api/hue/lights", .body = over_limit}).status, 400);

  Credentials unknown = *key_;
  unknown.api_key = "relay_unknownunknownunknownunknown";
  EXPECT_EQ(signed_({.method = "POST", .target = "/api/status", .body = over_limit}, &unknown).status, 401);
  std::size_t warned = count_of(server_->log(), "Request timestamp outside allowed window");
  EXPECT_EQ(signed_({.method = "POST", .target = "/api/status", .body = over_limit, .timestamp = "1000"}).status, 401);
  EXPECT_EQ(count_of(server_->log(), "Request timestamp outside allowed window"), warned + 1);
  // A client that sends its whole body before reading still gets the refusal of a body nobody reads.
  EXPECT_EQ(signed_({.method = "POST", .target = "/api/status", .body = std::string(20 << 20, 'c')}, &unknown).status,
            401);
}

TEST_F(ApiServerTest, ChunkedBodiesAreHeldToTheSameLimit) {
  auto chunked = [&](std::size_t size) {
    std::string bytes = "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Transfer-Encoding: chunked\r\nAuthorization: Bearer " + key_->api_key +
                        "\r\nX-Relay-Signature: " + kZeroSignature +
                        "\r\nX-Relay-Timestamp: " + std::to_string(unix_now()) + "\r\n\r\n";
    for (std::size_t sent = 0; sent < size;) {
      std::size_t n = std::min<std::size_t>(65536, size - sent);
      bytes += fmt::format("{:x}\r\n", n) + std::string(n, 'z') + "\r\n";
      sent += n;
    }
    bytes += "0\r\n\r\n";
    auto reply = http_raw(server_->port(), bytes, "POST");
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? reply->status : 0u;
  };
  // Read whole, then refused at the signature; one byte more is refused while reading.
  EXPECT_EQ(chunked(1048576), 401u);
  EXPECT_EQ(chunked(1048577), 400u);
}

// Writes `bytes` on a new connection and reads until the relay closes it (10 s at most).
std::string exchange_to_close(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(bytes));
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[65536];
  for (boost::system::error_code ec; !ec;) {
    std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    got.append(buf, n);
  }
  return got;
}

TEST_F(ApiServerTest, HeadsItCannotFrameAreAnsweredAndNothingAfterThemIsRead) {
  const std::string next = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string post = "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::pair<std::string, std::string_view> cases[] = {
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", "400 Bad Request"},
      {post + "Transfer-Encoding: identity\r\n\r\n", "400 Bad Request"},
      {post + "Transfer-Encoding: gzip\r\n\r\n", "400 Bad Request"},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400 Bad Request"},
      {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501 Not Implemented"},
      {post + "Transfer-Encoding: x-private\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501 Not Implemented"},
  };
  for (const auto& [head, status] : cases) {
    const std::string got = exchange_to_close(server_->port(), head + next);
    const std::string answer = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(got, answer) << head.substr(0, 120);  // the request after it is never answered
  }
  EXPECT_EQ(plain({"GET", "/health", {}, {}}).body, kHealthy);
}

TEST_F(ApiServerTest, DeleteBodyIsNotSigned) {
  // The signer hashes no bytes for DELETE, whatever it sends.
  EXPECT_EQ(signed_({.method = "DELETE", .target = "/api/status", .body = "payload"}).status, 405);
  EXPECT_EQ(signed_({.method = "DELETE", .target = "/api/shell/x", .body = "payload"}).status, 503);
  EXPECT_EQ(signed_({.method = "GET", .target = "/api/status", .body = std::string(2000000, 'b')}).status, 200);
  // The server still answers on a new connection afterwards.
  EXPECT_EQ(plain({"GET", "/health", {}, {}}).status, 200);
}

// ---- bindings

TEST_F(ApiServerTest, RevokedKeyIsRefusedAtTheNextRequest) {
  auto key = bind_new_key(server_->home(), "short-lived");
  ASSERT_TRUE(key) << key.error().report();
  EXPECT_EQ(signed_({.target = "/api/status"}, &*key).status, 200);
  ASSERT_TRUE(revoke_key(server_->home(), *key));
  EXPECT_EQ(signed_({.target = "/api/status?after"}, &*key).status, 401);
}

TEST_F(ApiServerTest, ABindingRevokedByAnotherProcessIsRefusedAtTheNextRequest) {
  struct Case {
    std::string name;
    std::function<void(const Credentials&)> revoke;
  };
  const Case cases[] = {
      {"key revoke",
       [](const Credentials& key) {
         auto r = run_relay({"key", "revoke", "--", key.binding_id}, server_->home().env());
         EXPECT_EQ(r.status, 0) << r.err;
       }},
      {"a write to state.db",
       [](const Credentials& key) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(server_->home().state_db().c_str(), &db), SQLITE_OK);
         sqlite3_busy_timeout(db, 5000);
         const std::string sql = "UPDATE authorized_key_bindings SET revoked_at = '2030-01-01T00:00:00+00:00' "
                                 "WHERE id = '" + key.binding_id + "'";
         EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
         EXPECT_EQ(sqlite3_changes(db), 1);
         sqlite3_close(db);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = bind_new_key(server_->home(), c.name);
    ASSERT_TRUE(key) << key.error().report();
    // Several requests first, so that lookups of this key ran on more than one of the server's threads.
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(signed_({.target = fmt::format("/api/status?before={}", i)}, &*key).status, 200);
    c.revoke(*key);
    EXPECT_EQ(signed_({.target = "/api/status?after"}, &*key).status, 401);
    EXPECT_EQ(signed_({.target = "/api/status?later"}, &*key).status, 401);
  }
  EXPECT_EQ(signed_({.target = "/api/status?others"}).status, 200);
}

TEST_F(ApiServerTest, UnusableStoredPublicKeyIs500) {
  struct Case {
    std::string name, sql_value;
  };
  const Case cases[] = {
      {"31 bytes", "substr(public_key, 1, 31)"},
      {"identity point (small order)", "X'0100000000000000000000000000000000000000000000000000000000000000'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = bind_new_key(server_->home(), c.name);
    ASSERT_TRUE(key) << key.error().report();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server_->home().state_db().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    std::string sql = "UPDATE authorized_key_bindings SET public_key = " + c.sql_value + " WHERE id = '" +
                      key->binding_id + "'";
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);

    std::size_t before = warnings();
    auto reply = signed_({.target = "/api/status"}, &*key);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(warnings(), before);
  }
}

}  // namespace
}  // namespace relay::testing
