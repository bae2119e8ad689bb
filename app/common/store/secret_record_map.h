#pragma once
// A map of id -> record object kept as one JSON entry of the secret store: read once
// (shared by concurrent callers), changed one at a time, written through.
#include "app/common/shared_wait.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

class Clock;
class SecretStorage;

class SecretRecordMap {
 public:
  struct Hooks {
    // The list's text when the entry is absent (none: an empty list). Runs inside the
    // guarded read: a throw counts as a failure of the store.
    std::function<QCoro::Task<QByteArray>()> whenAbsent;
    // After every read, once its outcome is in place and before waiters resume.
    std::function<void()> afterRead;
    // After every change that was written, inside the guarded change.
    std::function<void()> afterWrite;
  };

  // tag starts each log line ("[block]"); list names the list in them, in lower case.
  SecretRecordMap(SecretStorage& secrets, QString entry, QString tag, QString list, Hooks hooks);
  ~SecretRecordMap();
  SecretRecordMap(const SecretRecordMap&) = delete;
  SecretRecordMap& operator=(const SecretRecordMap&) = delete;

  // Where failures are logged (default: qWarning).
  void setLog(std::function<void(const QString&)> log);
  void log(const QString& line) const;

  // Reads the entry once; concurrent callers share the read. Never throws.
  // When the entry cannot be read the map stays empty and no change is saved over
  // it; after a failure of the store itself (not of its content) the next call
  // reads again.
  QCoro::Task<void> load();
  bool loaded() const { return loaded_; }
  bool readable() const { return unreadable_.isEmpty(); }

  const nlohmann::ordered_json& map() const { return map_; }

  // Waits for earlier changes and for load, applies edit to a copy and writes it;
  // the map takes the copy only once written. edit returns false when there is
  // nothing to write (then true without a write). False when the map is unreadable
  // or the write failed (logged with what).
  QCoro::Task<bool> change(std::function<bool(nlohmann::ordered_json&)> edit, QString what);
  // A change storing record under id (replacing any), with "at" set to the clock's
  // time when the change applies.
  QCoro::Task<bool> put(std::string id, nlohmann::ordered_json record, const Clock& clock, QString what);

 private:
  QCoro::Task<void> read(std::shared_ptr<SharedWait> done);

  SecretStorage& secrets_;
  const QString entry_;
  const QString tag_;
  const QString list_;
  const Hooks hooks_;
  std::function<void(const QString&)> log_;
  nlohmann::ordered_json map_ = nlohmann::ordered_json::object();
  bool loaded_ = false;
  QString unreadable_;
  bool retryRead_ = false;  // the last read failed in the store itself
  SharedRun pendingLoad_;
  std::shared_ptr<SharedWait> lastChange_;
};

}  // namespace app
