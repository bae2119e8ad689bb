// A window owner's answer to a query, from any line another process sends: what parses formats
// back to the very same line, and a state formatted reads back as it was.
#include "fuzz/fuzz_support.h"
#include "platform/desktop/windows/window_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  platform::WindowStateLine state;
  state.state = {in.ConsumeBool(), in.ConsumeBool(), in.ConsumeBool(), in.ConsumeBool()};
  state.windowClass = in.ConsumeRandomLengthString(64);
  state.title = in.ConsumeRandomLengthString(64);
  const auto back = platform::ParseWindowStateLine(platform::FormatWindowStateLine(state));
  FUZZ_CHECK(back && back->windowClass == state.windowClass && back->title == state.title);
  FUZZ_CHECK(back->state.exists == state.state.exists && back->state.visible == state.state.visible &&
             back->state.minimized == state.state.minimized && back->state.foreground == state.state.foreground);

  const std::string line = in.ConsumeRemainingBytesAsString();
  if (const auto parsed = platform::ParseWindowStateLine(line)) {
    FUZZ_CHECK(platform::FormatWindowStateLine(*parsed) == line);
  }
  return 0;
}
