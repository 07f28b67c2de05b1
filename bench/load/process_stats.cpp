#include "load/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace relay::bench {

namespace {

std::string proc_dir(pid_t pid) { return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid); }

// The first field of a task's schedstat: nanoseconds it has run.
std::uint64_t task_runtime_ns(const std::string& task) {
  std::uint64_t ns = 0;
  if (FILE* f = std::fopen((task + "/schedstat").c_str(), "r")) {
    unsigned long long run = 0;
    if (std::fscanf(f, "%llu", &run) == 1) ns = run;
    std::fclose(f);
  }
  return ns;
}

void add_switches(const std::string& task, ProcessSample& out) {
  std::ifstream status(task + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out.voluntary += std::stoull(line.substr(24));
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) out.involuntary += std::stoull(line.substr(27));
  }
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream status(proc_dir(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return -1;
}

}  // namespace

ProcessSample sample_process(pid_t pid) {
  ProcessSample out;
  if (pid == 0) {
    // This process's own threads come and go (the load client's do): the
    // kernel's totals for the process keep those that have ended.
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    auto ns = [](const timeval& t) {
      return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_usec) * 1000ull;
    };
    out.cpu_ns = ns(use.ru_utime) + ns(use.ru_stime);
    out.voluntary = static_cast<std::uint64_t>(use.ru_nvcsw);
    out.involuntary = static_cast<std::uint64_t>(use.ru_nivcsw);
    if (DIR* dir = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(dir)) out.threads += e->d_name[0] == '.' ? 0 : 1;
      ::closedir(dir);
    }
    return out;
  }
  const std::string tasks = proc_dir(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    out.cpu_ns += task_runtime_ns(task);
    add_switches(task, out);
    ++out.threads;
  }
  ::closedir(dir);
  return out;
}

ProcessUse operator-(const ProcessSample& later, const ProcessSample& earlier) {
  ProcessUse use;
  use.cpu_ms = later.cpu_ns >= earlier.cpu_ns ? static_cast<double>(later.cpu_ns - earlier.cpu_ns) / 1e6 : 0;
  use.wakeups = later.voluntary >= earlier.voluntary ? later.voluntary - earlier.voluntary : 0;
  use.preemptions = later.involuntary >= earlier.involuntary ? later.involuntary - earlier.involuntary : 0;
  use.threads = later.threads;
  return use;
}

ProcessUse& ProcessUse::operator+=(const ProcessUse& more) {
  cpu_ms += more.cpu_ms;
  wakeups += more.wakeups;
  preemptions += more.preemptions;
  threads = more.threads;
  return *this;
}

long peak_rss_kib_of(pid_t pid) { return status_kib(pid, "VmHWM:"); }

bool reset_peak_rss(pid_t pid) {
  std::ofstream out(proc_dir(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace relay::bench
