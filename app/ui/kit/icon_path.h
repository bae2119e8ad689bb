#pragma once
// SVG path data ("M4 12l5 0a2 2 0 1 0 4 0z") read into a QPainterPath.
#include <QPainterPath>
#include <QString>

#include <stdexcept>

namespace app::ui {

// Bad path data: the fixed message, the path text and the read position.
class PathFormatError : public std::runtime_error {
 public:
  PathFormatError(const QString& message, const QString& source, int position);
  const QString& message() const { return message_; }
  const QString& source() const { return source_; }
  int position() const { return position_; }

 private:
  QString message_;
  QString source_;
  int position_;
};

// Commands M L H V C S Q T A Z in both cases, implicit repetition and packed arc flags. Reading
// stops quietly at a character that is neither a command nor a number.
QPainterPath parseSvgPath(const QString& data);

}  // namespace app::ui
