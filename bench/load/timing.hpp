#pragma once
// The best wall time of a few runs, in milliseconds: the least disturbed one
// on a shared machine; and the same for two cases compared, in turn.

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

struct PairMs {
  double first = 0, second = 0;
};

// The best wall times of two cases run in turn, a round of each after the
// other, so that both see the same background load.
inline PairMs best_of_pair_ms(int rounds, const std::function<void()>& first, const std::function<void()>& second) {
  PairMs best{1e100, 1e100};
  for (int i = 0; i < rounds; ++i) {
    best.first = std::min(best.first, best_of_ms(1, first));
    best.second = std::min(best.second, best_of_ms(1, second));
  }
  return best;
}

}  // namespace relay::bench
