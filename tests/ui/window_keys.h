#pragma once
// Keys typed into a widget's window as the platform delivers them: each reaches whichever widget
// has the window's focus, so a widget that should hold the focus and does not misses them.
#include <QString>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace ui_test {

inline QWindow* windowOf(QWidget* w) {
  QWidget* top = w->window();
  top->winId();
  return top->windowHandle();
}

inline void typeInto(QWidget* w, const QString& text) {
  QWindow* window = windowOf(w);
  for (const QChar ch : text) {
    const QChar upper = ch.toUpper();
    const auto key = upper.unicode() < 0x80 ? Qt::Key(upper.unicode()) : Qt::Key_unknown;
    QTest::sendKeyEvent(QTest::Click, window, key, QString(ch), Qt::NoModifier);
  }
}

inline void keyInto(QWidget* w, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(windowOf(w), key, modifiers);
}

}  // namespace ui_test
