#pragma once
// Device names from outside, and what a view that shows one may not do with it.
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

inline std::vector<Name> hostileNames() {
  return {
      {"empty", QString(), QString()},
      {"10 000 characters", QString(10'000, QLatin1Char('W')), QStringLiteral("WWWW")},
      {"a direction override", QStringLiteral("\u202Eevil\u202C Tab"), QStringLiteral("evil")},
      {"markup", QStringLiteral("<b>x</b><img src=x>"), QStringLiteral("<b>x</b>")},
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
    if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || (ch.category() == QChar::Other_Control && u != '\n'))
      faults << QStringLiteral("a control or direction character is drawn: U+%1").arg(int(u), 4, 16, QLatin1Char('0'));
  }
  if (!n.shownPart.isEmpty() && !drawn.contains(n.shownPart)) faults << QStringLiteral("the name is not drawn plain");
  faults << testing_support::textFaults(view);
  return faults;
}

}  // namespace screens_test
