#pragma once
// The language of the user interface: Vietnamese unless the user chose English.
#include <QString>

namespace app {

struct S {
  static inline bool english = false;
};

// The text in the interface's language.
inline QString tr(const QString& vietnamese, const QString& english) { return S::english ? english : vietnamese; }

}  // namespace app
