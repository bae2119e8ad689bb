#pragma once
// A map of id -> record object kept as one JSON entry of the secret store: read once
// (shared by concurrent callers), changed one at a time, written through.
#include "app/common/shared_wait.h"
#include "app/common/store/secret_storage.h"
#include "app/common/store/store_fault.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

class Clock;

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

  // Why the list cannot be read, or else why the last change could not be written; none
  // while both work. A later successful read or write ends it.
  std::optional<StoreFault> fault() const { return readFault_ ? readFault_ : writeFault_; }
  // Runs whenever fault() changed (none: no one watches).
  void setFaultWatch(std::function<void()> watch) { watch_ = std::move(watch); }
  // The list cannot be read because its stored entry is damaged (not because the store
  // cannot be reached or its key is lost): then startFresh may replace it.
  bool canStartFresh() const { return readFault_ && readFault_->kind == StoreFault::Kind::damaged; }
  // In turn with the changes: keeps the damaged entry as it is under "<entry>.<tag>" and
  // starts an empty list in its place (written at once). ok with keptAt set to where the
  // damaged entry went; not ok (and nothing changed) when the list reads or the entry
  // cannot be moved.
  QCoro::Task<SecretWrite> startFresh(QString tag);

 private:
  QCoro::Task<void> read(std::shared_ptr<SharedWait> done);
  // The fault with its detail and, when the store named no file, the entry's location.
  StoreFault located(StoreFault fault, const QString& detail) const;
  void setFaults(std::optional<StoreFault> read, std::optional<StoreFault> write);
  // Takes the next turn among changes; the returned wait is to be finished when done.
  QCoro::Task<std::shared_ptr<SharedWait>> takeTurn();
  void endTurn(const std::shared_ptr<SharedWait>& mine);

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
  std::optional<StoreFault> readFault_;
  std::optional<StoreFault> writeFault_;
  std::function<void()> watch_;
};

}  // namespace app
