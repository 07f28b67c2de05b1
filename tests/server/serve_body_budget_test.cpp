// The real `serve` with a small budget for the bodies it holds in memory. A
// flood of unfinished bodies under a valid API key and a signature that never
// verifies holds no more than the budget: the bodies past it are answered 503
// before any of their bytes are read, while /health, a signed status and a
// small signed write are served. Once the flood has gone, a body of its size
// is written whole.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/relay_server.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// 64 zero bytes: decodes, has the right length, never verifies.
const std::string kZeroSignature = std::string(86, 'A') + "==";
constexpr std::string_view kWrite = "/api/filesystem/work/write";

std::string write_body(const std::string& path, const std::string& content) {
  return R"({"path": ")" + path + R"(", "content": ")" + content + R"("})";
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServeBodyBudget, AFloodOfUnfinishedBodiesHoldsNoMoreThanTheBudgetWhileSmallRequestsAreServed) {
  constexpr std::size_t kBudget = 8 << 20;  // large bodies may hold 7 MiB of it, an eighth is kept for small ones
  constexpr std::size_t kHeld = 7, kFlood = 20;
  constexpr std::size_t kBody = 1 << 20;
  TempDir mount;
  config::Config config;
  config.filesystem.mounts = {{"work", mount.path(), false}};
  auto started = RelayServer::start(
      ServeOptions{.config = config, .env = {{"QUORVANE_RELAY_TEST_BODY_BUDGET_BYTES", std::to_string(kBudget)}}});
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  auto key = bind_new_key(server.home());
  ASSERT_TRUE(key) << key.error().report();

  // All but the last byte of each body arrives; none is ever whole.
  auto wrong = signed_headers(server, *key, SignedCall{.method = "POST", .target = std::string(kWrite),
                                                       .body = std::string(kBody, 'f'), .signature = kZeroSignature});
  ASSERT_TRUE(wrong) << wrong.error().report();
  const std::string flood_bytes = signed_post_head(kWrite, *wrong, kBody) + std::string(kBody - 1, 'f');
  std::vector<RawClient> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.emplace_back(server.port());
    ASSERT_TRUE(flood.back().connected()) << i;
    (void)flood.back().send(flood_bytes);  // a refused one may close before all of it is sent
  }
  std::size_t refused = 0;
  for (const auto& client : flood) {
    if (!client.readable()) std::this_thread::sleep_for(200ms);
    if (!client.readable()) continue;
    const std::string answer = client.read_to_end(10s).value_or("<not closed>");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
    ++refused;
  }
  EXPECT_EQ(refused, kFlood - kHeld);

  // Meanwhile small requests are served, and a large signed one finds no room.
  auto health = http_call(server.port(), HttpCall{.target = "/health"});
  ASSERT_TRUE(health) << health.error().report();
  EXPECT_EQ(health->status, 200u);
  auto status = signed_once(server, *key, SignedCall{.nonce = "status"});
  ASSERT_TRUE(status) << status.error().report();
  EXPECT_EQ(status->status, 200u) << status->body;
  const std::string small(1000, 's'), large(1000000, 'l');
  auto written = signed_once(server, *key,
                             SignedCall{.method = "POST", .target = std::string(kWrite),
                                        .body = write_body("small.txt", small),
                                        .headers = {"Content-Type: application/json"}});
  ASSERT_TRUE(written) << written.error().report();
  EXPECT_EQ(written->status, 200u) << written->body;
  EXPECT_EQ(file_text(mount.path() / "small.txt"), small);
  const SignedCall large_write{.method = "POST", .target = std::string(kWrite), .body = write_body("large.txt", large),
                               .headers = {"Content-Type: application/json"}};
  auto no_room = signed_once(server, *key, large_write);
  ASSERT_TRUE(no_room) << no_room.error().report();
  EXPECT_EQ(no_room->status, 503u) << no_room->body;
  EXPECT_FALSE(std::filesystem::exists(mount.path() / "large.txt"));

  // The flood leaves: what its bodies held comes back, and the large write goes through.
  flood.clear();
  std::optional<HttpReply> later;
  for (int i = 0; i < 50 && (!later || later->status == 503); ++i) {
    if (later) std::this_thread::sleep_for(100ms);
    auto reply = signed_once(server, *key, large_write);
    ASSERT_TRUE(reply) << reply.error().report();
    later = *reply;
  }
  EXPECT_EQ(later->status, 200u) << later->body;
  EXPECT_TRUE(file_text(mount.path() / "large.txt") == large);
}

}  // namespace
}  // namespace relay::testing
