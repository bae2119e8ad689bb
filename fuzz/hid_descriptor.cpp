// The system's HID report descriptor reader: any bytes. Nothing may crash or
// read past the input; what it accepts has sane report sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hid/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::hid::ParsedDescriptor parsed;
  std::string error;
  if (!platform::hid::ParseReportDescriptor(data, size, &parsed, &error)) return 0;
  for (const auto& [key, bits] : parsed.reportBits) {
    if (bits > 8192 * 8) __builtin_trap();
    if (parsed.usesReportIds != (key.second != 0)) __builtin_trap();
    (void)parsed.ReportBytes(key.first, key.second);
  }
  return 0;
}
