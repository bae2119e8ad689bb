#pragma once
// Tells the main window when the machine resumes from sleep (logind's PrepareForSleep(false)).
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace host {

class PowerEventWatcher : public QObject {
  Q_OBJECT
 public:
  explicit PowerEventWatcher(QWidget* window);
  bool connected() const { return connected_; }

 private slots:
  void onPrepareForSleep(bool sleeping);

 private:
  QPointer<QWidget> window_;
  bool connected_ = false;
};

}  // namespace host
