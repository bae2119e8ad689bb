// qel_ble_status_bench [calls]: the Bluetooth LE plugin's "status" while its request book is
// full (its cap of writers, of which its cap without a device id), called by the application
// side through the channel and answered on a later turn of the loop, beside a bare channel
// whose handler replies the same map built from plain strings. Calls alternate between the
// sides (the order swapped every call); the table gives median and 99th percentile, for
// requests of a tablet's usual size and for requests at the book's size cap. The check
// compares both replies with the map expected.
#include <QCoreApplication>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "engine/method_channel.h"
#include "host/links/ble/ble_plugin.h"

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 200;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "qel_ble_status_bench: %s\n", what);
  std::exit(1);
}

// A tablet's request of about the size it writes, padded to size when asked.
std::string Request(int i, size_t size) {
  std::string r = "{\"id\":\"" + std::string(64, static_cast<char>('a' + i % 26)) + "\",\"name\":\"Tab " +
                  std::to_string(i) + "\",\"pk\":\"" + std::string(43, 'A') +
                  "=\",\"wdName\":\"DIRECT-xy-Tab\",\"pair\":true,\"req\":\"" + std::to_string(i) +
                  "\",\"auth\":\"\",\"nonce\":\"\",\"caps\":[\"wgo\"],\"joined\":false,\"joinFail\":\"\",\"clientIp\":\"\"";
  if (r.size() + 12 < size) r += ",\"pad\":\"" + std::string(size - r.size() - 10, 'p') + "\"";
  return r + "}";
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  bench::Series project;
  bench::Series baseline;
  double projectCpu = 0;
  double baselineCpu = 0;
  bool same = false;
};

Result Run(int calls, size_t requestSize) {
  engine::BinaryMessenger messenger;
  auto state = std::make_shared<host::BleServiceState>(host::SteadyBleClock(), [](std::string_view) {});
  host::BlePlugin plugin(&messenger, state);

  // The book full: the writers without an id first, then devices up to the cap.
  std::vector<std::string> values;
  {
    std::lock_guard lock(state->mu);
    state->advertising = true;
    state->phase = "advertise status=2";
    for (size_t i = 0; i < host::ClientRequestBook::kMaxDevices; ++i) {
      const std::string v = Request(static_cast<int>(i), requestSize);
      const std::string id = i < host::ClientRequestBook::kMaxUnknown ? std::string() : "BluetoothLE#dev" + std::to_string(i);
      if (state->clientRequests.Store(id, v, state->clock->NowMs()) != host::ClientRequestBook::Verdict::Stored) Fail("the book refused a request");
      state->lastClientRequest = v;
    }
    if (state->clientRequests.Size() != host::ClientRequestBook::kMaxDevices) Fail("the book is not full");
    values = state->clientRequests.Values(state->clock->NowMs());
  }
  const std::string last = values.empty() ? std::string() : state->lastClientRequest;

  // The bare side: the same map from plain strings, answered on its own channel.
  engine::MethodChannel bare(&messenger, "bench/ble_bare");
  bare.SetMethodCallHandler([&](const engine::MethodCall&, std::unique_ptr<engine::MethodResult> result) {
    EncodableMap m;
    EncodableList reqs;
    for (const auto& v : values) reqs.emplace_back(v);
    m.emplace(EncodableValue("advertising"), EncodableValue(true));
    m.emplace(EncodableValue("phase"), EncodableValue(std::string("advertise status=2")));
    m.emplace(EncodableValue("clientReq"), EncodableValue(last));
    m.emplace(EncodableValue("clientReqs"), EncodableValue(std::move(reqs)));
    m.emplace(EncodableValue("error"), EncodableValue(std::string()));
    m.emplace(EncodableValue("radioBounces"), EncodableValue(int32_t{0}));
    m.emplace(EncodableValue("radioDenied"), EncodableValue(false));
    result->Success(EncodableValue(std::move(m)));
  });

  EncodableValue lastProject, lastBaseline;
  auto call = [&](const char* channel, EncodableValue* out) {
    bool done = false;
    const auto t0 = Clock::now();
    messenger.Invoke(engine::BinaryMessenger::Side::kApp, channel, engine::MethodCall{"status", {}},
                     [&](engine::MethodReply r) {
                       *out = std::move(r.value);
                       done = true;
                     });
    while (!done) QCoreApplication::processEvents();
    return bench::Ms(t0, Clock::now());
  };

  Result res;
  for (int i = 0; i < kWarmUp; ++i) {
    call(host::BlePlugin::kChannel, &lastProject);
    call("bench/ble_bare", &lastBaseline);
  }
  for (int i = 0; i < calls; ++i) {
    const bool projectFirst = i % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool project = (side == 0) == projectFirst;
      const double c0 = CpuSeconds();
      const double ms = project ? call(host::BlePlugin::kChannel, &lastProject) : call("bench/ble_bare", &lastBaseline);
      (project ? res.projectCpu : res.baselineCpu) += CpuSeconds() - c0;
      (project ? res.project : res.baseline).v.push_back(ms);
    }
  }
  res.same = lastProject == lastBaseline && engine::AsMap(lastProject) &&
             engine::GetList(*engine::AsMap(lastProject), "clientReqs")->size() == host::ClientRequestBook::kMaxDevices;
  messenger.Shutdown();
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("BLE status, book full (%zu requests), %d calls a side after %d warm-up; %ld CPUs, %s; load %.1f\n",
              host::ClientRequestBook::kMaxDevices, calls, kWarmUp, sysconf(_SC_NPROCESSORS_ONLN), bench::CpuModel().c_str(),
              load[0]);
  std::printf("%-44s %10s %10s %10s\n", "path (us per call)", "median", "p99", "cpu/call");
  bool ok = true;
  for (const size_t size : {size_t{360}, host::ClientRequestBook::kMaxBytes}) {
    const Result r = Run(calls, size);
    const std::string label = std::to_string(size) + " B requests";
    std::printf("%-44s %10.1f %10.1f %10.1f\n", ("status, plugin (" + label + ")").c_str(), r.project.Median() * 1000,
                r.project.P99() * 1000, r.projectCpu / calls * 1e6);
    std::printf("%-44s %10.1f %10.1f %10.1f\n", ("bare channel reply (" + label + ")").c_str(), r.baseline.Median() * 1000,
                r.baseline.P99() * 1000, r.baselineCpu / calls * 1e6);
    const double ratio = r.project.Median() / r.baseline.Median();
    const bool aim = ratio <= 1.5 && r.project.P99() < 1.0;
    std::printf("check: replies %s; plugin/bare %.2fx median, p99 %.3f ms (aim <= 1.5x, < 1 ms: %s)\n",
                r.same ? "equal" : "DIFFER", ratio, r.project.P99(), aim ? "met" : "missed");
    ok = ok && r.same;
  }
  return ok ? 0 : 1;
}
