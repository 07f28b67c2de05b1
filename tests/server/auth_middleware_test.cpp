#include "server/auth_middleware.hpp"

#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "state/shared_state.hpp"
#include "support/descriptors_taken.hpp"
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

// Two lookups at once need two connections. When the second cannot be
// opened for lack of descriptors, its caller is asked to come back shortly
// (503, Retry-After, no body) rather than told of a fault; the first is
// answered as always, and with room both are.
TEST(AuthMiddleware, ALookupThatCannotOpenAConnectionForLackOfDescriptorsAnswers503) {
  // Two lookups on a store of their own, while another program's write keeps
  // the lookup on the store's one open connection waiting, so that the other
  // needs a connection of its own. Answers in the order they came.
  auto two_lookups = [](bool at_limit) {
    testing::TempDir dir;
    auto store = testing::run_sync(auth::KeyStore::open(dir / "state.db"));
    EXPECT_TRUE(store) << store.error().report();
    auto created = testing::run_sync(store->create_key_binding("k", "ZK7DRpScWffGhHtFbLAwNIIoH/cDiYju8yUExYft+dc="));
    EXPECT_TRUE(created) << created.error().report();
    auto layer = auth_middleware(state::SharedState::from_parts(config::Config{}, {}, std::move(*store)));
    http::Handler next = [](http::Request) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::empty(200);
    };
    auto holder = db::Connection::open(dir / "state.db", std::chrono::seconds(1));
    EXPECT_TRUE(holder && holder->exec("BEGIN EXCLUSIVE"));
    boost::asio::io_context context;
    std::vector<http::Response> answers;
    std::thread commit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(holder->exec("COMMIT"));
    });
    {
      std::optional<testing::DescriptorsTaken> taken;
      if (at_limit) {
        taken.emplace();
        EXPECT_TRUE(taken->at_limit());
      }
      for (int i = 0; i < 2; ++i) {
        http::Request req;
        req.method = "GET";
        req.target = "/api/status";
        req.headers.add("Authorization", "Bearer " + created->api_key);
        req.headers.add("X-Relay-Signature", "not base64");  // 400 once the key is found
        req.headers.add("X-Relay-Timestamp", "0");
        boost::asio::co_spawn(context, layer(std::move(req), next), [&](std::exception_ptr e, http::Response r) {
          if (!e) answers.push_back(std::move(r));
        });
      }
      context.run_for(std::chrono::seconds(20));
    }
    commit.join();
    return answers;
  };
  // With room first, which also lets the sanitizer know every type the lookups use.
  auto with_room = two_lookups(false);
  ASSERT_EQ(with_room.size(), 2u);
  EXPECT_EQ(with_room[0].status, 400u);
  EXPECT_EQ(with_room[1].status, 400u);

  auto at_limit = two_lookups(true);
  ASSERT_EQ(at_limit.size(), 2u);
  EXPECT_EQ(at_limit[0].status, 503u);
  EXPECT_EQ(at_limit[0].body, "");
  const std::string* retry = at_limit[0].headers.find("Retry-After");
  EXPECT_TRUE(retry && *retry == "3");
  EXPECT_EQ(at_limit[1].status, 400u);
}

}  // namespace
}  // namespace relay::server
