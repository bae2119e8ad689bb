#pragma once
// Helpers of the plugin-client tests: the debug output, a failed task and reply maps.
#include "app/common/channel_call.h"
#include "engine/value.h"

#include <QStringList>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <initializer_list>
#include <optional>
#include <utility>

namespace client_test {

// Collects the debug output while alive.
class DebugLines {
 public:
  DebugLines() { previous_ = qInstallMessageHandler(&DebugLines::handle); }
  ~DebugLines() {
    qInstallMessageHandler(previous_);
    lines().clear();
  }
  static QStringList& lines() {
    static QStringList all;
    return all;
  }

 private:
  static void handle(QtMsgType, const QMessageLogContext&, const QString& msg) { lines() << msg; }
  QtMessageHandler previous_;
};

// The ChannelError the task ended with; none when it finished.
template <typename T>
QCoro::Task<std::optional<app::ChannelError>> failureOf(QCoro::Task<T> task) {
  try {
    co_await task;
  } catch (const app::ChannelError& e) {
    co_return e;
  }
  co_return std::nullopt;
}

inline engine::EncodableValue map(std::initializer_list<std::pair<const char*, engine::EncodableValue>> entries) {
  engine::EncodableMap m;
  for (const auto& [k, v] : entries) m[engine::EncodableValue(k)] = v;
  return m;
}

}  // namespace client_test
