#pragma once
// The host side of the end-to-end tests: the real TCP transport, link admission, per-link
// codec records and authentication host, with the stores on a private secret store and the
// manual clock, wired the way the host controller wires them.
#include "app/controller/devices/auth_owner.h"
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/link/session/session_manager.h"
#include "app/link/auth/session_auth_host.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/auth/device_identity.h"
#include "app/link/routes/tcp_host_transport.h"
#include "app/link/trust/wd_trust_store.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_env.h"

#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace e2e {

// Secret store in memory; lives as long as the harness.
class MemorySecretStorage : public app::SecretStorage {
 public:
  QCoro::Task<app::SecretRead> read(QString key) override;
  QCoro::Task<app::SecretWrite> write(QString key, QByteArray value) override;
  QCoro::Task<app::SecretWrite> remove(QString key) override;
  std::map<QString, QByteArray> entries;
};

// Runs the event loop until pred holds (5 s at most).
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

class HostHarness {
 public:
  HostHarness();
  ~HostHarness();

  // Starts the transport on 127.0.0.1 and a system-chosen port.
  bool start();
  quint16 port() const;

  // Submits a typed code; the result once the device has answered (none if it never ends).
  std::optional<app::PairSubmitResult> submitCode(const QString& code);
  // Submits a typed code without waiting; the result is filled in when the submission ends.
  std::shared_ptr<std::optional<app::PairSubmitResult>> startSubmit(const QString& code);
  // Moves the manual clock (due timers fire), then lets posted work run.
  void advance(qint64 ms);

  bool hasLog(const QString& part) const;
  // Reasons of the codec failures that closed a link, from the owner's log lines.
  QStringList codecFailures() const;
  int liveLinks() const;
  // The device has a link that finished authentication and holds a session.
  bool isActive(const QString& deviceId) const;

  testing_support::TempEnv env;  // private system root and user folders
  testing_support::ManualClock clock;
  MemorySecretStorage secrets;
  std::unique_ptr<app::Preferences> prefs;
  std::unique_ptr<app::DeviceIdentity> identity;
  std::unique_ptr<app::WdTrustStore> trust;
  std::unique_ptr<app::BlockedDevices> blocked;
  app::SessionManager sessions;
  std::unique_ptr<app::LinkAdmission> admission;
  std::unique_ptr<app::AuthLinks> links;
  std::unique_ptr<app::SessionAuthHost> auth;
  std::unique_ptr<app::TcpHostTransport> transport;

  // What happened, for the assertions.
  QStringList logs;                                  // transport, owner and authentication lines
  QList<QPair<QString, QString>> rejections;         // onAuthRejected (name, reason)
  QList<QPair<QString, QString>> dispatched;         // commands handed to the dispatcher (id, text)
  QList<QPair<QString, QString>> rejectedGreetings;  // transport "rejected" (id, reason)
  std::map<QString, app::Auth2Keys> hostKeys;        // keys of each authenticated device id
  int connectedEvents = 0;
  int disconnectedEvents = 0;

 private:
  void onEvent(const app::DeviceLinkEvent& ev);
  void closeLink(app::DeviceLink* link);

  std::map<app::DeviceLink*, std::weak_ptr<app::DeviceLink>> live_;
};

}  // namespace e2e
