// The display driver's cursor state from any bytes: the name of its section comes only from an
// event name of the driver's form, and a state is read only from bytes that hold one written to
// its end (magic and an even sequence), copied whole.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/devices/vdd_cursor_state.h"

using namespace platform::vdd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 128 bytes as the reply's event name.
  char16_t event[64] = {};
  std::memcpy(event, data, std::min(size, sizeof event));
  if (const auto name = CursorStateNameForEvent(event, 64)) {
    FUZZ_CHECK(name->size() == sizeof("Global\\QelVddCursorState_00000000") - 1);
    FUZZ_CHECK(name->rfind("Global\\QelVddCursorState_", 0) == 0);
  }
  // The rest as a mapped section.
  const size_t rest = size > sizeof event ? size - sizeof event : 0;
  std::vector<uint64_t> aligned((rest + 7) / 8 + 1);
  auto* bytes = reinterpret_cast<uint8_t*>(aligned.data());
  if (rest) std::memcpy(bytes, data + sizeof event, rest);
  auto reader = CursorStateReader::Over(bytes, rest);
  if (!reader) {
    FUZZ_CHECK(rest < sizeof(VddCursorState));
    return 0;
  }
  VddCursorState s;
  std::memcpy(&s, bytes, sizeof s);
  VddCursorInfo got{};
  if (reader->Read(&got)) {
    FUZZ_CHECK(s.magic == kCursorStateMagic && (s.sequence & 1) == 0);
    FUZZ_CHECK(std::memcmp(&got, &s.info, sizeof got) == 0);
  }
  return 0;
}
