#include "load/goals.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace relay::bench {

void record_goal(std::string_view key, std::string_view figure, std::string_view goal, bool met) {
  record_goal_verdict(key, figure, goal, met ? "MET" : "MISSED");
}

void record_goal_verdict(std::string_view key, std::string_view figure, std::string_view goal,
                         std::string_view verdict) {
  std::printf("goal %.*s: %.*s (goal %.*s) %.*s\n", static_cast<int>(key.size()), key.data(),
              static_cast<int>(figure.size()), figure.data(), static_cast<int>(goal.size()), goal.data(),
              static_cast<int>(verdict.size()), verdict.data());
  std::fflush(stdout);
  const char* file = std::getenv("RELAY_BENCH_GOALS");
  if (file == nullptr || *file == '\0') return;
  std::ofstream out(file, std::ios::app);
  out << key << '\t' << figure << '\t' << goal << '\t' << verdict << '\n';
}

}  // namespace relay::bench
