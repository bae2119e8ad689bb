// qel_wfd_owner_bench [calls]: wgo_status of the Wi-Fi Direct plugin with 8 clients in the PC's
// group, through the engine channel from the application side to the reply on the loop, beside a
// bare channel handler that answers with a ready copy of the same map. Calls alternate between
// the sides (the order swapped every call); the table gives the median, the 99th percentile and
// the CPU time per call. The check compares every reply of both sides with the expected map.
#include <QCoreApplication>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/bench_figures.h"
#include "engine/method_channel.h"
#include "host/links/wifi_direct/owner/wifi_direct_owner.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"

namespace {

using engine::EncodableValue;
using Steady = std::chrono::steady_clock;

constexpr const char* kBare = "bench/bare_status";
constexpr int kWarmUp = 500;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "qel_wfd_owner_bench: %s\n", what);
  std::exit(1);
}

// A clock that stands still, so every reply carries the same sinceMs.
class StillClock final : public host::WfdClock {
 public:
  uint64_t NowMs() override { return 5'000'000; }
  bool SleepUnless(uint64_t, const std::function<bool()>& stop) override { return stop && stop(); }
  bool WaitFor(const std::function<bool()>& done, uint64_t) override { return done && done(); }
  void Notify() override {}
};

double CpuUs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The group as an upgrade sees it: running, advertising, 8 tablets, two refused names.
void FillGroup() {
  auto& s = host::State();
  std::lock_guard lock(s.ownerLock);
  auto& o = s.owner;
  o.running = o.ok = o.advertising = true;
  o.intensive = false;
  o.lastEvent = "client 'Galaxy Tab S9 FE 08' noi: 192.168.137.1 <-> 192.168.137.9";
  for (int i = 1; i <= 8; ++i) {
    host::GroupClient c;
    c.name = "Galaxy Tab S9 FE 0" + std::to_string(i);
    c.ip = "192.168.137." + std::to_string(i + 1);
    c.goIp = "192.168.137.1";
    c.since = 5'000'000 - 1000u * static_cast<uint64_t>(i);
    c.connected = i != 5;
    o.admitted.insert(host::WifiDirectPlugin::FoldName(c.name));
    o.clients.push_back(std::move(c));
  }
  o.failed = {"lenovo tab p11", "xiaomi pad 6"};
  o.expected = {"galaxy tab s9 fe 09"};
}

struct Side {
  bench::Series ms;
  double cpuUs = 0;
  int wrong = 0;
};

void CallOnce(engine::BinaryMessenger& messenger, const char* channel, const char* method, const EncodableValue& want,
              Side& side) {
  std::optional<engine::MethodReply> reply;
  const double cpu0 = CpuUs();
  const auto t0 = Steady::now();
  messenger.Invoke(engine::BinaryMessenger::Side::kApp, channel, engine::MethodCall{method, EncodableValue()},
                   [&](engine::MethodReply r) { reply = std::move(r); });
  while (!reply) QCoreApplication::processEvents(QEventLoop::AllEvents);
  const auto t1 = Steady::now();
  side.cpuUs += CpuUs() - cpu0;
  side.ms.v.push_back(bench::Ms(t0, t1));
  if (!reply->ok() || !(reply->value == want)) ++side.wrong;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QEL_NET_SCOPE", "loopback", 1);
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-wfd-owner-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) Fail("no scratch folder");
  const std::filesystem::path root = tmpl;
  setenv("QEL_SYSTEM_ROOT", (root / "root").c_str(), 1);
  QCoreApplication app(argc, argv);
  const int calls = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 20000;

  static StillClock still;
  host::SetWfdClock(&still);
  FillGroup();

  engine::BinaryMessenger messenger;
  auto plugin = host::WifiDirectPlugin::Create(&messenger);
  const EncodableValue want = host::wfd::OwnerStatusReply();
  // The bare reply: the same map, ready made, answered by a plain handler.
  messenger.SetHandler(engine::BinaryMessenger::Side::kNative, kBare,
                       [&want](const engine::MethodCall&, std::unique_ptr<engine::MethodResult> result) {
                         result->Success(want);
                       });

  Side project, baseline, scratch;
  for (int i = 0; i < kWarmUp; ++i) {
    CallOnce(messenger, host::kWifiDirectChannel, "wgo_status", want, scratch);
    CallOnce(messenger, kBare, "wgo_status", want, scratch);
  }
  for (int i = 0; i < calls; ++i) {
    if (i % 2 == 0) {
      CallOnce(messenger, host::kWifiDirectChannel, "wgo_status", want, project);
      CallOnce(messenger, kBare, "wgo_status", want, baseline);
    } else {
      CallOnce(messenger, kBare, "wgo_status", want, baseline);
      CallOnce(messenger, host::kWifiDirectChannel, "wgo_status", want, project);
    }
  }
  plugin.reset();
  host::SetWfdClock(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  std::printf("CPU: %s, %ld cores; %d calls per side, alternating\n", bench::CpuModel().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), calls);
  if (project.wrong || baseline.wrong || scratch.wrong) {
    std::printf("FAILED its check: %d wgo_status and %d bare replies differ from the expected map\n",
                project.wrong + scratch.wrong, baseline.wrong);
    return 1;
  }
  std::printf("%-36s %11s %11s %14s\n", "path (8 clients)", "median", "p99", "CPU per call");
  std::printf("%-36s %8.4f ms %8.4f ms %11.2f us\n", "wgo_status through the plugin", project.ms.Median(),
              project.ms.P99(), project.cpuUs / calls);
  std::printf("%-36s %8.4f ms %8.4f ms %11.2f us\n", "bare channel reply, same map", baseline.ms.Median(),
              baseline.ms.P99(), baseline.cpuUs / calls);
  std::printf("ratio (plugin / bare): median %.2fx, p99 %.2fx, CPU %.2fx\n", project.ms.Median() / baseline.ms.Median(),
              project.ms.P99() / baseline.ms.P99(), project.cpuUs / baseline.cpuUs);
  return 0;
}
