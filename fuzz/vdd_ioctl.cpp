// Control requests to the display driver's dispatcher: any code, any input
// bytes, any output length. Nothing may crash, read past the input or write
// past the output, and a failure never reports bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/display/control/dispatcher.h"
#include "drivers/display/driver_state.h"
#include "drivers/display/control/edid_store.h"
#include "drivers/display/control/mode_store.h"

namespace {

using namespace platform::vdd;

struct Buffers : qelvdd::RequestBuffers {
  std::vector<uint8_t> in, out;
  NTSTATUS RetrieveInput(size_t minimum, void** buffer, size_t* length) override {
    if (in.size() < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = in.data();
    *length = in.size();
    return STATUS_SUCCESS;
  }
  NTSTATUS RetrieveOutput(size_t minimum, void** buffer, size_t* length) override {
    if (out.size() < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = out.data();
    *length = out.size();
    return STATUS_SUCCESS;
  }
};

// The stores behind the requests, as the driver uses them; the rest answers fixed values.
struct Handlers : qelvdd::ControlHandlers {
  qelvdd::ModeStore modes;
  qelvdd::EdidStore edid;
  NTSTATUS Plug() override { return STATUS_SUCCESS; }
  NTSTATUS Unplug() override { return STATUS_SUCCESS; }
  NTSTATUS SetModes(const VddModeListRequest& r) override { return modes.SetList(r); }
  void GetState(VddStateReply* r) override {
    uint32_t native = 0;
    auto list = modes.List(&native);
    if (list.size() > kMaxModes || native >= list.size()) __builtin_trap();
    r->version = kCapabilityLevel;
    r->nativeIdx = native;
    r->modeCount = uint32_t(list.size());
    for (size_t i = 0; i < list.size(); ++i) r->modes[i] = list[i];
  }
  NTSTATUS SetEdid(const VddEdidRequest& r) override { return edid.Set(r.size, r.edid); }
  NTSTATUS SetCatalog(const VddCatalogRequest& r) override { return modes.SetCatalog(r); }
  NTSTATUS SetRenderAdapter(const VddRenderAdapterRequest&) override { return STATUS_NOT_FOUND; }
  void GetInfo(VddInfoReply* r) override { r->catalog = modes.CatalogSize(); }
  NTSTATUS SetLease(const VddLeaseRequest&) override { return STATUS_SUCCESS; }
  NTSTATUS StartCapture() override { return STATUS_SUCCESS; }
  NTSTATUS StopCapture() override { return STATUS_SUCCESS; }
  void GetCapture(VddCaptureInfo*) override {}
  bool CaptureOn() const override { return false; }
  void GetCursor(VddCursorInfo*) override {}
  NTSTATUS GetCursorShape(VddCursorShape*) override { return STATUS_NOT_FOUND; }
};

const uint32_t kCodes[] = {kIoctlPlug,         kIoctlUnplug,          kIoctlSetModes,     kIoctlGetState,
                           kIoctlSetEdid,      kIoctlSetCatalog,      kIoctlSetColor,     kIoctlSetRenderAdapter,
                           kIoctlGetInfo,      kIoctlSetDisplayLease, kIoctlStartCapture, kIoctlStopCapture,
                           kIoctlGetCapture,   kIoctlGetCursor,       kIoctlGetCursorShape, kIoctlGetDesktop};

}  // namespace

// Input: u8 code selector (values past the table: the next four bytes are a raw code),
// u32 output length (kept under 70000), then the input bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Handlers handlers;
  if (size < 5) return 0;
  uint32_t code;
  size_t pos = 1;
  if (data[0] < sizeof kCodes / sizeof kCodes[0]) {
    code = kCodes[data[0]];
  } else {
    if (size < 9) return 0;
    std::memcpy(&code, data + 1, 4);
    pos = 5;
  }
  uint32_t outLen;
  std::memcpy(&outLen, data + pos, 4);
  pos += 4;
  outLen %= 70000;
  Buffers b;
  b.in.assign(data + pos, data + size);
  b.out.assign(outLen, 0);
  auto r = qelvdd::VddDispatchIoctl(b, b.out.size(), b.in.size(), code, handlers);
  if (!NT_SUCCESS(r.status) && r.bytes != 0) __builtin_trap();
  if (r.bytes > b.out.size()) __builtin_trap();
  return 0;
}
