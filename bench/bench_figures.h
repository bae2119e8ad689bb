#pragma once
// Shared by the benchmark programs: the machine named beside the figures, and times in
// milliseconds with their median and 99th percentile.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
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
