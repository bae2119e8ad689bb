#pragma once
// Names from outside inside the interface's sentences. A name is set apart as a first-strong
// isolate (U+2068 … U+2069): it keeps its own direction, and neither turns the sentence round nor
// pulls the words and marks next to it into its own run.
#include <QChar>
#include <QString>

namespace app {

inline constexpr char16_t kIsolateStart = 0x2068;  // FIRST STRONG ISOLATE
inline constexpr char16_t kIsolateEnd = 0x2069;    // POP DIRECTIONAL ISOLATE

// True for the characters that open or close an embedding, an override or an isolate.
inline bool isDirectionControl(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

// name as an isolate, ready to be put into a sentence; the name's own direction controls are
// dropped, so nothing in it ends the isolate early or reaches past it.
inline QString isolated(const QString& name) {
  QString out;
  out.reserve(name.size() + 2);
  out.append(QChar(kIsolateStart));
  for (const QChar c : name)
    if (!isDirectionControl(c)) out.append(c);
  out.append(QChar(kIsolateEnd));
  return out;
}

}  // namespace app
