#pragma once
// The block list: devices whose requests over the air are refused.
#include "app/common/store/secret_record_map.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace app {

class Clock;
class SecretStorage;

struct BlockedDevice {
  QString id;
  QString name;  // empty when missing
  QDateTime at;  // start of the epoch when the stored time does not parse
};

class BlockedDevices : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kEntryKey = "wd_blocked_peers_v1";

  // The single instance, on the user's secret store.
  static BlockedDevices& instance();

  BlockedDevices(SecretStorage& secrets, Clock& clock, QObject* parent = nullptr);
  ~BlockedDevices() override;

  // Where failures are logged (default: qWarning).
  void setLog(std::function<void(const QString&)> log);

  // Reads the stored list once; concurrent callers share the read. Never throws.
  // When the stored list cannot be read the list stays empty and no change is
  // saved over it (block/unblock give false); after a failure of the store
  // itself (not of its content) the next call reads again.
  QCoro::Task<void> load();
  bool loaded() const { return records_.loaded(); }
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

  bool isBlocked(const QString& id) const;

  // Waits for load, stores {name, now} for the id and writes the list.
  // True once stored; false (list unchanged) for an empty id, an unreadable list
  // or a failed write.
  QCoro::Task<bool> block(QString id, QString name);
  // Waits for load and removes the id. True when stored or when there was nothing
  // to remove (then nothing is written); false when the change could not be stored.
  QCoro::Task<bool> unblock(QString id);

  // The blocked devices, newest first.
  QList<BlockedDevice> devices() const { return devices_; }

 signals:
  // The list was (re)published.
  void devicesChanged(const QList<BlockedDevice>& devices);

 private:
  void publish();

  Clock& clock_;
  SecretRecordMap records_;
  QList<BlockedDevice> devices_;
};

}  // namespace app
