#pragma once
// Device names from outside, and what a view that shows one may not do with it.
#include "app/ui/kit/surfaces/elided_text.h"
#include "tests/support/text_fit.h"

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

namespace screens_test {

struct Name {
  const char* what;
  QString name;
  QString shownPart;  // drawn somewhere when the name is shown plain (empty: nothing to look for)
};

inline const QString kHebrew = QString::fromUtf8("\u05D8\u05D0\u05D1\u05DC\u05D8 \u05E9\u05DC \u05D3\u05E0\u05D4");
inline const QString kArabic = QString::fromUtf8("\u062C\u0647\u0627\u0632");

inline std::vector<Name> hostileNames() {
  return {
      {"empty", QString(), QString()},
      {"10 000 characters", QString(10'000, QLatin1Char('W')), QStringLiteral("WWWW")},
      {"a direction override", QStringLiteral("\u202Eevil\u202C Tab"), QStringLiteral("evil")},
      {"markup", QStringLiteral("<b>x</b><img src=x>"), QStringLiteral("<b>x</b>")},
      {"right to left", kHebrew, kHebrew.left(5)},
      {"mixed, ending in a number", QStringLiteral("Galaxy ") + kArabic + QStringLiteral(" 2"), kArabic},
  };
}

// What a view does wrong with outside text, one line each.
inline QStringList plainFaults(QWidget* view, const Name& n) {
  QStringList faults;
  for (auto* l : view->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(view)) continue;
    const bool rich = l->textFormat() == Qt::RichText || (l->textFormat() != Qt::PlainText && Qt::mightBeRichText(l->text()));
    if (rich) faults << QStringLiteral("a label may show markup: ") + l->text().left(60);
  }
  const QString drawn = testing_support::drawnTextOf(view);
  for (const QChar ch : drawn) {
    const char16_t u = ch.unicode();
    // The first-strong isolates (U+2068, U+2069) are the views' own, around names in sentences.
    if ((u >= 0x202A && u <= 0x202E) || u == 0x2066 || u == 0x2067 ||
        (ch.category() == QChar::Other_Control && u != '\n'))
      faults << QStringLiteral("a control or direction character is drawn: U+%1").arg(int(u), 4, 16, QLatin1Char('0'));
  }
  if (!n.shownPart.isEmpty() && !drawn.contains(n.shownPart)) faults << QStringLiteral("the name is not drawn plain");
  faults << testing_support::textFaults(view);
  return faults;
}

// A text that holds the name and more is a sentence: the name is set apart as an isolate, and the
// sentence keeps its own direction (left to right in both languages).
inline QStringList sentenceFaults(QWidget* view, const Name& n) {
  QStringList faults;
  if (n.shownPart.isEmpty()) return faults;
  QStringList texts;
  for (auto* l : view->findChildren<QLabel*>())
    if (l->isVisibleTo(view)) texts << l->text();
  for (auto* e : view->findChildren<app::ui::QelElidedText*>())
    if (e->isVisibleTo(view)) texts << e->text();
  for (const QString& text : texts) {
    const qsizetype at = text.indexOf(n.shownPart);
    if (at < 0) continue;
    QString bare = text;
    bare.remove(QChar(0x2026));
    QString plainName = n.name;
    plainName.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    if (plainName.contains(bare.trimmed())) continue;  // the name alone
    const qsizetype open = text.lastIndexOf(QChar(0x2068), at);
    const qsizetype close = text.indexOf(QChar(0x2069), at);
    if (open < 0 || close < 0 || text.lastIndexOf(QChar(0x2069), at) > open)
      faults << QStringLiteral("the name is not set apart in: ") + text.left(80);
    if (text.isRightToLeft()) faults << QStringLiteral("the sentence reads right to left: ") + text.left(80);
  }
  return faults;
}

}  // namespace screens_test
