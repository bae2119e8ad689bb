#include "app/ui/shell/host/active_device.h"

#include "app/common/ui_language.h"

namespace app::ui {

QString modeTitle(QelMode mode) {
  switch (mode) {
    case QelMode::display: return app::tr(QStringLiteral("Màn hình"), QStringLiteral("Display"));
    case QelMode::camera: return QStringLiteral("Camera");
    case QelMode::audio: return app::tr(QStringLiteral("Âm thanh"), QStringLiteral("Audio"));
  }
  return {};
}

StockIcon modeIcon(QelMode mode) {
  switch (mode) {
    case QelMode::display: return StockIcon{0xE1C3};  // monitor
    case QelMode::camera: return StockIcon{0xE4B7};   // camera
    case QelMode::audio: return StockIcon{0xE6C5};    // speaker
  }
  return {};
}

QString modeName(QelMode mode) {
  switch (mode) {
    case QelMode::display: return QStringLiteral("display");
    case QelMode::camera: return QStringLiteral("camera");
    case QelMode::audio: return QStringLiteral("audio");
  }
  return {};
}

std::optional<QString> ActiveDeviceState::resolve(const QStringList& sessions, const std::optional<QString>& holder) {
  if (sessions.isEmpty()) {
    lastHolder.reset();
    return std::nullopt;
  }
  if (!holder) {
    lastHolder.reset();
  } else if (holder != lastHolder && sessions.contains(*holder)) {
    lastHolder = holder;
    chosen = holder;
  }
  if (chosen && sessions.contains(*chosen)) return chosen;
  return sessions.first();
}

}  // namespace app::ui
