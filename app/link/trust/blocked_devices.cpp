/*
 * Keeps the block list as JSON records keyed by device id and mirrors it as a sorted list for
 * display. Loading, saving and fault handling are left to records_, which calls publish after a
 * read and after a write. publish rebuilds devices_ and emits devicesChanged, so block and unblock
 * do not touch that list themselves. isBlocked asks the records directly and finds nothing until
 * load has filled them.
 */
#include "app/link/trust/blocked_devices.h"

#include "app/common/clock.h"
#include "app/common/store/secret_storage.h"
#include "app/common/store/store_text.h"
#include "app/link/transport/transport.h"

#include <algorithm>

namespace app {

using Json = nlohmann::ordered_json;

BlockedDevices& BlockedDevices::instance() {
  // Allocated once and not deleted, so the instance has no destruction at exit that could run
  // before its last user is done.
  static BlockedDevices* devices = new BlockedDevices(SecretStorage::user(), Clock::system());
  return *devices;
}

BlockedDevices::BlockedDevices(SecretStorage& secrets, Clock& clock, QObject* parent)
    : QObject(parent),
      clock_(clock),
      records_(secrets, QString::fromLatin1(kEntryKey), QStringLiteral("[block]"),
               QStringLiteral("danh sách thiết bị bị chặn"),
               {.whenAbsent = nullptr, .afterRead = [this] { publish(); }, .afterWrite = [this] { publish(); }}) {}

BlockedDevices::~BlockedDevices() = default;

void BlockedDevices::setLog(std::function<void(const QString&)> log) { records_.setLog(std::move(log)); }

QCoro::Task<void> BlockedDevices::load() { return records_.load(); }

QCoro::Task<SecretWrite> BlockedDevices::startFresh(QString tag) { return records_.startFresh(std::move(tag)); }

bool BlockedDevices::isBlocked(const QString& id) const {
  // An empty id is not blocked, whatever the map holds.
  return !id.isEmpty() && records_.map().contains(id.toStdString());
}

void BlockedDevices::publish() {
  QList<BlockedDevice> list;
  const Json& map = records_.map();
  for (auto it = map.begin(); it != map.end(); ++it) {
    BlockedDevice d;
    d.id = QString::fromStdString(it.key());
    d.name = store_text::textField(it.value(), "name");
    auto at = store_text::parseTime(store_text::textField(it.value(), "at"));
    // An unreadable time becomes the epoch, which puts the entry at the end of the newest-first
    // list instead of dropping it.
    d.at = at ? *at : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    list.push_back(std::move(d));
  }
  // The stable sort keeps map order among entries with equal times, such as several that fell back
  // to the epoch.
  std::stable_sort(list.begin(), list.end(),
                   [](const BlockedDevice& a, const BlockedDevice& b) { return a.at > b.at; });
  devices_ = std::move(list);
  emit devicesChanged(devices_);
}

QCoro::Task<bool> BlockedDevices::block(QString id, QString name) {
  if (id.isEmpty()) co_return false;
  const QString what = QStringLiteral("chặn %1 (%2)").arg(logSafe(id), logSafe(name));
  Json record = Json::object();
  // Only the name is set here; the time that publish reads from "at" depends on the clock handed
  // to put.
  record["name"] = name.toStdString();
  const bool ok = co_await records_.put(id.toStdString(), std::move(record), clock_, what);
  co_return ok;
}

QCoro::Task<bool> BlockedDevices::unblock(QString id) {
  const std::string key = id.toStdString();
  const QString what = QStringLiteral("bỏ chặn %1").arg(logSafe(id));
  // erase returns the number of removed keys, so the edit reports false for an unknown id and
  // nothing needs writing.
  std::function<bool(Json&)> edit = [key](Json& map) { return map.erase(key) > 0; };
  const bool ok = co_await records_.change(std::move(edit), what);
  co_return ok;
}

}  // namespace app
