#pragma once
// Text from outside made fit for one log line.
#include <QString>

namespace app {

// Control, format (bidi and the like) and line or paragraph separator characters and lone
// surrogates are dropped, and the text is cut at kLogSafeMaxChars UTF-16 units (an ellipsis
// marks the cut).
inline constexpr qsizetype kLogSafeMaxChars = 256;
QString logSafe(const QString& text, qsizetype maxChars = kLogSafeMaxChars);

}  // namespace app
