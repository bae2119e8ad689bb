#pragma once
// A Qt application for tests (off screen), and a loop runner.
#include <QString>

#include <functional>

class QApplication;

namespace testing_support {

// Created on first use; lives until the test program ends.
QApplication* qtApp();

// Runs the event loop until cond() holds or the limit passes; returns cond().
bool runUntil(const std::function<bool()>& cond, int limitMs = 5000);

// Runs the event loop for a few turns (posted work settles).
void spin(int turns = 5);

// Spins, deletes what was deleted later, and spins again: widgets that closed are gone.
void settle();

// text without the first-strong isolates (U+2068, U+2069) that set names apart in sentences.
inline QString withoutIsolates(QString text) {
  text.remove(QChar(0x2068));
  text.remove(QChar(0x2069));
  return text;
}

// The user interface speaks English while it lives.
struct English {
  English();
  ~English();
  bool was;
};

}  // namespace testing_support
