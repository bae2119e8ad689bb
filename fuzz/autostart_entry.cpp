// Autostart entries (desktop entry files in the user's config folder, which anyone with the
// user's rights may have written): any text reads without harm, and the entry written for any
// command reads back as that command.
#include "fuzz/fuzz_support.h"
#include "platform/desktop/autostart.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto exec = platform::AutostartExecOf(text)) FUZZ_CHECK(exec->size() <= text.size());

  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string exec = in.ConsumeRemainingBytesAsString();
  const auto back = platform::AutostartExecOf(platform::AutostartEntryText(name, exec));
  FUZZ_CHECK(back && *back == exec);
  return 0;
}
