#pragma once
// What a running process (the relay child, or this one) has used so far, read
// from /proc: CPU time summed over its threads, how often they blocked and
// were woken, and its resident memory.

#include <sys/types.h>

#include <cstdint>

namespace relay::bench {

struct ProcessSample {
  std::uint64_t cpu_ns = 0;       // user + system time of the live threads
  std::uint64_t voluntary = 0;    // times a thread blocked (each one a later wake-up)
  std::uint64_t involuntary = 0;  // times a thread was preempted
  unsigned threads = 0;
};

// The difference between two samples of one process.
struct ProcessUse {
  double cpu_ms = 0;
  std::uint64_t wakeups = 0;      // voluntary switches between the samples
  std::uint64_t preemptions = 0;  // involuntary ones
  unsigned threads = 0;           // at the later sample

  // Adds the use of a later stretch of the same process.
  ProcessUse& operator+=(const ProcessUse& more);
};

// Reads every thread of `pid`; threads that ended before the sample are not
// counted (the relay's threads live as long as it does). For 0, this process,
// whose totals include its ended threads.
ProcessSample sample_process(pid_t pid);
ProcessUse operator-(const ProcessSample& later, const ProcessSample& earlier);

// Peak resident memory of `pid` in KiB since it started or since the last
// reset (-1 when unknown), and the reset itself (false when refused).
long peak_rss_kib_of(pid_t pid);
bool reset_peak_rss(pid_t pid);

// CPU time of the calling thread, in nanoseconds.
std::uint64_t thread_cpu_ns();

}  // namespace relay::bench
