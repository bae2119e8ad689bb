#pragma once
// The trust list: devices that paired with this host, with the key each proved.
#include "app/common/store/secret_record_map.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace app {

class Clock;
class Preferences;
class SecretStorage;

class WdTrustStore {
 public:
  static constexpr const char* kEntryKey = "wd_trusted_peers_v2";
  static constexpr const char* kLegacyPrefKey = "wd_trusted_peers_v1";

  // The single instance, on the user's secret store and preferences.
  static WdTrustStore& instance();

  WdTrustStore(SecretStorage& secrets, Preferences& prefs, Clock& clock);
  ~WdTrustStore();
  WdTrustStore(const WdTrustStore&) = delete;
  WdTrustStore& operator=(const WdTrustStore&) = delete;

  // Where failures are logged (default: qWarning).
  void setLog(std::function<void(const QString&)> log);

  // Reads the stored list once; concurrent callers share the read. Never throws.
  // When the stored list cannot be read the list stays empty and no change is
  // saved over it (remember/forget give false); after a failure of the store
  // itself (not of its content) the next call reads again.
  QCoro::Task<void> load();
  bool loaded() const { return records_.loaded(); }
  // False when the stored list could not be read.
  bool readable() const { return records_.readable(); }
  // Why the list cannot be read or the last change was not saved; none while both work.
  std::optional<StoreFault> fault() const { return records_.fault(); }
  // Runs whenever fault() changed (none: no one watches).
  void setFaultWatch(std::function<void()> watch) { records_.setFaultWatch(std::move(watch)); }
  // The stored list is damaged: a fresh one may replace it (startFresh).
  bool canStartFresh() const { return records_.canStartFresh(); }
  // Keeps the damaged list beside as it is ("<entry>.<tag>") and starts an empty one.
  // keptAt: where the damaged one went.
  QCoro::Task<SecretWrite> startFresh(QString tag);

  bool isTrusted(const QString& id, const QByteArray& publicKey) const;
  std::optional<QByteArray> publicKeyOf(const QString& id) const;
  QString nameOf(const QString& id) const;

  // Stores or replaces the id's record and writes the list. True once stored;
  // false (list unchanged) for an empty id or key, an unreadable list or a failed write.
  QCoro::Task<bool> remember(QString id, QByteArray publicKey, QString name);
  // Removes the id's record and writes the list. False when that could not be stored.
  QCoro::Task<bool> forget(QString id);

  // (id, name) of every record, newest first.
  QList<QPair<QString, QString>> entries() const;

 private:
  // The old preference's list, copied to the secret store; empty when there is none.
  QCoro::Task<QByteArray> moveLegacy();
  void removeLegacy();

  SecretStorage& secrets_;
  Preferences& prefs_;
  Clock& clock_;
  bool legacyLeft_ = false;  // the old preference is still to be removed
  SecretRecordMap records_;
};

}  // namespace app
