#pragma once
// Reading back what the controller hands PowerShell: -EncodedCommand text and quoted literals.
#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace touch_test {

// The text PowerShell reads from an -EncodedCommand argument.
inline QString psDecode(const QString& base64) {
  const QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
  QString text;
  for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
    text.append(QChar(char16_t(quint8(bytes[i]) | (quint8(bytes[i + 1]) << 8))));
  }
  return text;
}

// The single-quoted literals of a PowerShell line, unescaped.
inline QStringList psLiterals(const QString& line) {
  static const QRegularExpression literal(QStringLiteral("'((?:[^']|'')*)'"));
  QStringList out;
  for (auto it = literal.globalMatch(line); it.hasNext();) {
    out << it.next().captured(1).replace(QStringLiteral("''"), QStringLiteral("'"));
  }
  return out;
}

}  // namespace touch_test
