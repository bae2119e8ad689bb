#include "app/common/store/secret_record_map.h"

#include "app/common/store/secret_storage.h"
#include "app/common/store/store_text.h"
#include "app/common/text/log_safe.h"

#include <QDebug>

namespace app {

using Json = nlohmann::ordered_json;

SecretRecordMap::SecretRecordMap(SecretStorage& secrets, QString entry, QString tag, QString list, Hooks hooks)
    : secrets_(secrets),
      entry_(std::move(entry)),
      tag_(std::move(tag)),
      list_(std::move(list)),
      hooks_(std::move(hooks)) {}

SecretRecordMap::~SecretRecordMap() = default;

void SecretRecordMap::setLog(std::function<void(const QString&)> log) { log_ = std::move(log); }

void SecretRecordMap::log(const QString& line) const {
  if (log_) {
    log_(line);
  } else {
    qWarning().noquote() << line;
  }
}

QCoro::Task<void> SecretRecordMap::load() {
  if (loaded_ && !retryRead_) co_return;
  std::shared_ptr<SharedWait> wait = pendingLoad_.join([this](std::shared_ptr<SharedWait> w) { read(w); });
  co_await *wait;
}

QCoro::Task<void> SecretRecordMap::read(std::shared_ptr<SharedWait> done) {
  QString failure;
  bool storageFailure = false;
  Json map = Json::object();
  try {
    SecretRead stored = co_await secrets_.read(entry_);
    QByteArray text;
    if (stored.status == SecretRead::Status::failed) {
      failure = stored.error;
      storageFailure = true;
    } else if (stored.status == SecretRead::Status::found) {
      text = stored.value;
    } else if (hooks_.whenAbsent) {
      text = co_await hooks_.whenAbsent();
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
    map_ = Json::object();
    unreadable_ = failure;
    retryRead_ = storageFailure;
    log(QStringLiteral("%1 Không đọc được %2 (%3); giữ nguyên bản đã lưu, không ghi đè")
            .arg(tag_, list_, logSafe(failure)));
  }
  loaded_ = true;
  pendingLoad_.release(done);
  if (hooks_.afterRead) hooks_.afterRead();
  done->finish();
}

QCoro::Task<bool> SecretRecordMap::change(std::function<bool(Json&)> edit, QString what) {
  // One change at a time, each on top of the stored result of the one before.
  std::shared_ptr<SharedWait> previous = lastChange_;
  auto mine = std::make_shared<SharedWait>();
  lastChange_ = mine;
  if (previous) co_await *previous;

  bool ok = false;
  try {
    co_await load();
    if (!unreadable_.isEmpty()) {
      const QString list = list_.left(1).toUpper() + list_.mid(1);
      log(QStringLiteral("%1 %2 chưa đọc được -> không %3").arg(tag_, list, what));
    } else {
      Json next = map_;
      if (!edit(next)) {
        ok = true;
      } else {
        const QByteArray text = QByteArray::fromStdString(next.dump());
        SecretWrite written = co_await secrets_.write(entry_, text);
        if (written.ok) {
          map_ = std::move(next);
          ok = true;
          if (hooks_.afterWrite) hooks_.afterWrite();
        } else {
          log(QStringLiteral("%1 Không lưu được %2 (%3): %4")
                  .arg(tag_, list_, what, logSafe(written.error)));
        }
      }
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("%1 Không lưu được %2 (%3): %4")
            .arg(tag_, list_, what, logSafe(QString::fromUtf8(e.what()))));
    ok = false;
  }
  if (lastChange_ == mine) lastChange_.reset();
  mine->finish();
  co_return ok;
}

QCoro::Task<bool> SecretRecordMap::put(std::string id, Json record, const Clock& clock, QString what) {
  std::function<bool(Json&)> edit = [id = std::move(id), record = std::move(record), &clock](Json& map) {
    Json stamped = record;
    stamped["at"] = store_text::nowText(clock).toStdString();
    map[id] = std::move(stamped);
    return true;
  };
  const bool ok = co_await change(std::move(edit), std::move(what));
  co_return ok;
}

}  // namespace app
