#pragma once
// The goal rows a benchmark measured, handed to scripts/run-bench, which
// prints them all in one table at the end. Each row is one line of the file
// named by RELAY_BENCH_GOALS: key, figure, goal and verdict, tab-separated.
// Without that variable the rows are only printed.

#include <string_view>

namespace relay::bench {

// Records the row `key` (the name scripts/run-bench orders the table by).
void record_goal(std::string_view key, std::string_view figure, std::string_view goal, bool met);
// The same with a verdict of its own ("NO REFERENCE" for a row whose reference
// could not be measured), which counts as not met.
void record_goal_verdict(std::string_view key, std::string_view figure, std::string_view goal,
                         std::string_view verdict);

}  // namespace relay::bench
