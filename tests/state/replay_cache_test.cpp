#include "state/replay_cache.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator counts its own (GCC ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "util/digest.hpp"

namespace relay::state {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The bytes the allocator has handed out and not taken back, as it counts them.
std::int64_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const auto info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

TEST(ReplayCache, AcceptsAKeyOnceAndKeepsItsFirstTimestamp) {
  ReplayCache cache;
  EXPECT_TRUE(cache.insert_once("k", 1000, 1000));
  EXPECT_FALSE(cache.insert_once("k", 1250, 1250));
  // Still stored with 1000: 301 s later it is pruned, and the key is new again.
  EXPECT_FALSE(cache.insert_once("k", 1300, 1300));
  EXPECT_TRUE(cache.insert_once("k", 1301, 1301));
}

TEST(ReplayCache, ForgetsAKeyOnlyOnceItsTimestampIsMoreThan300SecondsPast) {
  struct Case {
    std::int64_t timestamp;
    std::int64_t now;
    bool kept;
  };
  const Case cases[] = {
      {1000, 1300, true},   {1000, 1301, false},  // past
      {-150, 150, true},    {-151, 150, false},   // across zero
      {kMin, kMin + 300, true}, {kMin, kMin + 301, false},
      {kMin, kMax, false},                        // the widest gap, without overflow
      // A key stamped ahead of a prune's clock is still acceptable later on,
      // however far behind that clock is.
      {1301, 1000, true},   {kMax, kMax - 301, true}, {kMax, kMin, true},
  };
  for (const auto& c : cases) {
    ReplayCache cache;
    ASSERT_TRUE(cache.insert_once("k", c.timestamp, c.timestamp));
    // A present key answers false; one pruned by this very call is new again.
    EXPECT_EQ(cache.insert_once("k", c.now, c.now), !c.kept) << c.timestamp << " at " << c.now;
  }
}

TEST(ReplayCache, StoresAKeyOutsideTheWindowUntilTheNextPrune) {
  ReplayCache cache;
  EXPECT_TRUE(cache.insert_once("k", 1000, 2000));
  EXPECT_FALSE(cache.insert_once("k", 1000, 1000));  // this call's window holds it
  EXPECT_TRUE(cache.insert_once("k", 1000, 2000));   // pruned first, then new
}

TEST(ReplayCache, NeverHoldsMoreThanTheWindow) {
  ReplayCache cache;
  for (std::int64_t t = 0; t < 2000; ++t) ASSERT_TRUE(cache.insert_once("k" + std::to_string(t), t, t));
  EXPECT_EQ(cache.size(), 301u);  // timestamps 1699..1999
  // A jump far ahead empties it from the old end.
  cache.insert_once("ahead", 10'000, 10'000);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.insert_once("k1999", 1999, 10'000));
}

TEST(ReplayCache, KeysWithTheSameTimestampArePrunedTogether) {
  ReplayCache cache;
  for (int i = 0; i < 5; ++i) cache.insert_once("k" + std::to_string(i), 100, 100);
  EXPECT_EQ(cache.size(), 5u);
  cache.insert_once("x", 401, 401);
  EXPECT_EQ(cache.size(), 1u);
}

// A soak's window holds hundreds of thousands of keys: each must cost little,
// and what the expired ones held must not stay with the cache.
TEST(ReplayCache, HoldsLittlePerKeyAndLetsGoOfExpiredOnes) {
  constexpr std::int64_t kKeys = 200'000;
  ReplayCache cache;
  const std::int64_t before = allocated_bytes();
  for (std::int64_t i = 0; i < kKeys; ++i) {
    const std::int64_t t = 1000 + i / 1000;  // 1000 requests a second for 200 s
    // Keys as the server makes them: 64 hexadecimal characters.
    ASSERT_TRUE(cache.insert_once(util::sha256_hex(std::to_string(i)), t, t));
  }
  ASSERT_EQ(cache.size(), static_cast<std::size_t>(kKeys));
  EXPECT_LT((allocated_bytes() - before) / kKeys, 100);

  cache.insert_once("late", 1600, 1600);  // every earlier key has left the window
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_LT(allocated_bytes() - before, 64 * 1024);
}

// Requests end in another order than they began, and each may read the
// clock at another moment: whatever the order, a key stays while a request
// could still present it.
TEST(ReplayCache, AnOlderClockAfterANewerOneForgetsNothingStillAcceptable) {
  ReplayCache cache;
  ASSERT_TRUE(cache.insert_once("recent", 2000, 2000));
  ASSERT_TRUE(cache.insert_once("ahead", 2299, 2000));  // a client whose clock runs fast
  // A caller whose clock is far behind (a body that took minutes, callers a
  // second apart, a clock stepped back): nothing of the newer keys goes.
  EXPECT_TRUE(cache.insert_once("slow", 1000, 1000));
  EXPECT_TRUE(cache.insert_once("stepped back", 1400, 1400));
  EXPECT_FALSE(cache.insert_once("recent", 2000, 2001));
  EXPECT_FALSE(cache.insert_once("ahead", 2299, 2001));
  EXPECT_FALSE(cache.insert_once("ahead", 2299, 2599));
  // Once the clock has passed it by the window, a key stamped ahead goes too.
  EXPECT_TRUE(cache.insert_once("ahead", 2299, 2600));
}

TEST(ReplayCache, ARequestUnderWayKeepsTheKeysOfItsSecondPastTheWindow) {
  ReplayCache cache;
  ASSERT_TRUE(cache.insert_once("seen", 1000, 1000));
  ASSERT_TRUE(cache.insert_once("other", 1001, 1001));
  // A copy of "seen" whose head came at 1299, inside the window, while its
  // body is held back; meanwhile a fresh request prunes at 1302.
  auto copy = cache.begin(1000);
  EXPECT_TRUE(cache.insert_once("fresh", 1302, 1302));
  EXPECT_EQ(cache.size(), 2u);  // second 1000 is set aside, 1001 is gone
  EXPECT_FALSE(cache.insert_once("seen", 1000, 1302));
  EXPECT_TRUE(cache.insert_once("other", 1001, 1302));  // nobody under way carries 1001
  // Two requests of one second: the second is kept until both have ended.
  auto twin = cache.begin(1000);
  copy.end();
  EXPECT_TRUE(cache.insert_once("fresh 2", 1303, 1303));
  EXPECT_FALSE(cache.insert_once("seen", 1000, 1303));
  { auto ended = std::move(twin); }
  // Once none is under way, the next prune drops it.
  EXPECT_TRUE(cache.insert_once("fresh 3", 1304, 1304));
  EXPECT_TRUE(cache.insert_once("seen", 1000, 1304));
}

// A slow upload holds the keys of its own second, not every key since.
TEST(ReplayCache, ALongRequestUnderWayHoldsOnlyItsOwnSecond) {
  ReplayCache cache;
  auto upload = cache.begin(0);
  ASSERT_TRUE(cache.insert_once("before", 0, 0));
  for (std::int64_t t = 1; t <= 1200; ++t)
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cache.insert_once(std::to_string(t) + "/" + std::to_string(i), t, t));
  EXPECT_EQ(cache.size(), 1u + 3010u);  // second 0, and seconds 900..1200
  EXPECT_FALSE(cache.insert_once("before", 0, 1200));
  EXPECT_FALSE(cache.insert_once("1200/0", 1200, 1200));
  upload.end();
  upload.end();  // a second end does nothing
  EXPECT_TRUE(cache.insert_once("late", 1200, 1200));
  EXPECT_EQ(cache.size(), 3011u);
}

TEST(ReplayCache, RacingInsertsOfOneKeySeeExactlyOneTrue) {
  ReplayCache cache;
  std::atomic<int> accepted{0};
  for (int round = 0; round < 50; ++round) {
    accepted = 0;
    const std::string key = "key" + std::to_string(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] { accepted += cache.insert_once(key, 5000, 5000) ? 1 : 0; });
    for (auto& th : threads) th.join();
    ASSERT_EQ(accepted.load(), 1) << round;
  }
}

}  // namespace
}  // namespace relay::state
