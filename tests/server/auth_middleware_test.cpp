#include "server/auth_middleware.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "state/shared_state.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace relay::server {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(OutsideWindow, ExactDistanceForEveryPair) {
  struct Case {
    std::int64_t a, b;
    bool outside;
  };
  const Case cases[] = {
      {1000, 1000, false},    {1000, 1300, false}, {1300, 1000, false}, {1000, 1301, true},
      {1301, 1000, true},     {kMax, 0, true},     {kMin, 0, true},     {kMin, kMax, true},
      {kMax, kMin, true},     {kMax, kMax - 300, false}, {kMin + 300, kMin, false}, {kMin + 301, kMin, true},
      {-150, 150, false},     {-151, 150, true},
  };
  for (const auto& c : cases) EXPECT_EQ(outside_window(c.a, c.b), c.outside) << c.a << " " << c.b;
}

TEST(CanonicalRequest, FiveLinesWithoutNonceSixWithOne) {
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(canonical_request("GET", "/api/status", "", "+17", std::nullopt, empty_hash),
            "GET\n/api/status\n\n+17\n" + empty_hash);
  EXPECT_EQ(canonical_request("DELETE", "/a%20b", "x=1&y", "17", "n", empty_hash),
            "DELETE\n/a%20b\nx=1&y\n17\nn\n" + empty_hash);
}

// Texts that cannot arrive over HTTP/1.1 as they are (surrounding white space is
// trimmed there), handed to the layer directly.
TEST(AuthMiddleware, TimestampWithSurroundingWhiteSpaceIsMalformed) {
  testing::TempDir dir;
  auto store = testing::run_sync(auth::KeyStore::open(dir / "state.db"));
  ASSERT_TRUE(store) << store.error().report();
  auto created = testing::run_sync(store->create_key_binding("k", "ZK7DRpScWffGhHtFbLAwNIIoH/cDiYju8yUExYft+dc="));
  ASSERT_TRUE(created) << created.error().report();
  auto state = state::SharedState::from_parts(config::Config{}, {}, std::move(*store));
  auto layer = auth_middleware(state);
  bool reached = false;
  http::Handler next = [&](http::Request) -> boost::asio::awaitable<http::Response> {
    reached = true;
    co_return http::Response::empty(200);
  };
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (std::string timestamp : {" " + now, now + " ", "\t" + now, now + "\t"}) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/status";
    req.headers.add("Authorization", "Bearer " + created->api_key);
    req.headers.add("X-Relay-Signature", std::string(86, 'A') + "==");
    req.headers.add("X-Relay-Timestamp", timestamp);
    auto res = testing::run_sync(layer(std::move(req), next));
    EXPECT_EQ(res.status, 400u) << "'" << timestamp << "'";
    EXPECT_EQ(res.body, "");
  }
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace relay::server
