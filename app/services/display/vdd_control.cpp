/*
 * Sends requests to the virtual display driver, each passing through _ioctl, which opens the
 * device with _open and closes it when done. The methods that send data check its size where there
 * is a limit and fill a request structure, and failures reach the caller as VddException. The only
 * state is quietUntilMs_: a timeout in the open or the request sets it through _hung, and until it
 * expires or answered() clears it, _open refuses before touching the device.
 */
#include "app/services/display/vdd_control.h"

#include "platform/devices/device_io.h"
#include "platform/devices/vdd_interface.h"

#include <QStringDecoder>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace app {

namespace vdd = platform::vdd;

namespace {

QString Hex(uint32_t value) { return QString::number(value, 16); }

constexpr const char* kHungText = "Driver man ao khong tra loi (treo?) — tam khong goi";

// Steady, so that setting the system clock cannot stretch or cut the quiet period.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

vdd::VddMode Wire(const VddMode& m) { return {m.width, m.height, m.refreshHz}; }

}  // namespace

VddException::VddException(const QString& message, int error)
    : std::runtime_error(message.toStdString()), message_(message), error_(error) {}

std::optional<QString> VddControl::findDevicePath() const {
  const std::vector<std::string> paths = platform::ListDeviceInterfaces(vdd::kInterfaceGuid);
  if (paths.empty() || paths.front().empty()) return std::nullopt;
  return QString::fromStdString(paths.front());
}

// Only looks the interface up and opens nothing, so the quiet period does not affect it; a lookup
// that throws counts as absent.
bool VddControl::isAvailable() const {
  try {
    return findDevicePath().has_value();
  } catch (...) {
    return false;
  }
}

// A timeout at 10000 ms blocks requests up to 14999; the first one at 15000 or later clears the
// mark and goes through.
void VddControl::_checkQuiet() const {
  if (quietUntilMs_ == 0) return;
  if (SteadyMs() < quietUntilMs_) throw VddException(QString::fromUtf8(kHungText));
  quietUntilMs_ = 0;
}

bool VddControl::quiet() const { return quietUntilMs_ != 0 && SteadyMs() < quietUntilMs_; }

void VddControl::_hung() const {
  quietUntilMs_ = SteadyMs() + kHungQuietMs;
  throw VddException(QString::fromUtf8(kHungText));
}

std::unique_ptr<platform::DeviceHandle> VddControl::_open() const {
  _checkQuiet();
  const std::optional<QString> path = findDevicePath();
  if (!path) throw VddException(QStringLiteral("Khong tim thay device interface QEL. Driver da cai + bat chua?"));
  int error = 0;
  std::unique_ptr<platform::DeviceHandle> handle = platform::OpenDevice(path->toStdString(), &error, 0, kWaitBoundMs);
  // Tested before the general failure, because only a timeout starts the quiet period.
  if (!handle && error == platform::ERROR_SEM_TIMEOUT) _hung();
  if (!handle) throw VddException(QStringLiteral("CreateFile loi (handle invalid) — kiem tra SDDL/quyen"));
  return handle;
}

void VddControl::_ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen) const {
  std::unique_ptr<platform::DeviceHandle> handle = _open();  // closed on every way out
  uint32_t returned = 0;
  int error = 0;
  if (platform::DeviceIoControl(*handle, code, in, inLen, out, outLen, &returned, &error)) return;
  if (error == platform::ERROR_SEM_TIMEOUT) _hung();
  // The one exception here that carries a Win32 error, which plugFailure() can later show to the
  // user.
  throw VddException(QStringLiteral("DeviceIoControl that bai (code=0x") + Hex(code) + QStringLiteral(")"), error);
}

VddState VddControl::getState() const {
  vdd::VddStateReply reply{};
  _ioctl(vdd::kIoctlGetState, nullptr, 0, &reply, sizeof reply);
  // The capability level travels in the version field of the reply.
  return VddState{reply.plugged != 0, reply.version};
}

