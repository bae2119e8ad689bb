// qel_bench [rounds] [name filter]: every pair, interleaved, with its ratio.
#include "bench/bench_figures.h"
#include "bench/pair_runner.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace bench {

std::vector<Pair>& pairs() {
  static std::vector<Pair> all;
  return all;
}

}  // namespace bench

namespace {

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The transport benchmarks listen on loopback only.
  setenv("QEL_NET_SCOPE", "loopback", 1);
  // The figures go to the original standard output; the transport's own log lines, to nowhere.
  FILE* out = fdopen(dup(fileno(stdout)), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const char* filter = argc > 2 ? argv[2] : nullptr;
  // The machine beside the figures.
  std::fprintf(out, "CPU: %s, %ld cores, load average %s\n", bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
               bench::LoadAverage().c_str());
  std::fprintf(out, "%-34s %12s %12s %12s %8s\n", "pair", "project", "baseline", "MB/s|lines/s", "ratio");
  for (const auto& pair : bench::pairs()) {
    if (filter && !std::strstr(pair.name.c_str(), filter)) continue;
    if (!pair.check) {
      std::fprintf(out, "%-34s has no check of its two sides\n", pair.name.c_str());
      return 1;
    }
    if (pair.setUp) pair.setUp();
    // One untimed turn of each warms caches and allocators.
    pair.project();
    pair.baseline();
    std::vector<double> p, b;
    for (int r = 0; r < rounds; ++r) {
      // The order swaps every round so neither side always runs second.
      if (r % 2 == 0) {
        p.push_back(seconds(pair.project));
        b.push_back(seconds(pair.baseline));
      } else {
        b.push_back(seconds(pair.baseline));
        p.push_back(seconds(pair.project));
      }
    }
    if (!pair.check()) {
      std::fprintf(out, "%-34s FAILED its check: the two sides did not give the expected results\n", pair.name.c_str());
      return 1;
    }
    const double mp = median(p), mb = median(b);
    char rate[32] = "";
    if (pair.bytesPerRound > 0) std::snprintf(rate, sizeof rate, "%.0f", pair.bytesPerRound / mp / 1e6);
    if (pair.linesPerRound > 0) std::snprintf(rate, sizeof rate, "%.0f", pair.linesPerRound / mp);
    std::fprintf(out, "%-34s %9.3f ms %9.3f ms %12s %7.2fx\n", pair.name.c_str(), mp * 1e3, mb * 1e3, rate, mb / mp);
    std::fflush(out);
  }
  std::fprintf(out, "load average at the end %s\n", bench::LoadAverage().c_str());
  return 0;
}
