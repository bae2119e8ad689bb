#pragma once
// Shared by the benchmark programs: the machine named beside the figures, CPU times, threads
// that keep the machine busy, and times in milliseconds with their median and 99th percentile.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The CPU's model name from /proc/cpuinfo ("unknown" without one).
inline std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  return "unknown";
}

// The load average over the last minute ("?" when it cannot be read).
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  return in >> one ? one : "?";
}

// This process's user and system time, in seconds.
inline double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Another process's user and system time from /proc, in seconds (0 once it is gone).
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream f(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields 14 and 15 of the line; the stream starts at field 3.
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Threads that spin until the process is killed.
[[noreturn]] inline void SpinForever(int threads) {
  std::vector<std::thread> all;
  for (int i = 0; i < threads; ++i)
    all.emplace_back([] {
      volatile uint64_t x = 0;
      for (;;) x = x * 6364136223846793005ull + 1;
    });
  for (auto& t : all) t.join();
  std::exit(0);
}

inline double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One figure's samples; the quantile is the sample at floor(q * count) in order.
struct Series {
  std::vector<double> v;
  double At(double q) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))];
  }
  double Median() const { return At(0.5); }
  double P99() const { return At(0.99); }
};

}  // namespace bench
