#include "app/common/store/secret_storage.h"

#include "platform/stores/secret_store.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>

#include <sodium.h>

namespace app {
namespace {

StoreFault faultOf(const platform::SecretFault& f) {
  StoreFault out;
  switch (f.kind) {
    case platform::SecretFaultKind::Unavailable: out.kind = StoreFault::Kind::unavailable; break;
    case platform::SecretFaultKind::Damaged: out.kind = StoreFault::Kind::damaged; break;
    case platform::SecretFaultKind::KeyUnusable: out.kind = StoreFault::Kind::keyUnusable; break;
    case platform::SecretFaultKind::Misconfigured: out.kind = StoreFault::Kind::misconfigured; break;
    case platform::SecretFaultKind::Unwritable: out.kind = StoreFault::Kind::unwritable; break;
  }
  out.file = QString::fromStdString(f.file.string());
  return out;
}

}  // namespace

QCoro::Task<SecretWrite> SecretStorage::moveAside(QString key, QString tag) {
  SecretRead stored = co_await read(key);
  if (stored.status == SecretRead::Status::absent) co_return SecretWrite{true, {}};
  if (stored.status == SecretRead::Status::failed) co_return SecretWrite{false, stored.error, stored.fault};
  const QString aside = key + QLatin1Char('.') + tag;
  SecretWrite kept = co_await write(aside, stored.value);
  if (!stored.value.isEmpty()) sodium_memzero(stored.value.data(), static_cast<size_t>(stored.value.size()));
  if (!kept.ok) co_return kept;
  SecretWrite removed = co_await remove(key);
  if (!removed.ok) co_return removed;
  removed.keptAt = location(aside);
  co_return removed;
}

struct PlatformSecretStorage::Worker {
  std::shared_ptr<platform::SecretStore> store;
  QThreadPool pool;  // one thread: calls run in the order they were made

  template <typename R, typename Fn>
  QFuture<R> run(Fn fn) {
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    pool.start([promise, fn = std::move(fn), store = store]() mutable {
      promise->addResult(fn(*store));
      promise->finish();
    });
    return future;
  }
};

PlatformSecretStorage::PlatformSecretStorage(std::unique_ptr<platform::SecretStore> store)
    : worker_(std::make_unique<Worker>()) {
  worker_->store = std::move(store);
  worker_->pool.setMaxThreadCount(1);
  worker_->pool.setExpiryTimeout(-1);
}

PlatformSecretStorage::~PlatformSecretStorage() { worker_->pool.waitForDone(); }

QCoro::Task<SecretRead> PlatformSecretStorage::read(QString key) {
  const std::string k = key.toStdString();
  QFuture<SecretRead> future = worker_->run<SecretRead>([k](platform::SecretStore& store) {
    std::string value, err;
    platform::SecretFault fault;
    SecretRead r;
    switch (store.Read(k, &value, &err, &fault)) {
      case platform::SecretStatus::Ok:
        r.status = SecretRead::Status::found;
        r.value = QByteArray(value.data(), static_cast<qsizetype>(value.size()));
        break;
      case platform::SecretStatus::NotFound:
        r.status = SecretRead::Status::absent;
        break;
      case platform::SecretStatus::Error:
        r.status = SecretRead::Status::failed;
        r.error = QString::fromStdString(err);
        r.fault = faultOf(fault);
        break;
    }
    if (!value.empty()) sodium_memzero(value.data(), value.size());
    return r;
  });
  co_return co_await future;
}

QCoro::Task<SecretWrite> PlatformSecretStorage::write(QString key, QByteArray value) {
  const std::string k = key.toStdString();
  QFuture<SecretWrite> future = worker_->run<SecretWrite>([k, value](platform::SecretStore& store) {
    std::string err;
    platform::SecretFault fault;
    SecretWrite w;
    w.ok = store.Write(k, std::string_view(value.constData(), static_cast<size_t>(value.size())), &err, &fault) ==
           platform::SecretStatus::Ok;
    if (!w.ok) {
      w.error = QString::fromStdString(err);
      w.fault = faultOf(fault);
    }
    return w;
  });
  co_return co_await future;
}

QCoro::Task<SecretWrite> PlatformSecretStorage::remove(QString key) {
  const std::string k = key.toStdString();
  QFuture<SecretWrite> future = worker_->run<SecretWrite>([k](platform::SecretStore& store) {
    std::string err;
    platform::SecretFault fault;
    SecretWrite w;
    w.ok = store.Delete(k, &err, &fault) == platform::SecretStatus::Ok;
    if (!w.ok) {
      w.error = QString::fromStdString(err);
      w.fault = faultOf(fault);
    }
    return w;
  });
  co_return co_await future;
}

QCoro::Task<SecretWrite> PlatformSecretStorage::moveAside(QString key, QString tag) {
  const std::string k = key.toStdString();
  const std::string t = tag.toStdString();
  QFuture<SecretWrite> future = worker_->run<SecretWrite>([k, t](platform::SecretStore& store) {
    std::string err, keptAt;
    platform::SecretFault fault;
    SecretWrite w;
    const platform::SecretStatus st = store.MoveAside(k, t, &keptAt, &err, &fault);
    w.ok = st != platform::SecretStatus::Error;
    if (w.ok) {
      w.keptAt = QString::fromStdString(keptAt);
    } else {
      w.error = QString::fromStdString(err);
      w.fault = faultOf(fault);
    }
    return w;
  });
  co_return co_await future;
}

QString PlatformSecretStorage::location(const QString& key) const {
  return QString::fromStdString(worker_->store->Location(key.toStdString()));
}

SecretStorage& SecretStorage::user() {
  static PlatformSecretStorage storage(platform::OpenUserSecretStore());
  return storage;
}

}  // namespace app
