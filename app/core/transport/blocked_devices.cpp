#include "app/core/transport/blocked_devices.h"

#include "app/core/clock.h"
#include "app/core/data/secret_storage.h"
#include "app/core/data/shared_wait.h"
#include "app/core/data/store_text.h"

#include <QDebug>

#include <algorithm>

namespace app {

using Json = nlohmann::ordered_json;

BlockedDevices& BlockedDevices::instance() {
  static BlockedDevices* devices = new BlockedDevices(SecretStorage::user(), Clock::system());
  return *devices;
}

BlockedDevices::BlockedDevices(SecretStorage& secrets, Clock& clock, QObject* parent)
    : QObject(parent), secrets_(secrets), clock_(clock) {}

BlockedDevices::~BlockedDevices() = default;

void BlockedDevices::setLog(std::function<void(const QString&)> log) { log_ = std::move(log); }

void BlockedDevices::log(const QString& line) const {
  if (log_) {
    log_(line);
  } else {
    qWarning().noquote() << line;
  }
}

QCoro::Task<void> BlockedDevices::load() {
  if (loaded_ && !retryRead_) co_return;
  std::shared_ptr<SharedWait> wait = pendingLoad_;
  if (!wait) {
    wait = std::make_shared<SharedWait>();
    pendingLoad_ = wait;
    read(wait);
  }
  co_await *wait;
}

QCoro::Task<void> BlockedDevices::read(std::shared_ptr<SharedWait> done) {
  QString failure;
  bool storageFailure = false;
  Json map = Json::object();
  try {
    const QString entry = QString::fromLatin1(kEntryKey);
    SecretRead stored = co_await secrets_.read(entry);
    if (stored.status == SecretRead::Status::failed) {
      failure = stored.error;
      storageFailure = true;
    } else if (stored.status == SecretRead::Status::found && !stored.value.isEmpty()) {
      if (auto parsed = store_text::parseRecordMap(stored.value)) {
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
    map_ = Json::object();
    unreadable_ = failure;
    retryRead_ = storageFailure;
    log(QStringLiteral("[block] Không đọc được danh sách thiết bị bị chặn (%1); giữ nguyên bản đã lưu, không ghi đè")
            .arg(store_text::safeForLog(failure)));
  }
  loaded_ = true;
  if (pendingLoad_ == done) pendingLoad_.reset();
  publish();
  done->finish();
}

bool BlockedDevices::isBlocked(const QString& id) const {
  return !id.isEmpty() && map_.contains(id.toStdString());
}

void BlockedDevices::publish() {
  QList<BlockedDevice> list;
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    BlockedDevice d;
    d.id = QString::fromStdString(it.key());
    d.name = store_text::textField(it.value(), "name");
    auto at = store_text::parseTime(store_text::textField(it.value(), "at"));
    d.at = at ? *at : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    list.push_back(std::move(d));
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const BlockedDevice& a, const BlockedDevice& b) { return a.at > b.at; });
  devices_ = std::move(list);
  emit devicesChanged(devices_);
}

QCoro::Task<bool> BlockedDevices::block(QString id, QString name) {
  if (id.isEmpty()) co_return false;
  const std::string key = id.toStdString();
  const std::string nm = name.toStdString();
  const QString what = QStringLiteral("chặn %1 (%2)").arg(store_text::safeForLog(id), store_text::safeForLog(name));
  std::function<bool(Json&)> edit = [this, key, nm](Json& map) {
    Json record = Json::object();
    record["name"] = nm;
    record["at"] = store_text::nowText(clock_).toStdString();
    map[key] = std::move(record);
    return true;
  };
  const bool ok = co_await change(std::move(edit), what);
  co_return ok;
}

QCoro::Task<bool> BlockedDevices::unblock(QString id) {
  const std::string key = id.toStdString();
  const QString what = QStringLiteral("bỏ chặn %1").arg(store_text::safeForLog(id));
  std::function<bool(Json&)> edit = [key](Json& map) { return map.erase(key) > 0; };
  const bool ok = co_await change(std::move(edit), what);
  co_return ok;
}

QCoro::Task<bool> BlockedDevices::change(std::function<bool(Json&)> edit, QString what) {
  // One change at a time, each on top of the stored result of the one before.
  std::shared_ptr<SharedWait> previous = lastChange_;
  auto mine = std::make_shared<SharedWait>();
  lastChange_ = mine;
  if (previous) co_await *previous;

  bool ok = false;
  try {
    co_await load();
    if (!unreadable_.isEmpty()) {
      log(QStringLiteral("[block] Danh sách thiết bị bị chặn chưa đọc được -> không %1").arg(what));
    } else {
      Json next = map_;
      if (!edit(next)) {
        ok = true;
      } else {
        const QString entry = QString::fromLatin1(kEntryKey);
        const QByteArray text = QByteArray::fromStdString(next.dump());
        SecretWrite written = co_await secrets_.write(entry, text);
        if (written.ok) {
          map_ = std::move(next);
          ok = true;
          publish();
        } else {
          log(QStringLiteral("[block] Không lưu được danh sách thiết bị bị chặn (%1): %2")
                  .arg(what, store_text::safeForLog(written.error)));
        }
      }
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("[block] Không lưu được danh sách thiết bị bị chặn (%1): %2")
            .arg(what, store_text::safeForLog(QString::fromUtf8(e.what()))));
    ok = false;
  }
  if (lastChange_ == mine) lastChange_.reset();
  mine->finish();
  co_return ok;
}

}  // namespace app
