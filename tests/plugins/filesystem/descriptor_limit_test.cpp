// At the descriptor limit a path that exists is never answered as missing:
// what could not be opened for lack of descriptors is a 503 that names the
// cause, with Retry-After, and only what is truly not there stays a 404.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "plugins/filesystem/fs_support.hpp"
#include "plugins/filesystem/path_guard.hpp"
#include "support/descriptors_taken.hpp"

namespace relay::plugins::filesystem {
namespace {

using testing::DescriptorsTaken;

constexpr std::string_view kUnavailable = "mount 'docs' is unavailable: too many open files";
// Enough for any of the routes below to be served whole.
constexpr std::size_t kMostSpare = 6;

class AtDescriptorLimit : public ::testing::Test {
 protected:
  AtDescriptorLimit() {
    testing::write_file(tmp_ / "docs" / "sub" / "a.txt", "hello");
    harness_.emplace(testing::config_with({{"docs", tmp_ / "docs", false}}));
    // The blocking pool's threads start with the first request, before any descriptor is taken.
    EXPECT_EQ(harness_->post("/docs/stat", R"({"path": "sub/a.txt"})").status, 200u);
  }

  testing::TempDir tmp_;
  std::optional<testing::FsPluginHarness> harness_;
};

TEST_F(AtDescriptorLimit, TheGuardTellsALackOfDescriptorsFromAPathThatIsNotThere) {
  auto mount = mount_from_config(harness_->state()->config, "docs");  // its root opened while there is room
  ASSERT_TRUE(mount);
  enum class Step { existing, create, create_parent };
  struct Case {
    std::size_t spare;
    Step step;
    std::string_view path;
    unsigned status;  // 0: resolved
    std::string message{};
  };
  const Case cases[] = {
      {0, Step::existing, "sub/a.txt", 503, std::string(kUnavailable)},
      {0, Step::existing, "sub", 503, std::string(kUnavailable)},
      {0, Step::existing, "missing.txt", 503, std::string(kUnavailable)},  // cannot be told now
      {0, Step::create, "sub/new.txt", 503, std::string(kUnavailable)},
      {0, Step::create_parent, "sub/new.txt", 503, std::string(kUnavailable)},
      {1, Step::existing, "sub/a.txt", 0},
      {1, Step::existing, "missing.txt", 404, "path not found in mount 'docs'"},
      {1, Step::existing, "sub/a.txt/x", 404, "path not found in mount 'docs'"},
      {1, Step::create, "sub/new.txt", 0},
      {1, Step::create_parent, "sub/new.txt", 0},
      {1, Step::create_parent, "none/new.txt", 404, "parent path not found"},
  };
  for (const auto& c : cases) {
    std::optional<ResolvedMountPath> parent_of;
    if (c.step == Step::create_parent) {
      auto made = resolve_create(*mount, c.path, false);
      ASSERT_TRUE(made) << c.path;
      parent_of = std::move(*made);
    }
    FsResult<void> answer;
    {
      DescriptorsTaken taken(c.spare);
      ASSERT_TRUE(taken.at_limit());
      switch (c.step) {
        case Step::existing:
          if (auto r = resolve_existing(*mount, c.path, true); !r) answer = std::unexpected(r.error());
          break;
        case Step::create:
          if (auto r = resolve_create(*mount, c.path, false); !r) answer = std::unexpected(r.error());
          break;
        case Step::create_parent:
          answer = verify_create_parent(*parent_of);
          break;
      }
    }
    const std::string what = std::to_string(c.spare) + " spare, " + std::string(c.path);
    if (c.status == 0) {
      EXPECT_TRUE(answer) << what << ": " << answer.error().status << " " << answer.error().message;
      continue;
    }
    ASSERT_FALSE(answer) << what;
    EXPECT_EQ(answer.error().status, c.status) << what;
    EXPECT_EQ(answer.error().message, c.message) << what;
  }
}

// However few descriptors are left, a path that exists answers 200 or 503
// with the cause and Retry-After, and a missing one 404 or 503; with room
// again, both answer as they always do.
TEST_F(AtDescriptorLimit, APathThatExistsIsNeverAnsweredAsMissing) {
  struct Route {
    std::string target, body;
    bool exists;
    std::string_view unavailable = kUnavailable;
  };
  const Route routes[] = {
      {"/docs/read", R"({"path": "sub/a.txt"})", true},
      {"/docs/stat", R"({"path": "sub/a.txt"})", true},
      {"/docs/stat", R"({"path": "sub/a.txt", "follow_symlinks": true})", true},
      {"/docs/stat", R"({"path": ""})", true},
      {"/docs/list", R"({"path": "sub"})", true},
      {"/docs/read", R"({"path": "sub/missing.txt"})", false},
      {"/docs/stat", R"({"path": "missing"})", false},
      {"/mounts", "", true, "filesystem mounts are unavailable: too many open files"},
  };
  for (const auto& route : routes) {
    const std::string what = route.target + " " + route.body;
    const std::string unavailable = R"({"error":")" + std::string(route.unavailable) + R"("})";
    auto call = [&] {
      return route.body.empty() ? harness_->call("GET", route.target) : harness_->post(route.target, route.body);
    };
    std::map<std::size_t, unsigned> statuses;
    for (std::size_t spare = 0; spare <= kMostSpare; ++spare) {
      http::Response answer;
      {
        DescriptorsTaken taken(spare);
        ASSERT_TRUE(taken.at_limit());
        answer = call();
      }
      statuses[spare] = answer.status;
      if (answer.status == 503) {
        EXPECT_EQ(answer.body, unavailable) << what;
        const std::string* retry = answer.headers.find("Retry-After");
        EXPECT_TRUE(retry && *retry == "3") << what;
      } else if (route.exists) {
        EXPECT_EQ(answer.status, 200u) << what << " with " << spare << " spare: " << answer.body;
      } else {
        EXPECT_EQ(answer.status, 404u) << what << " with " << spare << " spare: " << answer.body;
      }
    }
    EXPECT_EQ(statuses[0], 503u) << what;
    EXPECT_EQ(statuses[kMostSpare], route.exists ? 200u : 404u) << what;
    EXPECT_EQ(call().status, route.exists ? 200u : 404u) << what;
  }
}

}  // namespace
}  // namespace relay::plugins::filesystem
