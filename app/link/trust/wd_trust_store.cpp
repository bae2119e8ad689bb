/*
 * Stores the public key and name of each paired device under its id and answers whether a given
 * key belongs to an id. records_ does the reading, writing and fault handling, and calls back into
 * this class when the entry is absent and after a write. That first callback carries the list over
 * from the old preference; the second one retries removing the preference if it is still there.
 * Lookups read the map in memory, so load must have finished before isTrusted can say yes.
 */
#include "app/link/trust/wd_trust_store.h"

#include "app/common/clock.h"
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/common/store/store_text.h"
#include "app/link/transport/transport.h"

#include <algorithm>

namespace app {

using Json = nlohmann::ordered_json;

WdTrustStore& WdTrustStore::instance() {
  static WdTrustStore store(SecretStorage::user(), Preferences::user(), Clock::system());
  return store;
}

WdTrustStore::WdTrustStore(SecretStorage& secrets, Preferences& prefs, Clock& clock)
    : secrets_(secrets),
      prefs_(prefs),
      clock_(clock),
      records_(secrets, QString::fromLatin1(kEntryKey), QStringLiteral("[trust]"),
               QStringLiteral("danh sách thiết bị tin cậy"),
               {.whenAbsent = [this] { return moveLegacy(); },
                .afterRead = nullptr,
                .afterWrite =
                    [this] {
                      // A removal that failed earlier is tried again after each write until the
                      // preference is gone.
                      if (legacyLeft_) removeLegacy();
                    }}) {}

WdTrustStore::~WdTrustStore() = default;

void WdTrustStore::setLog(std::function<void(const QString&)> log) { records_.setLog(std::move(log)); }

QCoro::Task<void> WdTrustStore::load() { return records_.load(); }

QCoro::Task<SecretWrite> WdTrustStore::startFresh(QString tag) { return records_.startFresh(std::move(tag)); }

// Returns the old text even when copying it to the secret store failed, so the devices stay known
// for this run. Empty means there was nothing to carry over.
QCoro::Task<QByteArray> WdTrustStore::moveLegacy() {
  auto legacy = prefs_.getString(QString::fromLatin1(kLegacyPrefKey));
  if (!legacy || legacy->isEmpty()) co_return QByteArray();
  // Lists of older builds lived in the preferences: move them over once.
  QByteArray text = legacy->toUtf8();
  SecretWrite moved = co_await secrets_.write(QString::fromLatin1(kEntryKey), text);
  if (moved.ok) {
    // The preference is deleted only after the secret store took the text, so a failed write still
    // leaves one stored copy.
    removeLegacy();
  } else {
    // Leaves the preference in place; the after-write hook removes it once a later write of the
    // list has gone through.
    legacyLeft_ = true;
    records_.log(QStringLiteral("[trust] Không chuyển được danh sách thiết bị tin cậy cũ sang kho bí mật: %1")
                     .arg(logSafe(moved.error)));
  }
  co_return text;
}

void WdTrustStore::removeLegacy() {
  if (prefs_.remove(QString::fromLatin1(kLegacyPrefKey))) {
    legacyLeft_ = false;
  } else {
    legacyLeft_ = true;
    records_.log(QStringLiteral("[trust] Không xoá được bản cũ %1 trong tuỳ chọn: %2")
                     .arg(QString::fromLatin1(kLegacyPrefKey), logSafe(prefs_.lastError())));
  }
}

// Needs a stored key that decodes, a non-empty offered key and equality of all bytes. Knowing the
// id alone is not enough, and an unknown id gives false.
bool WdTrustStore::isTrusted(const QString& id, const QByteArray& publicKey) const {
  auto stored = publicKeyOf(id);
  return stored && !publicKey.isEmpty() && *stored == publicKey;
}

std::optional<QByteArray> WdTrustStore::publicKeyOf(const QString& id) const {
  const Json& map = records_.map();
  auto it = map.find(id.toStdString());
  // A record of the wrong shape counts as having no key, so damaged entries answer none instead of
  // throwing.
  if (it == map.end() || !it->is_object()) return std::nullopt;
  auto pk = it->find("pk");
  if (pk == it->end() || !pk->is_string()) return std::nullopt;
  const std::string& text = pk->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  // By default Qt skips invalid base64 characters; this option refuses the whole text, so a
  // damaged entry cannot decode to some other key.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.isEmpty()) return std::nullopt;
  return decoded.decoded;
}

QString WdTrustStore::nameOf(const QString& id) const {
  const Json& map = records_.map();
  auto it = map.find(id.toStdString());
  if (it == map.end()) return QString();
  return store_text::textField(*it, "name");
}

QList<QPair<QString, QString>> WdTrustStore::entries() const {
  struct Row {
    QString at, id, name;
  };
  QList<Row> rows;
  const Json& map = records_.map();
  for (auto it = map.begin(); it != map.end(); ++it) {
    rows.push_back({store_text::textField(it.value(), "at"), QString::fromStdString(it.key()),
                    store_text::textField(it.value(), "name")});
  }
  // Compares the stored times as text, so newest first holds while they share one sortable format.
  // An empty time sorts last, and equal ones keep map order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.at > b.at; });
  QList<QPair<QString, QString>> out;
  for (const auto& r : rows) out.push_back({r.id, r.name});
  return out;
}

QCoro::Task<bool> WdTrustStore::remember(QString id, QByteArray publicKey, QString name) {
  if (id.isEmpty() || publicKey.isEmpty()) co_return false;
  const QString what = QStringLiteral("lưu %1 (%2)").arg(logSafe(id), logSafe(name));
  Json record = Json::object();
  // Raw key bytes need not be valid UTF-8, which JSON strings require. publicKeyOf reverses this
  // encoding.
  record["pk"] = publicKey.toBase64().toStdString();
  record["name"] = name.toStdString();
  const bool ok = co_await records_.put(id.toStdString(), std::move(record), clock_, what);
  co_return ok;
}

QCoro::Task<bool> WdTrustStore::forget(QString id) {
  const std::string key = id.toStdString();
  const QString what = QStringLiteral("bỏ %1").arg(logSafe(id));
  // Reports a change even when the id was not in the map, unlike the edit in
  // BlockedDevices::unblock, so forgetting an unknown id also depends on the list being stored.
  std::function<bool(Json&)> edit = [key](Json& map) {
    map.erase(key);
    return true;
  };
  const bool ok = co_await records_.change(std::move(edit), what);
  co_return ok;
}

}  // namespace app
