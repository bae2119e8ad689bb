#pragma once
// The application layer's door to the virtual display driver. Every operation
// looks the control device up, opens it, sends one request and closes it
// again; nothing is kept between calls, so a driver that was installed,
// disabled or restarted meanwhile is picked up as it is now. The calls come
// from the window's thread: the open and the request wait at most
// kWaitBoundMs for the driver host, and after a host let that pass, requests
// fail at once for kHungQuietMs instead of waiting on it again.
#include "app/services/display/vdd_mode.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace platform {
class DeviceHandle;
}

namespace app {

// Every failure of VddControl. what() is the message.
class VddException : public std::runtime_error {
 public:
  explicit VddException(const QString& message, int error = 0);
  const QString& message() const { return message_; }
  // The Win32 error of a failed control request; 0 for other failures.
  int error() const { return error_; }
  // "VddException: <message>"
  QString text() const { return QStringLiteral("VddException: ") + message_; }

 private:
  QString message_;
  int error_ = 0;
};

struct VddState {
  bool plugged = false;
  uint32_t caps = 0;  // the driver's capability level
};

class VddControl {
 public:
  static constexpr uint32_t kWaitBoundMs = 1000;
  static constexpr int64_t kHungQuietMs = 5000;

  VddState getState() const;
  // 1..64 modes; a negative native index is sent as 0.
  void setModes(const ModeSet& set) const;
  void plug() const;
  void unplug() const;
  // 0..512 modes.
  void setCatalog(const QList<VddMode>& modes) const;
  // 0 (the driver's built-in EDID), 128 or 256 bytes.
  void setEdid(const QByteArray& edid = {}) const;
  // Sent as given: 0 ends the lease, the driver takes 3000..120000.
  void setLease(uint32_t milliseconds) const;
  // The desktop the driver's monitor joins, named as platform::display::DesktopIdentity names
  // it; a driver that does not know the request raises as any failed request.
  QString getDesktop() const;
  // The name in a GET_DESKTOP reply of `size` bytes; empty when the reply is short, of another
  // version or its name is not UTF-8.
  static QString desktopOfReply(const void* reply, size_t size);

  // Whether requests fail at once now, the host having let a wait pass.
  bool quiet() const;
  // The host answered another control: requests try again at once.
  void answered() const { quietUntilMs_ = 0; }

  // True when the control device is present; never throws.
  bool isAvailable() const;
  // The first present control device interface; none when there is none.
  std::optional<QString> findDevicePath() const;

 private:
  // Raises at once while the host is left alone after it did not answer.
  void _checkQuiet() const;
  // The host did not answer in time: raises, and leaves it alone for a while.
  [[noreturn]] void _hung() const;
  std::unique_ptr<platform::DeviceHandle> _open() const;
  // Until when (steady clock, ms) requests fail without trying; 0: they try.
  mutable int64_t quietUntilMs_ = 0;
  // One request on a handle opened around it.
  void _ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen) const;
};

}  // namespace app
