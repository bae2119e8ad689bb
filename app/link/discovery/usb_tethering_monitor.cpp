/*
 * Follows whether a USB tethering adapter is present by means of a light poll and a heavier query.
 * poll() compares the current IPv4 addresses with the last set and asks for adapter data through
 * queryTetherAddress() only when they differ. setActive() then signals real changes of state. When
 * the address listing fails, the state stays and the next poll tries again.
 */
#include "app/link/discovery/usb_tethering_monitor.h"

#include <QRegularExpression>

namespace app {

const QStringList& UsbTetheringMonitor::tetheringDrivers() {
  static const QStringList drivers{QStringLiteral("rndis_host"), QStringLiteral("cdc_ncm"),
                                   QStringLiteral("cdc_ether")};
  return drivers;
}

UsbTetheringMonitor::UsbTetheringMonitor(Clock& clock, NetInterfaceSource& interfaces, QObject* parent)
    : QObject(parent), clock_(clock), interfaces_(interfaces) {}

UsbTetheringMonitor::~UsbTetheringMonitor() = default;

void UsbTetheringMonitor::start() {
  if (pollTimer_ || disposed_) return;
  pollTimer_ = clock_.schedule(kPollMs, true, [this] { poll(); });
  poll();
}

void UsbTetheringMonitor::stop() { pollTimer_.reset(); }

void UsbTetheringMonitor::dispose() {
  stop();
  disposed_ = true;
}

std::optional<QString> UsbTetheringMonitor::tetherSubnetPrefix() const {
  if (!active_ || !tetherAddress_) return std::nullopt;
  const qsizetype dot = tetherAddress_->lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return std::nullopt;
  return tetherAddress_->left(dot + 1);
}

std::optional<QString> UsbTetheringMonitor::queryTetherAddress(NetInterfaceSource& interfaces) {
  static const QRegularExpression dottedQuad(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
  const std::optional<QList<NetInterface>> list = interfaces.adapters();
  if (!list) throw NetListingError("network adapters cannot be listed");
  for (const NetInterface& iface : *list) {
    if (!iface.up || !tetheringDrivers().contains(iface.driver)) continue;
    for (const NetAddressEntry& a : iface.ipv4) {
      const QString text = a.address.trimmed();
      if (dottedQuad.match(text).hasMatch()) return text;
    }
  }
  return std::nullopt;
}

void UsbTetheringMonitor::poll() {
  // A listing that fails changes nothing: the state of the last good one stays.
  std::optional<QList<NetInterface>> list;
  try {
    list = interfaces_.addresses();
  } catch (const std::exception&) {
    return;
  }
  if (!list) return;
  QSet<QString> current;
  for (const NetInterface& iface : *list) {
    for (const NetAddressEntry& a : iface.ipv4) {
      // Link-local and loopback addresses are left out, so their coming and going does not count
      // as a change and sets off no query.
      if (a.address.startsWith(QLatin1String("169.254.")) || a.address.startsWith(QLatin1String("127."))) continue;
      current.insert(a.address);
    }
  }

  // Handled before the query, so a vanished tether address turns the state off even if the adapter
  // listing below fails.
  if (active_ && (!tetherAddress_ || !current.contains(*tetherAddress_))) {
    tetherAddress_.reset();
    setActive(false);
  }

  // Both sets are empty at first, so a PC without addresses causes no query.
  if (current != lastAddresses_) {
    std::optional<QString> found;
    try {
      found = queryTetherAddress(interfaces_);
    } catch (const std::exception&) {
      // The set is not remembered, so the next poll asks again.
      return;
    }
    lastAddresses_ = current;
    // Set before setActive(), so a receiver of activeChanged already reads the new address. Going
    // from one tether address straight to another found here leaves active_ true and emits
    // nothing.
    tetherAddress_ = found;
    setActive(tetherAddress_.has_value());
  }
}

void UsbTetheringMonitor::setActive(bool value) {
  if (active_ == value) return;
  active_ = value;
  if (!disposed_) Q_EMIT activeChanged(value);
}

}  // namespace app
