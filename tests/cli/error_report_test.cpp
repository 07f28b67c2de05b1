// The report that follows "Error: " when a command fails.
#include "error.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

Error chain(std::vector<std::string> innermost_first) {
  Error e(innermost_first.front());
  for (std::size_t i = 1; i < innermost_first.size(); ++i) e = std::move(e).context(innermost_first[i]);
  return e;
}

TEST(ErrorReport, Layout) {
  struct Case {
    std::vector<std::string> innermost_first;
    std::string report;
  };
  const Case cases[] = {
      {{"A"}, "A"},
      {{"B", "A"}, "A\n\nCaused by:\n    B"},
      {{"C", "B", "A"}, "A\n\nCaused by:\n    0: B\n    1: C"},
      {{"line 1\nline 2"}, "line 1\nline 2"},
      {{"cause 1\ncause 2", "A"}, "A\n\nCaused by:\n    cause 1\n    cause 2"},
      {{"c\nc2", "b\nb2", "top\ntop2"}, "top\ntop2\n\nCaused by:\n    0: b\n       b2\n    1: c\n       c2"},
  };
  for (const Case& c : cases) EXPECT_EQ(chain(c.innermost_first).report(), c.report);

  // Eleven causes: the index stays right-aligned in five columns.
  std::vector<std::string> many;
  for (int i = 11; i >= 0; --i) many.push_back("m" + std::to_string(i));
  std::string report = chain(many).report();
  EXPECT_NE(report.find("\n    9: m10\n   10: m11"), std::string::npos) << report;
}

TEST(ErrorReport, JoinedOnOneLineOutermostFirst) {
  EXPECT_EQ(chain({"A"}).joined(), "A");
  EXPECT_EQ(chain({"C", "B", "A"}).joined(), "A: B: C");
}

TEST(ErrorReport, OsErrorsReadLikeTheSystemsMessage) {
  auto e = Error::from_errno(2).context("Failed to read \"x\"");
  EXPECT_EQ(e.report(), "Failed to read \"x\"\n\nCaused by:\n    No such file or directory (os error 2)");
}

}  // namespace
}  // namespace relay
