#include "fuzz/fuzz_support.h"

#include "app/core/transport/transport.h"

#include <QCoreApplication>

namespace fuzz {

void initQt() {
  static int argc = 1;
  static char name[] = "qel-fuzz";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance()) return;
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  new QCoreApplication(argc, argv);  // lives for the whole process
}

namespace {

bool unsafe(char32_t code) {
  const auto cat = QChar::category(code);
  return cat == QChar::Other_Control || cat == QChar::Other_Format || cat == QChar::Separator_Line ||
         cat == QChar::Separator_Paragraph;
}

}  // namespace

void checkLogSafe(const QString& in, qsizetype maxChars) {
  const QString out = app::logSafe(in, maxChars);
  FUZZ_CHECK(out.size() <= maxChars + 1);
  bool allSafe = true;
  for (qsizetype i = 0; i < in.size(); ++i) {
    const QChar c = in.at(i);
    if (c.isHighSurrogate() && i + 1 < in.size() && in.at(i + 1).isLowSurrogate()) {
      allSafe = allSafe && !unsafe(QChar::surrogateToUcs4(c, in.at(i + 1)));
      ++i;
    } else {
      allSafe = allSafe && !c.isSurrogate() && !unsafe(c.unicode());
    }
  }
  qsizetype from = 0;  // out, less a cut mark, is a subsequence of in
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out.at(i);
    if (c.isHighSurrogate()) {
      FUZZ_CHECK(i + 1 < out.size() && out.at(i + 1).isLowSurrogate());
      FUZZ_CHECK(!unsafe(QChar::surrogateToUcs4(c, out.at(i + 1))));
    } else if (c.isLowSurrogate()) {
      FUZZ_CHECK(i > 0 && out.at(i - 1).isHighSurrogate());
    } else {
      FUZZ_CHECK(!unsafe(c.unicode()));
    }
    if (i == out.size() - 1 && c == QChar(0x2026) && in.indexOf(c, from) < 0) break;
    const qsizetype at = in.indexOf(c, from);
    FUZZ_CHECK(at >= 0);
    from = at + 1;
  }
  if (allSafe && in.size() <= maxChars) FUZZ_CHECK(out == in);
}

}  // namespace fuzz
