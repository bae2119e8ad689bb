// SUBMIT requests to the virtual HID driver: any bytes. Nothing may crash or
// read past the input; an accepted batch yields only reports of the three
// descriptor lengths, and a release afterwards leaves nothing held.
#include <cstddef>
#include <cstdint>

#include "drivers/hid/hid_reports.h"

namespace {

struct CheckedSink : qelhid::ReportSink {
  void Submit(const uint8_t* report, size_t length) override {
    const bool ok = (report[0] == 1 && length == 102) || (report[0] == 2 && length == 12) ||
                    (report[0] == 3 && length == 9);
    if (!ok) __builtin_trap();
    if (report[0] == 1 && report[101] > 10) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qelhid::InputState state{};
  CheckedSink sink;
  uint32_t count = 0;
  if (!NT_SUCCESS(qelhid::CheckSubmit(data, size, &count))) return 0;
  if (count == 0 || count > 32 || size < 8 + size_t(count) * 90) __builtin_trap();
  (void)qelhid::HasKeyboardRecord(data, count);
  for (uint32_t i = 0; i < count; ++i) qelhid::ApplyRecord(qelhid::RecordAt(data, i), &state, sink);
  if (data[size - 1] & 1) {
    qelhid::ReleaseAll(&state, sink);
    if (qelhid::AnyHeld(state)) __builtin_trap();
  }
  return 0;
}
