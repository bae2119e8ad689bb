/*
 * Keeps the list of trusted devices as one JSON object in the secret storage, with a record per
 * device id holding its public key, name and time of saving. Lookups are synchronous and read the
 * copy in memory, so load() has to finish before they can find anything. Changes run one after
 * another: each loads if needed, edits a copy, writes it out and only then replaces the copy in
 * memory. A list that could not be read blocks changes, which keeps the stored text from being
 * overwritten.
 */
#include "app/core/transport/wd_trust_store.h"

#include "app/core/clock.h"
#include "app/core/data/preferences.h"
#include "app/core/data/secret_storage.h"
#include "app/core/data/shared_wait.h"
#include "app/core/data/store_text.h"

#include <QDebug>

#include <algorithm>

namespace app {

using Json = nlohmann::ordered_json;

WdTrustStore& WdTrustStore::instance() {
  static WdTrustStore store(SecretStorage::user(), Preferences::user(), Clock::system());
  return store;
}

WdTrustStore::WdTrustStore(SecretStorage& secrets, Preferences& prefs, Clock& clock)
    : secrets_(secrets), prefs_(prefs), clock_(clock) {}

WdTrustStore::~WdTrustStore() = default;

void WdTrustStore::setLog(std::function<void(const QString&)> log) { log_ = std::move(log); }

// Falls back to a Qt warning when no log function has been set.
void WdTrustStore::log(const QString& line) const {
  if (log_) {
    log_(line);
  } else {
    qWarning().noquote() << line;
  }
}

// Callers that arrive during a read share its wait instead of starting another. A finished load is
// repeated only if the storage itself had failed.
QCoro::Task<void> WdTrustStore::load() {
  if (loaded_ && !retryRead_) co_return;
  std::shared_ptr<SharedWait> wait = pendingLoad_;
  if (!wait) {
    wait = std::make_shared<SharedWait>();
    // Set before read() starts, because read() may finish without suspending and clears the field
    // itself.
    pendingLoad_ = wait;
    read(wait);
  }
  co_await *wait;
}

// Fills map_ from the secret entry, or from the old preference if there is no entry. Finding
// neither is no failure: the list is then empty and can be changed.
QCoro::Task<void> WdTrustStore::read(std::shared_ptr<SharedWait> done) {
  QString failure;
  bool storageFailure = false;
  Json map = Json::object();
  try {
    const QString entry = QString::fromLatin1(kEntryKey);
    SecretRead stored = co_await secrets_.read(entry);
    QByteArray text;
    if (stored.status == SecretRead::Status::failed) {
      failure = stored.error;
      storageFailure = true;
    } else if (stored.status == SecretRead::Status::found) {
      text = stored.value;
    } else if (auto legacy = prefs_.getString(QString::fromLatin1(kLegacyPrefKey)); legacy && !legacy->isEmpty()) {
      // Lists of older builds lived in the preferences: move them over once.
      text = legacy->toUtf8();
      SecretWrite moved = co_await secrets_.write(entry, text);
      if (moved.ok) {
        // The old copy is deleted only once the new one is stored. If the write fails, the list is
        // still used from memory and legacyLeft_ makes a later successful change delete the old
        // copy.
        removeLegacy();
      } else {
        legacyLeft_ = true;
        log(QStringLiteral("[trust] Không chuyển được danh sách thiết bị tin cậy cũ sang kho bí mật: %1")
                .arg(store_text::safeForLog(moved.error)));
      }
    }
    if (failure.isEmpty() && !text.isEmpty()) {
      if (auto parsed = store_text::parseRecordMap(text)) {
        map = std::move(*parsed);
      } else {
        failure = QStringLiteral("nội dung không phải một đối tượng JSON gồm các bản ghi");
      }
    }
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
    storageFailure = true;
  }

  if (failure.isEmpty()) {
    map_ = std::move(map);
    unreadable_.clear();
    retryRead_ = false;
  } else {
    // Emptied, so no device counts as trusted while the list is unreadable. A storage failure may
    // pass and is read again at the next load(); text that does not parse is not retried.
    map_ = Json::object();
    unreadable_ = failure;
    retryRead_ = storageFailure;
    log(QStringLiteral("[trust] Không đọc được danh sách thiết bị tin cậy (%1); giữ nguyên bản đã lưu, không ghi đè")
            .arg(store_text::safeForLog(failure)));
  }
  // The state is settled before finish() releases the waiters, so one that calls load() again sees
  // the result of this read.
  loaded_ = true;
  if (pendingLoad_ == done) pendingLoad_.reset();
  done->finish();
}

void WdTrustStore::removeLegacy() {
  if (prefs_.remove(QString::fromLatin1(kLegacyPrefKey))) {
    legacyLeft_ = false;
  } else {
    legacyLeft_ = true;
    log(QStringLiteral("[trust] Không xoá được bản cũ %1 trong tuỳ chọn: %2")
            .arg(QString::fromLatin1(kLegacyPrefKey), store_text::safeForLog(prefs_.lastError())));
  }
}

// Both the id and the exact key bytes must match: a known id that presents another key is not
// trusted, and an empty key matches nothing.
bool WdTrustStore::isTrusted(const QString& id, const QByteArray& publicKey) const {
  auto stored = publicKeyOf(id);
  return stored && !publicKey.isEmpty() && *stored == publicKey;
}

std::optional<QByteArray> WdTrustStore::publicKeyOf(const QString& id) const {
  auto it = map_.find(id.toStdString());
  if (it == map_.end() || !it->is_object()) return std::nullopt;
  auto pk = it->find("pk");
  if (pk == it->end() || !pk->is_string()) return std::nullopt;
  const std::string& text = pk->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  // Decoding is strict: "AQID" gives the bytes 1, 2, 3, while "AQI!" gives no key rather than a
  // shortened one.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.isEmpty()) return std::nullopt;
  return decoded.decoded;
}

QString WdTrustStore::nameOf(const QString& id) const {
  auto it = map_.find(id.toStdString());
  if (it == map_.end()) return QString();
  return store_text::textField(*it, "name");
}

QList<QPair<QString, QString>> WdTrustStore::entries() const {
  struct Row {
    QString at, id, name;
  };
  QList<Row> rows;
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    rows.push_back({store_text::textField(it.value(), "at"), QString::fromStdString(it.key()),
                    store_text::textField(it.value(), "name")});
  }
  // Newest first, comparing the saved times as text. Records with equal times keep their order in
  // the list.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.at > b.at; });
  QList<QPair<QString, QString>> out;
  for (const auto& r : rows) out.push_back({r.id, r.name});
  return out;
}

