// qel_input_bench [records]: one "INPUT:" record from the controller's hand-off to the input
// injector (InputInjectorClient::inject, what the dispatcher calls) until its report is in
// the virtual HID device's sink: the injector plugin on its channel, the SUBMIT over the
// driver's control interface, the driver QelHidUm in a driver host and the VHF stand-in.
// The baseline submits the same pen record's 98-byte batch straight to the control
// interface. Both run record by record in turn; the table gives records per second and the
// median and 99th percentile latency. Nothing waits for the injector's 16 ms tick: a pen
// move is submitted while the record is handled.
#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/services/desktop/devices/input_injector_client.h"
#include "engine/engine.h"
#include "host/input/input_injector_plugin.h"
#include "platform/base/system_root.h"
#include "platform/devices/device_io.h"
#include "platform/devices/qel_devices.h"
#include "platform/setup/device_nodes.h"
#include "platform/wdf/driver_host.h"
#include "platform/wdf/vhf.h"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path BinDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

uintmax_t SinkSize() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::SystemPath("vhf") / "reports.bin", ec);
  return ec ? 0 : size;
}

// Waits (spinning the event loop) until the sink grew past `before`; false after 2 s.
bool WaitForReport(uintmax_t before) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    if (SinkSize() > before) return true;
    QCoreApplication::processEvents();
  }
  return false;
}

// The batch of one pen record in range with the tip down at (x, y), pressure 1024.
std::vector<uint8_t> PenBatch(uint16_t x, uint16_t y) {
  std::vector<uint8_t> b(98, 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
  put32(0, 1);
  put32(4, 1);
  put32(8, 2);
  put32(76, 0x11);
  put16(80, x);
  put16(82, y);
  put16(84, 1024);
  return b;
}

struct Stats {
  std::vector<double> us;
  double seconds = 0;
  double Percentile(double p) {
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())))];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  char rootTemplate[] = "/tmp/qel-input-bench-XXXXXX";
  if (!::mkdtemp(rootTemplate)) return 1;
  ::setenv("QEL_SYSTEM_ROOT", rootTemplate, 1);
  ::setenv("QEL_TOUCH_DEFER", "0", 1);
  QCoreApplication qt(argc, argv);

  // The driver on a device node of its own, in a driver host in this process.
  platform::setup::DeviceNode node;
  int error = 0;
  if (!platform::setup::CreateNode("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", &node, &error) ||
      !platform::setup::SetHardwareIds(node.instanceId, {"Root\\QelHid"}, &error) ||
      !platform::setup::RegisterNode(node.instanceId, &error)) {
    std::fprintf(stderr, "cannot make the device node (%d)\n", error);
    return 1;
  }
  platform::wdf::HostOptions options;
  options.compositor = false;
  platform::wdf::DriverHost host(options);
  const std::string library = (BinDir() / "libQelHidUm.so").string();
  std::string why;
  if (!host.LoadLibrary(library, &why) || !NT_SUCCESS(host.AddDevice(node.instanceId, library, ""))) {
    std::fprintf(stderr, "cannot start %s: %s\n", library.c_str(), why.c_str());
    return 1;
  }

  engine::Engine engine(engine::Project::FromDataFolder("/nonexistent"));
  host::InputInjectorPlugin::Register(engine.GetRegistrarForPlugin("InputInjectorPlugin"));
  app::InputInjectorClient client(engine.messenger());

  const auto list = platform::ListDeviceInterfaces(platform::kHidInterfaceGuid);
  auto raw = list.empty() ? nullptr : platform::OpenDevice(list.front(), &error);
  if (!raw) {
    std::fprintf(stderr, "no control interface\n");
    return 1;
  }

  // The pen hovers in range first, so every record below is one report.
  client.inject(QStringLiteral("p,1,h,100,100,0,0,0,0"));
  WaitForReport(0);

  Stats project, baseline;
  for (int i = 0; i < records; ++i) {
    const uint16_t x = static_cast<uint16_t>(1000 + i % 30000);
    for (int turn = 0; turn < 2; ++turn) {
      const bool runProject = (turn == 0) == (i % 2 == 0);
      if (i % 1000 == 0 && turn == 0) platform::vhf::ClearSink();
      const uintmax_t before = SinkSize();
      const auto start = Clock::now();
      if (runProject) {
        client.inject(QString::asprintf("p,1,m,%u,%u,256,0,0,0", unsigned(x) * 2u, 40000u));
      } else {
        const auto batch = PenBatch(x, 20000);
        uint32_t got = 0;
        platform::DeviceIoControl(*raw, platform::kIoctlHidSubmit, batch.data(), uint32_t(batch.size()), nullptr, 0,
                                  &got, &error);
      }
      if (!WaitForReport(before)) {
        std::fprintf(stderr, "no report for record %d\n", i);
        return 1;
      }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      Stats& s = runProject ? project : baseline;
      s.us.push_back(us);
      s.seconds += us / 1e6;
    }
  }

  std::printf("%-44s %12s %12s %12s\n", "one record to the HID sink", "records/s", "median us", "p99 us");
  std::printf("%-44s %12.0f %12.1f %12.1f\n", "INPUT: record via the injector", records / project.seconds,
              project.Percentile(0.5), project.Percentile(0.99));
  std::printf("%-44s %12.0f %12.1f %12.1f\n", "baseline: bare SUBMIT of the same batch", records / baseline.seconds,
              baseline.Percentile(0.5), baseline.Percentile(0.99));
  raw.reset();
  host.Unload();
  std::filesystem::remove_all(rootTemplate);
  return 0;
}
