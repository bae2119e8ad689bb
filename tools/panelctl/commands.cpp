// The single-request commands and the adapter listing.
#include <cstdio>
#include <cstring>

#include "platform/gpu/device.h"
#include "tools/panelctl/panelctl.h"

namespace panelctl {

namespace vdd = platform::vdd;

namespace {

// The cast matches the %lu in the messages. Call it right after the failed request, since a later
// failure replaces the code.
unsigned long Err() { return static_cast<unsigned long>(LastError()); }

// The catalog request is large; it stays out of the stack.
vdd::VddCatalogRequest g_catalog;

}  // namespace

// Both directions share one body because the requests differ only in their code and carry no data.
// Exit code 1 covers both a device that did not open, which OpenControlDevice has already
// reported, and a refused request.
int CmdPlug(bool plug) {
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  const char* name = plug ? "PLUG" : "UNPLUG";
  if (!Ioctl(*dev, plug ? vdd::kIoctlPlug : vdd::kIoctlUnplug, nullptr, 0, nullptr, 0)) {
    std::fprintf(stderr, "%s that bai: %lu\n", name, Err());
    return 1;
  }
  std::printf("%s OK\n", name);
  return 0;
}

int CmdGetState() {
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  vdd::VddStateReply st;
  std::memset(&st, 0, sizeof st);
  if (!Ioctl(*dev, vdd::kIoctlGetState, nullptr, 0, &st, sizeof st)) {
    std::fprintf(stderr, "GET_STATE that bai: %lu\n", Err());
    return 1;
  }
  std::printf("GET_STATE OK (version=%u, plugged=%u, nativeIdx=%u, modeCount=%u)\n", st.version, st.plugged,
              st.nativeIdx, st.modeCount);
  // The count comes from the driver, so the loop is also bounded by kMaxModes and cannot index
  // past that many entries.
  for (uint32_t i = 0; i < st.modeCount && i < vdd::kMaxModes; ++i)
    std::printf("  [%u] %ux%u@%u%s\n", i, st.modes[i].width, st.modes[i].height, st.modes[i].refresh,
                i == st.nativeIdx ? "  (native)" : "");
  return 0;
}

// All modes are parsed before the device is opened, so one malformed argument means that nothing
// is sent. Arguments beyond kMaxModes are not read.
int CmdSetModes(int argc, char** argv) {
  vdd::VddModeListRequest req;
  std::memset(&req, 0, sizeof req);
  req.version = 1;
  for (int i = 0; i < argc && req.modeCount < vdd::kMaxModes; ++i) {
    // The mode is parsed straight into the next free slot, and the count grows only after success,
    // so modeCount covers valid entries only.
    if (!ParseMode(argv[i], &req.modes[req.modeCount])) {
      std::fprintf(stderr, "Mode khong hop le: %s (can WxH@R)\n", argv[i]);
      return 1;
    }
    ++req.modeCount;
  }
  if (req.modeCount == 0) {
    std::fprintf(stderr, "set-modes can it nhat 1 mode\n");
    return 1;
  }
  // The first mode on the command line becomes the native one: "1920x1080@60 1280x720@60" makes
  // 1920x1080@60 native.
  req.nativeIdx = 0;
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  if (!Ioctl(*dev, vdd::kIoctlSetModes, &req, sizeof req, nullptr, 0)) {
    std::fprintf(stderr, "SET_MODES that bai: %lu (50=NOT_SUPPORTED neu chua M3)\n", Err());
    return 1;
  }
  std::printf("SET_MODES OK (%u modes, native=%u)\n", req.modeCount, req.nativeIdx);
  return 0;
}

int CmdSetCatalog(int argc, char** argv) {
  // The request has static storage, so it is cleared on every call to drop entries of an earlier
  // one.
  vdd::VddCatalogRequest& req = g_catalog;
  std::memset(&req, 0, sizeof req);
  req.version = 1;
  for (int i = 0; i < argc && req.modeCount < vdd::kMaxCatalogModes; ++i) {
    if (!ParseMode(argv[i], &req.modes[req.modeCount])) {
      std::fprintf(stderr, "Mode khong hop le: %s (can WxH@R)\n", argv[i]);
      return 1;
    }
    ++req.modeCount;
  }
  // Unlike set-modes, an empty list is accepted here: with no arguments modeCount stays 0, which
  // clears the catalog.
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  if (!Ioctl(*dev, vdd::kIoctlSetCatalog, &req, sizeof req, nullptr, 0)) {
    std::fprintf(stderr, "SET_CATALOG that bai: %lu (driver caps < 2?)\n", Err());
    return 1;
  }
  std::printf("SET_CATALOG OK (%u modes)\n", req.modeCount);
  return 0;
}

int CmdSetEdid(int argc, char** argv) {
  if (argc < 1) {
    std::fprintf(stderr, "set-edid can <file.bin>\n");
    return 2;
  }
  vdd::VddEdidRequest req;
  std::memset(&req, 0, sizeof req);
  req.version = 1;
  // For "default" no file is read and size stays 0, which asks the driver to return to its
  // original EDID.
  if (std::strcmp(argv[0], "default") != 0) {
    std::FILE* f = std::fopen(argv[0], "rb");
    if (!f) {
      std::fprintf(stderr, "Khong mo duoc file: %s\n", argv[0]);
      return 1;
    }
    // The read is capped by the request's buffer, and size records the bytes actually read. The
    // content is passed on without being checked here.
    req.size = static_cast<uint32_t>(std::fread(req.edid, 1, sizeof req.edid, f));
    std::fclose(f);
    // An empty or unreadable file would also give size 0 and so would reset the EDID by accident;
    // it is refused instead.
    if (req.size == 0) {
      std::fprintf(stderr, "File EDID rong (dung 'set-edid default' de tra EDID goc)\n");
      return 1;
    }
  }
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  if (!Ioctl(*dev, vdd::kIoctlSetEdid, &req, sizeof req, nullptr, 0)) {
    std::fprintf(stderr, "SET_EDID that bai: %lu\n", Err());
    return 1;
  }
  std::printf("SET_EDID OK (%u bytes)\n", req.size);
  return 0;
}

int CmdSetColor(int argc, char** argv) {
  const bool sdr = argc >= 1 && std::strcmp(argv[0], "sdr8") == 0;
  const bool hdr = argc >= 1 && std::strcmp(argv[0], "hdr10") == 0;
  // Exit code 2 marks wrong usage, as in main, while 1 is kept for a device or request that
  // failed.
  if (!sdr && !hdr) {
    std::fprintf(stderr, "set-color can sdr8 | hdr10\n");
    return 2;
  }
  // The second field is 1 for hdr10 and 0 for sdr8, matching how CmdInfo prints the colour. The
  // setting takes effect at the next plug.
  vdd::VddColorRequest req{1, hdr ? 1u : 0u};
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  if (!Ioctl(*dev, vdd::kIoctlSetColor, &req, sizeof req, nullptr, 0)) {
    std::fprintf(stderr, "SET_COLOR that bai: %lu (driver caps < 3?)\n", Err());
    return 1;
  }
  std::printf("SET_COLOR OK (%s, ap o lan cam ke)\n", argv[0]);
  return 0;
}

int CmdSetRender(int argc, char** argv) {
  if (argc < 1) {
    std::fprintf(stderr, "set-render can auto | <luidHigh>:<luidLow>\n");
    return 2;
  }
  vdd::VddRenderAdapterRequest req;
  std::memset(&req, 0, sizeof req);
  req.version = 1;
  // "auto" leaves both LUID halves zero from the memset.
  if (std::strcmp(argv[0], "auto") != 0) {
    unsigned high = 0, low = 0;
    // Both halves are hexadecimal, in the form the adapters command prints, so its output can be
    // pasted here: "0:0000c1a2" gives high 0 and low 0xc1a2. Fewer than two numbers is a usage
    // error.
    if (std::sscanf(argv[0], "%x:%x", &high, &low) != 2) {
      std::fprintf(stderr, "set-render can auto | <luidHigh hex>:<luidLow hex> (xem 'panelctl adapters')\n");
      return 2;
    }
    // The high half is signed in the request; the cast keeps its bits, so ffffffff becomes -1.
    req.luidHigh = static_cast<int32_t>(high);
    req.luidLow = low;
  }
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  if (!Ioctl(*dev, vdd::kIoctlSetRenderAdapter, &req, sizeof req, nullptr, 0)) {
    std::fprintf(stderr, "SET_RENDER_ADAPTER that bai: %lu (1168 = khong co GPU voi LUID do)\n", Err());
    return 1;
  }
  std::printf("SET_RENDER_ADAPTER OK (%s)\n", argv[0]);
  return 0;
}

int CmdInfo() {
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  vdd::VddInfoReply r;
  std::memset(&r, 0, sizeof r);
  if (!Ioctl(*dev, vdd::kIoctlGetInfo, nullptr, 0, &r, sizeof r)) {
    std::fprintf(stderr, "GET_INFO that bai: %lu (driver caps < 3?)\n", Err());
    return 1;
  }
  // Gives the word when its bit is set and an empty string otherwise, so the words can be printed
  // one after another. Each carries its own trailing space.
  auto word = [&](uint32_t bit, const char* text) { return (r.flags & bit) ? text : ""; };
  std::printf("GET_INFO OK caps=%u iddcx=0x%x flags=0x%x [%s%s%s%s%s%s]\n", r.caps, r.iddcx, r.flags,
              word(vdd::kInfoAdapterReady, "adapterReady "), word(vdd::kInfoModes2, "modes2 "),
              word(vdd::kInfoFp16, "fp16 "), word(vdd::kInfoPlugged, "plugged "),
              word(vdd::kInfoRenderOverride, "renderOverride "), word(vdd::kInfoCustomEdid, "customEdid "));
  // A colour value other than 1 prints as sdr8. The signed high halves are cast because %x expects
  // an unsigned value.
  std::printf("  color=%s renderSet=%x:%08x swapChainGpu=%x:%08x catalog=%u\n", r.color == 1 ? "hdr10" : "sdr8",
              static_cast<uint32_t>(r.renderSetHigh), r.renderSetLow, static_cast<uint32_t>(r.swapChainGpuHigh),
              r.swapChainGpuLow, r.catalog);
  std::printf("  plug=%u unplug=%u monitorCreated=%u monitorDestroyed=%u\n", r.plug, r.unplug, r.monitorCreated,
              r.monitorDestroyed);
  std::printf("  swapchain: assigned=%u setDeviceFailed=%u acquireFailed=%u\n", r.assigned, r.setDeviceFailed,
              r.acquireFailed);
  std::printf("  hotUpdate: ok=%u fallback=%u | ioctlFailed=%u\n", r.hotUpdateOk, r.fallback, r.ioctlFailed);
  std::printf("  d0Entry=%u d0Exit=%u adapterInitFinished=%u lastAdapterInit=0x%08x lastPlug=0x%08x\n", r.d0Entry,
              r.d0Exit, r.adapterInitFinished, r.lastAdapterInit, r.lastPlug);
  return 0;
}

// Works without the control device, so it can be used to look up a LUID even when the driver is
// not installed.
int CmdAdapters() {
  platform::gpu::AdapterDesc1 desc;
  // Index 0 upward until the list ends (DXGI_ERROR_NOT_FOUND).
  for (uint32_t i = 0; platform::Succeeded(platform::gpu::EnumAdapters1(i, &desc)); ++i) {
    // Splits the LUID into the high:low pair that set-render takes. The shift by 20 turns bytes
    // into MB: 8589934592 prints as 8192.
    std::printf("  %x:%08x  %s  (VRAM %llu MB%s)\n", static_cast<uint32_t>(desc.luid >> 32),
                static_cast<uint32_t>(desc.luid), desc.description.c_str(),
                static_cast<unsigned long long>(desc.dedicatedVideoMemory >> 20),
                (desc.flags & platform::gpu::kAdapterDescFlagSoftware) ? ", software" : "");
    desc = {};
  }
  return 0;
}

// Start and stop send the same request body and differ only in the code. Nothing here keeps
// capture alive after a start: the driver ends it unless capture-info is called at least every 5
// s.
int CmdCapture(bool start) {
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  vdd::VddCaptureRequest req{1, 0};
  const char* name = start ? "START_CAPTURE" : "STOP_CAPTURE";
  if (!Ioctl(*dev, start ? vdd::kIoctlStartCapture : vdd::kIoctlStopCapture, &req, sizeof req, nullptr, 0)) {
    std::fprintf(stderr, "%s that bai: %lu (driver caps < 5?)\n", name, Err());
    return 1;
  }
  std::printf("%s OK%s\n", name, start ? " (driver tu tat neu khong ai goi capture-info trong 5 s)" : "");
  return 0;
}

// Takes one reading and does not wait for a texture, so the state may still be "waiting" shortly
// after capture-start.
int CmdCaptureInfo() {
  auto dev = OpenControlDevice();
  if (!dev) return 1;
  VddCaptureInfo info;
  std::memset(&info, 0, sizeof info);
  if (!Ioctl(*dev, vdd::kIoctlGetCapture, nullptr, 0, &info, sizeof info)) {
    std::fprintf(stderr, "GET_CAPTURE that bai: %lu (driver caps < 5?)\n", Err());
    return 1;
  }
  PrintCaptureInfo(info);
  return 0;
}

}  // namespace panelctl
