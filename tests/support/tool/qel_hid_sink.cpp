// qel-hid-sink: prints what the virtual HID device reported, as the system's input stack sees it:
// one line per change ("down 0 16000 9000", "pen down …", "keys 02 4,5"), from the sink of the
// system root in QEL_SYSTEM_ROOT (or the default root).
//
//   qel-hid-sink            prints every report in the sink and exits
//   qel-hid-sink --follow   goes on printing new reports until interrupted
//   qel-hid-sink --raw      prints each report's bytes in hex instead
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/wdf/vhf.h"
#include "tests/support/hid_sink_decoder.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool follow = false, raw = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--follow") {
      follow = true;
    } else if (a == "--raw") {
      raw = true;
    } else {
      std::fprintf(stderr, "usage: qel-hid-sink [--follow] [--raw]\n");
      return 2;
    }
  }
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  testing_support::HidConsumer consumer;
  size_t printed = 0;
  uint64_t next = 0;
  do {
    auto reports = platform::vhf::ReadSink(next);
    // A sink that started over (past its size limit) no longer holds the last report seen.
    if (reports.empty() && next > 0 && platform::vhf::ReadSink(next - 1).empty()) next = 0;
    for (const auto& r : reports) {
      next = r.sequence + 1;
      if (raw) {
        std::printf("%llu %s\n", static_cast<unsigned long long>(r.sequence), Hex(r.bytes).c_str());
        continue;
      }
      consumer.Apply(testing_support::DecodeHidReport(r.bytes));
    }
    const auto& events = consumer.Events();
    for (; printed < events.size(); ++printed) std::printf("%s\n", events[printed].c_str());
    std::fflush(stdout);
    if (follow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (follow && !gStop);
  return 0;
}
