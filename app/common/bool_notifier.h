#pragma once
// A bool that others watch: changed is emitted only when the value changes.
#include <QObject>

namespace app {

class BoolNotifier : public QObject {
  Q_OBJECT
 public:
  bool value() const { return value_; }
  void set(bool v) {
    if (v == value_) return;
    value_ = v;
    Q_EMIT changed(v);
  }

 Q_SIGNALS:
  void changed(bool value);

 private:
  bool value_ = false;
};

}  // namespace app