void VddControl::setModes(const ModeSet& set) const {
  if (set.modes.isEmpty()) throw VddException(QStringLiteral("setModes: danh sach mode rong"));
  // Checked before the copy loop, which relies on the count fitting req.modes.
  if (set.modes.size() > qsizetype(vdd::kMaxModes)) throw VddException(QStringLiteral("setModes: qua 64 mode"));
  vdd::VddModeListRequest req{};
  req.version = 1;
  req.modeCount = uint32_t(set.modes.size());
  req.nativeIdx = uint32_t(std::max(set.nativeIndex, 0));
  for (qsizetype i = 0; i < set.modes.size(); ++i) req.modes[i] = Wire(set.modes[i]);
  _ioctl(vdd::kIoctlSetModes, &req, sizeof req, nullptr, 0);
}

void VddControl::plug() const { _ioctl(vdd::kIoctlPlug, nullptr, 0, nullptr, 0); }

void VddControl::unplug() const { _ioctl(vdd::kIoctlUnplug, nullptr, 0, nullptr, 0); }

void VddControl::setCatalog(const QList<VddMode>& modes) const {
  if (modes.size() > qsizetype(vdd::kMaxCatalogModes)) throw VddException(QStringLiteral("setCatalog: qua 512 mode"));
  auto req = std::make_unique<vdd::VddCatalogRequest>();  // value-initialised: zero-filled
  req->version = 1;
  req->modeCount = uint32_t(modes.size());
  for (qsizetype i = 0; i < modes.size(); ++i) req->modes[i] = Wire(modes[i]);
  _ioctl(vdd::kIoctlSetCatalog, req.get(), sizeof *req, nullptr, 0);
}

void VddControl::setEdid(const QByteArray& edid) const {
  const qsizetype size = edid.size();
  // Lets 0, 128 and 256 through: 384 fails the first test and 200 the second.
  if (size > 256 || size % 128 != 0)
    throw VddException(QStringLiteral("setEdid: kich thuoc EDID %1 byte khong hop le").arg(size));
  vdd::VddEdidRequest req{};
  req.version = 1;
  req.size = uint32_t(size);
  if (size > 0) std::memcpy(req.edid, edid.constData(), size_t(size));
  _ioctl(vdd::kIoctlSetEdid, &req, sizeof req, nullptr, 0);
}

void VddControl::setLease(uint32_t milliseconds) const {
  vdd::VddLeaseRequest req{1, milliseconds};
  _ioctl(vdd::kIoctlSetDisplayLease, &req, sizeof req, nullptr, 0);
}

QString VddControl::getDesktop() const {
  vdd::VddDesktopReply reply{};
  _ioctl(vdd::kIoctlGetDesktop, nullptr, 0, &reply, sizeof reply);
  const QString name = desktopOfReply(&reply, sizeof reply);
  // An unreadable reply becomes an exception, so servedDesktop() reports it as none, like a failed
  // request.
  if (name.isEmpty()) throw VddException(QStringLiteral("GET_DESKTOP: tra loi khong doc duoc"));
  return name;
}

QString VddControl::desktopOfReply(const void* reply, size_t size) {
  vdd::VddDesktopReply r{};
  if (size < sizeof r) return {};
  std::memcpy(&r, reply, sizeof r);
  // The length comes from the reply and is held to the size of the buffer before it is used to
  // read the name.
  if (r.version != 1 || r.length == 0 || r.length > sizeof r.name) return {};
  const QByteArray bytes(r.name, qsizetype(r.length));
  // A zero byte within the counted length rejects the name instead of cutting it short.
  if (bytes.contains('\0')) return {};
  // Stateless makes a sequence cut off at the end count as an error instead of being held for more
  // input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString name = utf8.decode(bytes);
  if (utf8.hasError()) return {};
  return name;
}

}  // namespace app
