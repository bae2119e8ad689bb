#pragma once
// Whether a USB tethering adapter is up, and the PC's IPv4 address on it.
#include "app/common/clock.h"
#include "app/link/discovery/net_interfaces.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace app {

class UsbTetheringMonitor : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kPollMs = 2'000;

  // Kernel drivers of the USB network adapters a phone shares its network through.
  static const QStringList& tetheringDrivers();

  explicit UsbTetheringMonitor(Clock& clock = Clock::system(),
                               NetInterfaceSource& interfaces = NetInterfaceSource::system(),
                               QObject* parent = nullptr);
  ~UsbTetheringMonitor() override;

  // Polls at once and then every 2 s; does nothing while polling.
  void start();
  void stop();
  // stop, and no further change is reported.
  void dispose();

  bool active() const { return active_; }
  std::optional<QString> tetherAddress() const { return tetherAddress_; }
  // "192.168.42." for 192.168.42.129 while active; none otherwise.
  std::optional<QString> tetherSubnetPrefix() const;

  // The first IPv4 address of an up tethering adapter, or none; NetListingError when the
  // adapters cannot be listed.
  static std::optional<QString> queryTetherAddress(NetInterfaceSource& interfaces);

 Q_SIGNALS:
  // Emitted only when the value changes.
  void activeChanged(bool active);

 private:
  void poll();
  void setActive(bool value);

  Clock& clock_;
  NetInterfaceSource& interfaces_;
  std::unique_ptr<TimerHandle> pollTimer_;
  bool active_ = false;
  bool disposed_ = false;
  std::optional<QString> tetherAddress_;
  QSet<QString> lastAddresses_;
};

}  // namespace app
