#include "app/common/async.h"

#include <QDebug>
#include <QMetaObject>
#include <QPointer>

namespace app {
namespace {

QCoro::Task<> runDetached(QCoro::Task<> task, ErrorSink onError) {
  try {
    co_await std::move(task);
  } catch (...) {
    const QString text = currentExceptionText();
    if (onError) {
      onError(text);
    } else {
      qDebug().noquote() << "[async] tác vụ nền lỗi:" << text;
    }
  }
}

struct Unit {};

QCoro::Task<Unit> asUnit(QCoro::Task<void> task) {
  co_await std::move(task);
  co_return Unit{};
}

}  // namespace

void spawn(QCoro::Task<> task, ErrorSink onError) { (void)runDetached(std::move(task), std::move(onError)); }

void postToLoop(QObject* context, std::function<void()> fn) {
  QMetaObject::invokeMethod(
      context, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

QString currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("lỗi không rõ");
  }
}

QCoro::Task<bool> withTimeout(Clock& clock, QCoro::Task<void> task, qint64 ms) {
  auto result = co_await withTimeout<Unit>(clock, asUnit(std::move(task)), ms);
  co_return result.has_value();
}

}  // namespace app
