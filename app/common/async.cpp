#include "app/common/async.h"

#include <QDebug>
#include <QMetaObject>
#include <QPointer>

#include <mutex>

namespace app {
namespace {

UncaughtErrorHook& uncaughtHook() {
  static UncaughtErrorHook* hook = new UncaughtErrorHook();
  return *hook;
}

void reportUncaught(const QString& text) {
  // A copy: the hook may install another while it runs.
  const UncaughtErrorHook hook = uncaughtHook();
  if (hook && hook(text)) return;
  qDebug().noquote() << "[async] tác vụ nền lỗi:" << text;
}

QCoro::Task<> runDetached(QCoro::Task<> task, ErrorSink onError) {
  try {
    co_await std::move(task);
  } catch (...) {
    const QString text = currentExceptionText();
    if (onError) {
      onError(text);
    } else {
      reportUncaught(text);
    }
  }
}

struct Unit {};

// The loop that workers hand their results to, while it exists. Never destroyed, so it
// outlives every worker.
struct WorkerGate {
  std::mutex mutex;
  QCoreApplication* loop = nullptr;
};

WorkerGate& workerGate() {
  static WorkerGate* gate = new WorkerGate();
  return *gate;
}

void closeWorkerGate() {
  WorkerGate& gate = workerGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  gate.loop = nullptr;
}

QCoro::Task<Unit> asUnit(QCoro::Task<void> task) {
  co_await std::move(task);
  co_return Unit{};
}

}  // namespace

void spawn(QCoro::Task<> task, ErrorSink onError) { (void)runDetached(std::move(task), std::move(onError)); }

UncaughtErrorHook setUncaughtErrorHook(UncaughtErrorHook hook) {
  UncaughtErrorHook earlier = std::move(uncaughtHook());
  uncaughtHook() = std::move(hook);
  return earlier;
}

void postToLoop(QObject* context, std::function<void()> fn) {
  QMetaObject::invokeMethod(
      context, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

QCoreApplication* openWorkerGate() {
  QCoreApplication* app = QCoreApplication::instance();
  WorkerGate& gate = workerGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (app && gate.loop != app) {
    gate.loop = app;
    qAddPostRoutine(closeWorkerGate);
  }
  return app;
}

std::atomic<int>& runningWorkers() {
  static std::atomic<int> count{0};
  return count;
}

bool postFromWorker(std::function<void()> fn) {
  WorkerGate& gate = workerGate();
  std::lock_guard<std::mutex> lock(gate.mutex);
  if (!gate.loop) return false;
  QMetaObject::invokeMethod(gate.loop, std::move(fn), Qt::QueuedConnection);
  return true;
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
