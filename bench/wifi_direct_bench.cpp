// The Wi-Fi Direct plugin's client_status, polled every 150 ms during an upgrade, through the
// engine's channel, beside a bare handler on the same messenger replying a copy of the same
// map. Both replies are checked; per call median and 99th percentile go to stderr.
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_figures.h"
#include "bench/pair_runner.h"
#include "engine/method_channel.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "platform/net/network_information.h"

namespace {

using engine::EncodableValue;
using engine::MethodReply;

constexpr int kCalls = 2000;
constexpr const char* kBareChannel = "bench/bare_status";

// One instance holds the state shared by set-up, both timed sides and the check, since the
// callbacks registered below take no arguments.
struct Rig {
  std::filesystem::path root;
  engine::BinaryMessenger messenger;
  std::unique_ptr<host::WifiDirectPlugin> plugin;
  std::unique_ptr<engine::MethodChannel> bare;
  EncodableValue expected;
  EncodableValue lastProject, lastBaseline;
  bench::Series project, baseline;
};

Rig& TheRig() {
  // Allocated once and not deleted, so the object still exists when the exit handler registered in
  // SetUp reads its root path.
  static Rig* rig = new Rig();
  return *rig;
}

EncodableValue CallOnce(Rig& rig, const char* channel, const char* method) {
  // The reply callback writes to this local by reference, which is valid because the function does
  // not return before the reply is in. There is no timeout: a call that gets no reply keeps the
  // loop pumping events forever.
  std::optional<MethodReply> reply;
  rig.messenger.Invoke(engine::BinaryMessenger::Side::kApp, channel, engine::MethodCall{method, {}},
                       [&](MethodReply r) { reply = std::move(r); });
  while (!reply) QCoreApplication::processEvents();
  // An error reply turns into a default value, so it surfaces in the check's comparisons and not
  // here.
  return reply->ok() ? reply->value : EncodableValue();
}

void SetUp() {
  Rig& rig = TheRig();
  // The plugin pointer doubles as the "already set up" mark, so a repeated call changes nothing.
  if (rig.plugin) return;
  // mkdtemp replaces the X characters in place, hence a mutable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-wfd-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  rig.root = tmpl;
  ::setenv("QEL_SYSTEM_ROOT", (rig.root / "root").c_str(), 1);
  platform::SetInternetConnectionProfile(
      platform::ConnectionProfile{"Nhà", platform::NetworkConnectivityLevel::InternetAccess});
  {
    // A joined link, as during an upgrade.
    auto& s = host::State();
    // The lock ends with this block, before the plugin is created and first called.
    std::lock_guard lock(s.clientLock);
    s.client.connected = true;
    s.client.phase = "đã nối";
    s.client.localIp = "192.168.49.2";
    s.client.remoteIp = "192.168.49.1";
    s.client.peerId = "Wi-Fi Direct#aa:bb:cc:dd:ee:ff";
  }
  rig.plugin = host::WifiDirectPlugin::Create(&rig.messenger);
  // Taken once the joined state is in place. This reply is both what the bare handler copies and
  // what the check compares against.
  rig.expected = CallOnce(rig, host::kWifiDirectChannel, "client_status");
  rig.bare = std::make_unique<engine::MethodChannel>(&rig.messenger, kBareChannel);
  rig.bare->SetMethodCallHandler([&rig](const engine::MethodCall&, std::unique_ptr<engine::MethodResult> result) {
    result->Success(EncodableValue(rig.expected));
  });
  // The error_code overload keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(TheRig().root, ec);
  });
}

void Calls(const char* channel, const char* method, bench::Series& series, EncodableValue& last) {
  Rig& rig = TheRig();
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // Each reply overwrites the one before, so the check sees the last of the 2000. Samples are
    // appended, so running a side twice leaves 4000 in its series.
    last = CallOnce(rig, channel, method);
    series.v.push_back(bench::Ms(t0, std::chrono::steady_clock::now()));
  }
}

const bench::Register reg([] {
  bench::Pair p;
  p.name = "wfd client_status";
  p.setUp = SetUp;
  p.project = [] {
    Rig& rig = TheRig();
    Calls(host::kWifiDirectChannel, "client_status", rig.project, rig.lastProject);
  };
  p.baseline = [] {
    Rig& rig = TheRig();
    Calls(kBareChannel, "client_status", rig.baseline, rig.lastBaseline);
  };
  p.check = [] {
    Rig& rig = TheRig();
    const auto* map = engine::AsMap(rig.expected);
    // Equality alone would also hold if both sides returned the same empty value, so the expected
    // map must first show the state planted in SetUp.
    const bool ok = map && engine::GetBool(*map, "connected").value_or(false) &&
                    engine::GetString(*map, "internetName").value_or("") == "Nhà" && rig.lastProject == rig.expected &&
                    rig.lastBaseline == rig.expected;
    std::fprintf(stderr,
                 "wfd client_status per call (%s): median %.4f ms, p99 %.4f ms; bare reply: median %.4f ms, p99 "
                 "%.4f ms\n",
                 bench::CpuModel().c_str(), rig.project.Median(), rig.project.P99(), rig.baseline.Median(),
                 rig.baseline.P99());
    return ok;
  };
  bench::pairs().push_back(std::move(p));
});

}  // namespace
