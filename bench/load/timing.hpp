#pragma once
// The best wall time of a few runs, in milliseconds: the least disturbed one
// on a shared machine.

#include <algorithm>
#include <chrono>
#include <functional>

namespace relay::bench {

inline double best_of_ms(int rounds, const std::function<void()>& run) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace relay::bench
