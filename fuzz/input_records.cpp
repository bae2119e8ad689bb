// The device's input records from any bytes: parsing never reads past the text, a record that
// parses has five fields or more and a pressure of at most 4096, and mapping and the HID
// buffers stay in range whatever the numbers.
#include "fuzz/fuzz_support.h"
#include "host/input/input_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const host::TargetRect target{-1920, 0, 3840, 1080};
  host::ForEachRecordText(text, [&](std::string_view piece) {
    std::string why;
    const auto r = host::ParseRecord(piece, &why);
    if (!r) return;
    FUZZ_CHECK(r->fields >= 5 && r->fields <= 10);
    FUZZ_CHECK(r->pressure4096 <= 4096);
    FUZZ_CHECK(r->hasPressure == (r->fields == 10));
    const auto at = host::MapToDesktop(target, r->x, r->y);
    FUZZ_CHECK(at && at->x >= -1920 && at->x <= 1919 && at->y >= 0 && at->y <= 1079);
    FUZZ_CHECK(host::ScaleToHid(r->x) <= 32767);
    host::PenReport pen{true, true, (r->buttons & 1) != 0, r->kind == 'e', r->x, r->y, r->pressure4096, r->tiltX, r->tiltY};
    const auto b = host::EncodePenRecord(pen);
    FUZZ_CHECK((b[84] | b[85] << 8) <= 4096);
    host::TouchFrame frame;
    frame.contacts[0] = {static_cast<uint8_t>(r->id), r->x, r->y, true, false};
    frame.count = 1;
    FUZZ_CHECK(host::EncodeTouchRecord(frame)[16] < 0x80);
  });
  return 0;
}
