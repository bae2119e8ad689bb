#pragma once
// The language of the user interface: Vietnamese unless the user chose English. Every text is a
// Vietnamese/English pair written where it is shown.
#include <QString>

namespace app {

struct S {
  static inline bool english = false;

  // The text in the interface's language.
  static QString t(const QString& vietnamese, const QString& english_) { return english ? english_ : vietnamese; }
};

inline QString tr(const QString& vietnamese, const QString& english) { return S::t(vietnamese, english); }

}  // namespace app
