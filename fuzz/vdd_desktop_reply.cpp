// The display driver's GET_DESKTOP reply from any bytes: a name that reads is never longer than
// the reply's name field and comes only from a reply of the whole size.
#include "app/services/display/vdd_control.h"
#include "fuzz/fuzz_support.h"
#include "platform/devices/vdd_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString name = app::VddControl::desktopOfReply(data, size);
  if (name.isEmpty()) return 0;
  FUZZ_CHECK(size >= sizeof(platform::vdd::VddDesktopReply));
  FUZZ_CHECK(name.toUtf8().size() <= qsizetype(sizeof(platform::vdd::VddDesktopReply::name)));
  return 0;
}
