#include "app/common/store/secret_storage.h"

#include "platform/stores/secret_store.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>

#include <sodium.h>

namespace app {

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
    SecretRead r;
    switch (store.Read(k, &value, &err)) {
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
    SecretWrite w;
    w.ok = store.Write(k, std::string_view(value.constData(), static_cast<size_t>(value.size())), &err) ==
           platform::SecretStatus::Ok;
    if (!w.ok) w.error = QString::fromStdString(err);
    return w;
  });
  co_return co_await future;
}

QCoro::Task<SecretWrite> PlatformSecretStorage::remove(QString key) {
  const std::string k = key.toStdString();
  QFuture<SecretWrite> future = worker_->run<SecretWrite>([k](platform::SecretStore& store) {
    std::string err;
    SecretWrite w;
    w.ok = store.Delete(k, &err) == platform::SecretStatus::Ok;
    if (!w.ok) w.error = QString::fromStdString(err);
    return w;
  });
  co_return co_await future;
}

SecretStorage& SecretStorage::user() {
  static PlatformSecretStorage storage(platform::OpenUserSecretStore());
  return storage;
}

}  // namespace app
