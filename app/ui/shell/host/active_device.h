#pragma once
// The dashboard modes and the device the mode's panels act on.
#include "app/ui/kit/glyph_icons.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace app::ui {

enum class QelMode { display, camera, audio };

QString modeTitle(QelMode mode);
StockIcon modeIcon(QelMode mode);
// "display", "camera", "audio".
QString modeName(QelMode mode);

// The user's pick and the holder last seen; the active device follows a stream when it moves,
// and the user can pick another afterwards.
struct ActiveDeviceState {
  std::optional<QString> chosen;
  std::optional<QString> lastHolder;

  // sessions: the registered session ids in order; holder: who holds the mode's stream.
  std::optional<QString> resolve(const QStringList& sessions, const std::optional<QString>& holder);
};

}  // namespace app::ui
