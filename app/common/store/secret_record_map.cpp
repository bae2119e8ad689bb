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

StoreFault SecretRecordMap::located(StoreFault fault, const QString& detail) const {
  const bool aboutTheEntry =
      fault.kind != StoreFault::Kind::keyUnusable && fault.kind != StoreFault::Kind::misconfigured;
  if (fault.file.isEmpty() && aboutTheEntry) fault.file = secrets_.location(entry_);
  fault.detail = detail;
  return fault;
}

void SecretRecordMap::setFaults(std::optional<StoreFault> read, std::optional<StoreFault> write) {
  const std::optional<StoreFault> before = fault();
  readFault_ = std::move(read);
  writeFault_ = std::move(write);
  if (fault() != before && watch_) watch_();
}

QCoro::Task<void> SecretRecordMap::read(std::shared_ptr<SharedWait> done) {
  QString failure;
  bool storageFailure = false;
  std::optional<StoreFault> fault;
  Json map = Json::object();
  try {
    SecretRead stored = co_await secrets_.read(entry_);
    QByteArray text;
    if (stored.status == SecretRead::Status::failed) {
      failure = stored.error;
      storageFailure = true;
      fault = stored.fault;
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
        fault = StoreFault{StoreFault::Kind::damaged, {}, {}};
      }
    }
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
    storageFailure = true;
    fault = StoreFault{};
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
  if (fault) fault = located(*fault, failure);
  setFaults(std::move(fault), writeFault_);
  if (hooks_.afterRead) hooks_.afterRead();
  done->finish();
}

QCoro::Task<std::shared_ptr<SharedWait>> SecretRecordMap::takeTurn() {
  // One change at a time, each on top of the stored result of the one before.
  std::shared_ptr<SharedWait> previous = lastChange_;
  auto mine = std::make_shared<SharedWait>();
  lastChange_ = mine;
  if (previous) co_await *previous;
  co_return mine;
}

void SecretRecordMap::endTurn(const std::shared_ptr<SharedWait>& mine) {
  if (lastChange_ == mine) lastChange_.reset();
  mine->finish();
}

QCoro::Task<bool> SecretRecordMap::change(std::function<bool(Json&)> edit, QString what) {
  const std::shared_ptr<SharedWait> mine = co_await takeTurn();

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
          setFaults(readFault_, std::nullopt);
          if (hooks_.afterWrite) hooks_.afterWrite();
        } else {
          log(QStringLiteral("%1 Không lưu được %2 (%3): %4")
                  .arg(tag_, list_, what, logSafe(written.error)));
          setFaults(readFault_, located(written.fault, written.error));
        }
      }
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("%1 Không lưu được %2 (%3): %4")
            .arg(tag_, list_, what, logSafe(QString::fromUtf8(e.what()))));
    ok = false;
  }
  endTurn(mine);
  co_return ok;
}

QCoro::Task<SecretWrite> SecretRecordMap::startFresh(QString tag) {
  const std::shared_ptr<SharedWait> mine = co_await takeTurn();
  SecretWrite result;
  try {
    co_await load();
    if (!canStartFresh()) {
      result.error = readable() ? QStringLiteral("the list reads") : unreadable_;
      if (readFault_) result.fault = *readFault_;
    } else {
      SecretWrite moved = co_await secrets_.moveAside(entry_, tag);
      if (!moved.ok) {
        log(QStringLiteral("%1 Không cất được %2 hỏng sang bên cạnh: %3").arg(tag_, list_, logSafe(moved.error)));
        result = moved;
      } else {
        map_ = Json::object();
        unreadable_.clear();
        retryRead_ = false;
        log(QStringLiteral("%1 Bắt đầu %2 mới; bản hỏng giữ ở %3")
                .arg(tag_, list_, logSafe(moved.keptAt.isEmpty() ? secrets_.location(entry_) : moved.keptAt)));
        // The empty list is stored at once: an absent entry could bring back an old one.
        SecretWrite written = co_await secrets_.write(entry_, QByteArrayLiteral("{}"));
        std::optional<StoreFault> writeFault;
        if (!written.ok) {
          log(QStringLiteral("%1 Không lưu được %2 (%3): %4")
                  .arg(tag_, list_, QStringLiteral("danh sách mới"), logSafe(written.error)));
          writeFault = located(written.fault, written.error);
        }
        setFaults(std::nullopt, std::move(writeFault));
        result.ok = true;
        result.keptAt = moved.keptAt;
        if (hooks_.afterRead) hooks_.afterRead();
      }
    }
  } catch (const std::exception& e) {
    result.ok = false;
    result.error = QString::fromUtf8(e.what());
  }
  endTurn(mine);
  co_return result;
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
