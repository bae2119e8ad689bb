/*
 * Gives the commands their shared base: finding and opening the driver's control device, sending
 * requests to it, and parsing and printing values. A command first calls OpenControlDevice, which
 * looks up the interface path and opens it, and then passes the handle to Ioctl. Failures leave
 * their code in one process-wide variable, which the command reads through LastError for its
 * message. Text fields in driver replies are UTF-16 and go through Utf16Field before printing.
 */
#include "tools/panelctl/panelctl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace panelctl {

namespace {
// Written on failure only, so a success does not reset it. It is a plain int without locking,
// which suits use from one thread.
int g_lastError = 0;

// Expects a valid code point, which Utf16Field ensures by replacing stray surrogates. The lead
// byte tells the length and each further byte carries six bits: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

int LastError() { return g_lastError; }
void SetLastError(int error) { g_lastError = error; }

// Takes the first interface when there are several, and leaves *path untouched when there is none.
bool FindControlInterface(std::string* path) {
  const std::vector<std::string> list = platform::ListDeviceInterfaces(platform::vdd::kInterfaceGuid);
  // An empty list is what the configuration manager reports as a one-character (terminator only) list.
  if (list.empty()) {
    std::fprintf(stderr, "CM_Get_Device_Interface_List_Size loi (cr=0x%x, len=%lu). Driver da cai chua?\n", 0u, 1ul);
    return false;
  }
  *path = list.front();
  return true;
}

// Returns null after printing the reason, so callers just exit. LastError is set only when opening
// fails, not when no interface is found.
std::unique_ptr<platform::DeviceHandle> OpenControlDevice() {
  std::string path;
  if (!FindControlInterface(&path)) return nullptr;
  std::printf("Device path: %s\n", path.c_str());
  int error = 0;
  auto dev = platform::OpenDevice(path, &error);
  if (!dev) {
    SetLastError(error);
    std::fprintf(stderr, "CreateFile loi: %lu (5=Access Denied -> kiem tra SDDL INF)\n",
                 static_cast<unsigned long>(error));
  }
  return dev;
}

bool Ioctl(platform::DeviceHandle& dev, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap) {
  uint32_t returned = 0;
  int error = 0;
  if (platform::DeviceIoControl(dev, code, in, inLen, out, outCap, &returned, &error)) return true;
  SetLastError(error);
  return false;
}

// All three numbers must be present and nonzero, or *mode stays unchanged: "1920x1080@60" gives
// {1920, 1080, 60}, while "1920x1080" is refused.
bool ParseMode(const char* text, VddMode* mode) {
  unsigned w = 0, h = 0, r = 0;
  if (std::sscanf(text, "%ux%u@%u", &w, &h, &r) != 3 || w == 0 || h == 0 || r == 0) return false;
  *mode = VddMode{w, h, r};
  return true;
}

void PrintCaptureInfo(const VddCaptureInfo& c) {
  const char* state = c.state == 0 ? "off" : c.state == 1 ? "waiting" : c.state == 2 ? "ready" : "?";
  std::printf(
      "GET_CAPTURE: state=%s gen=%u %ux%u format=%u gpu=%x:%08x frames=%llu droppedBusy=%u lastError=0x%08x\n", state,
      c.gen, c.width, c.height, c.format, static_cast<uint32_t>(c.gpuHigh), c.gpuLow,
      static_cast<unsigned long long>(c.frames), c.droppedBusy, c.lastError);
  if (c.name[0] != 0) std::printf("  name=%s\n", Utf16Field(c.name, std::size(c.name)).c_str());
}

void PrintUsage() {
  static const char* const kLines[] = {
      "panelctl \u2014 QEL Virtual Display control",
      "  panelctl plug",
      "  panelctl unplug",
      "  panelctl get-state",
      "  panelctl set-modes 1920x1080@60 1280x720@60 ...",
      "  panelctl set-edid <file.bin> | default",
      "  panelctl set-catalog 2400x1080@120 ... (ap o lan cam ke; khong tham so = xoa)",
      "  panelctl set-color sdr8 | hdr10        (ap o lan cam ke)",
      "  panelctl set-render auto | <luidHigh>:<luidLow>",
      "  panelctl info",
      "  panelctl adapters",
      "  panelctl capture-start | capture-stop | capture-info   (caps 5)",
      "  panelctl capture-test [giay]           (caps 5: mo texture theo ten nhu app, dem khung; mac dinh 5 s)",
      "  panelctl cursor-info [giay]            (caps 6: con tro tu driver; co [giay] = theo doi doi thay)",
      "  panelctl selftest                      (IOCTL hop le + sai; ket thuc o trang thai da rut)",
  };
  for (const char* line : kLines) std::printf("%s\n", line);
}

std::string Utf16Field(const char16_t* field, size_t n) {
  std::string out;
  // Stops at the first zero unit or after n units, so a field filled to its end needs no
  // terminator.
  for (size_t i = 0; i < n && field[i] != 0; ++i) {
    uint32_t cp = field[i];
    // A high surrogate is joined with the next unit only if that lies within the field and is a
    // low one. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && field[i + 1] >= 0xDC00 && field[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (field[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner becomes the replacement character, since UTF-8 cannot
      // encode it.
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// The clock is steady, so differences are unaffected by changes to the system time; the value
// itself is not a date.
uint64_t TickMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Text without a leading number gives 0, and trailing characters are ignored; callers apply their
// own limits.
long SecondsArg(const char* text) { return std::strtol(text, nullptr, 10); }

}  // namespace panelctl
