#include "app/common/text/log_safe.h"

#include <algorithm>

namespace app {

QString logSafe(const QString& text, qsizetype maxChars) {
  QString out;
  out.reserve(std::min(text.size(), maxChars) + 1);
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
      const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
      const auto cat = QChar::category(code);
      if (cat != QChar::Other_Format && cat != QChar::Other_Control) {
        if (out.size() + 2 > maxChars) {
          out.append(QChar(0x2026));
          break;
        }
        out.append(c);
        out.append(text.at(i + 1));
      }
      ++i;
      continue;
    }
    if (c.isSurrogate()) continue;  // lone half of a pair
    const auto cat = c.category();
    if (cat == QChar::Other_Control || cat == QChar::Other_Format || cat == QChar::Separator_Line ||
        cat == QChar::Separator_Paragraph) {
      continue;
    }
    if (out.size() + 1 > maxChars) {
      out.append(QChar(0x2026));
      break;
    }
    out.append(c);
  }
  return out;
}

}  // namespace app