// Adds a device or replaces its whole record, so a known id gets the new key, name and time. An
// empty id or key returns false without touching the storage.
QCoro::Task<bool> WdTrustStore::remember(QString id, QByteArray publicKey, QString name) {
  if (id.isEmpty() || publicKey.isEmpty()) co_return false;
  const std::string key = id.toStdString();
  const std::string pk = publicKey.toBase64().toStdString();
  const std::string nm = name.toStdString();
  const QString what = QStringLiteral("lưu %1 (%2)").arg(store_text::safeForLog(id), store_text::safeForLog(name));
  // The values are captured as copies because the edit may run much later, after earlier changes.
  // The time is taken when it runs.
  std::function<bool(Json&)> edit = [this, key, pk, nm](Json& map) {
    Json record = Json::object();
    record["pk"] = pk;
    record["name"] = nm;
    record["at"] = store_text::nowText(clock_).toStdString();
    map[key] = std::move(record);
    return true;
  };
  const bool ok = co_await change(std::move(edit), what);
  co_return ok;
}

// Removing an unknown id is not an error: the list is written again and the result is true if that
// succeeds.
QCoro::Task<bool> WdTrustStore::forget(QString id) {
  const std::string key = id.toStdString();
  const QString what = QStringLiteral("bỏ %1").arg(store_text::safeForLog(id));
  std::function<bool(Json&)> edit = [key](Json& map) {
    map.erase(key);
    return true;
  };
  const bool ok = co_await change(std::move(edit), what);
  co_return ok;
}

QCoro::Task<bool> WdTrustStore::change(std::function<bool(Json&)> edit, QString what) {
  // One change at a time, each on top of the stored result of the one before.
  std::shared_ptr<SharedWait> previous = lastChange_;
  auto mine = std::make_shared<SharedWait>();
  // The place in the queue is taken before the first wait. If A is writing, B waits for A, and a
  // later C finds B's wait here and queues behind it.
  lastChange_ = mine;
  if (previous) co_await *previous;

  bool ok = false;
  try {
    co_await load();
    if (!unreadable_.isEmpty()) {
      log(QStringLiteral("[trust] Danh sách thiết bị tin cậy chưa đọc được -> không %1").arg(what));
    } else {
      // Edited as a copy, so a failed write leaves map_ as it was and lookups during the write
      // still see the old list.
      Json next = map_;
      // An edit that reports no change counts as success and skips the write.
      if (!edit(next)) {
        ok = true;
      } else {
        const QString entry = QString::fromLatin1(kEntryKey);
        const QByteArray text = QByteArray::fromStdString(next.dump());
        SecretWrite written = co_await secrets_.write(entry, text);
        if (written.ok) {
          map_ = std::move(next);
          ok = true;
          if (legacyLeft_) removeLegacy();
        } else {
          log(QStringLiteral("[trust] Không lưu được danh sách thiết bị tin cậy (%1): %2")
                  .arg(what, store_text::safeForLog(written.error)));
        }
      }
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("[trust] Không lưu được danh sách thiết bị tin cậy (%1): %2")
            .arg(what, store_text::safeForLog(QString::fromUtf8(e.what()))));
    ok = false;
  }
  // Cleared only if no later change has queued meanwhile. A standard exception is caught above, so
  // the next change is released after such a failure too.
  if (lastChange_ == mine) lastChange_.reset();
  mine->finish();
  co_return ok;
}

}  // namespace app
