#pragma once
// Whether the host firewall admits devices to the main program, and its repair. The rules for
// the program's executable are probed and replaced by a PowerShell script run through the
// platform's process runner; where firewalld answers on the system bus, the program's ports in
// its active zones are read and opened as well. Without either the status stays unknown, and the
// guard says the firewall is not managed here.
//
// One guard per process (instance), made at first use and never destroyed, so nothing of it
// runs at exit; tests make their own. Its operations run on the event loop; the programs run
// on workers of their own.
#include "app/common/clock.h"
#include "app/services/system/firewalld_ports.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
struct ProcessResult;
}

namespace app {

class Preferences;

enum class FirewallStatus { unknown, allowed, blocked, missing, error };
// The member name ("unknown", "allowed", ...).
QString firewallStatusName(FirewallStatus status);

QString psQuote(const QString& text);
QString firewallProbeScript(const QString& exePath);
QString firewallFixScript(const QString& exePath);
// The outer script that starts the repair elevated and waits for it.
QString firewallElevatedFixScript(const QString& exePath);
FirewallStatus parseFirewallProbe(const QString& output);
bool parseFirewallWide(const QString& output);

struct FirewallGuardOptions {
  // The main program's full path; empty: the running program's.
  QString exePath;
  // None: the user's preferences and the system clock.
  Preferences* prefs = nullptr;
  Clock* clock = nullptr;
  // Where firewalld is asked; none: the system bus.
  std::function<QDBusConnection()> bus;
  // The ports devices connect to; none: the program's own.
  std::function<QList<FirewallPort>()> ports;
};

class FirewallGuard : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kProbeLimitMs = 40'000;
  static constexpr qint64 kFixLimitMs = 180'000;
  static constexpr const char* kFirstRunAskedKey = "firewall.firstRunAsked";
  static constexpr const char* kInstallMarker = "install.ini";

  // The process's guard, on the user's preferences, the system clock and the system bus.
  static FirewallGuard& instance();

  explicit FirewallGuard(FirewallGuardOptions options = {}, QObject* parent = nullptr);
  ~FirewallGuard() override;

  FirewallStatus status() const { return status_; }
  bool checking() const { return checking_; }
  bool fixing() const { return fixing_; }
  // When the last probe ended (the clock's monotonic ms).
  std::optional<qint64> probedAt() const { return probedAt_; }
  bool wide() const { return wide_; }
  // True once a probe has ended with neither side answering: this system has no firewall the
  // guard can read or repair (no PowerShell, no firewalld).
  bool unmanaged() const { return unmanaged_; }
  QString exePath() const { return exePath_; }

  // Probes unless a result younger than maxAgeMs exists; a probe under way answers the
  // current status at once.
  QCoro::Task<FirewallStatus> check(qint64 maxAgeMs = 0);
  // The elevated repair, then a fresh probe; a repair under way answers the current status.
  QCoro::Task<FirewallStatus> fix();
  // The first-run question of an installed copy: announce runs just before the repair.
  // True when a repair was started.
  QCoro::Task<bool> askOnce(std::function<void()> announce);

 Q_SIGNALS:
  void changed();

 private:
  // PowerShell with the script encoded; none when the time limit passed first.
  QCoro::Task<std::optional<platform::ProcessResult>> ps(QString script, qint64 limitMs);

  QString exePath_;
  Preferences* prefs_;
  Clock& clock_;
  std::function<QList<FirewallPort>()> ports_;
  Firewalld firewalld_;

  FirewallStatus status_ = FirewallStatus::unknown;
  bool checking_ = false;
  bool fixing_ = false;
  std::optional<qint64> probedAt_;
  bool wide_ = true;
  bool unmanaged_ = false;
};

}  // namespace app
