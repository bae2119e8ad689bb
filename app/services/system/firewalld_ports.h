#pragma once
// The program's ports in firewalld's active zones, read and opened over the system bus
// (org.fedoraproject.FirewallD1). Every call is asynchronous with a time limit, never starts a
// stopped firewalld (no bus activation), and opening lets polkit ask the user.
#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace app {

struct FirewallPort {
  int port = 0;
  QString protocol;  // "tcp" or "udp"
  bool operator==(const FirewallPort&) const = default;
};

// The ports the program listens on: the control port, the media ports (TCP) and discovery (UDP).
QList<FirewallPort> programFirewallPorts();

// One entry of firewalld's port list ("5000" or "5000-5010", and a protocol) holds the port.
bool firewalldEntryHolds(const QString& entry, const QString& protocol, const FirewallPort& port);

struct FirewalldZone {
  QString name;
  QList<FirewallPort> missing;
  bool operator==(const FirewalldZone&) const = default;
};

// The zones that apply to inbound traffic (the active ones, else the default zone) and the
// ports each of them does not open.
struct FirewalldReport {
  QList<FirewalldZone> zones;
  bool allOpen() const;
  bool operator==(const FirewalldReport&) const = default;
};

class Firewalld {
 public:
  static constexpr const char* kService = "org.fedoraproject.FirewallD1";
  static constexpr int kMaxZones = 16;

  // bus: where firewalld is asked (the system bus in the program).
  explicit Firewalld(std::function<QDBusConnection()> bus);

  // None when firewalld does not answer (no bus, not running, an unreadable reply).
  QCoro::Task<std::optional<FirewalldReport>> probe(QList<FirewallPort> ports, int limitMs);
  // Opens each zone's missing ports, at run time and permanently. True when every port of the
  // run-time set is open afterwards; a refusal (polkit, lockdown) or an absent firewalld is false.
  QCoro::Task<bool> open(FirewalldReport report, int limitMs);

 private:
  std::function<QDBusConnection()> bus_;
};

}  // namespace app
