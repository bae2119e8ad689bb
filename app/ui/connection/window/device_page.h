#pragma once
// The connection window's page for one device: its avatar and status, the four stream functions
// it may hold, the routes it may use, and at the foot connect, disconnect, stop waiting and the
// hold-to-forget button. The widgets stay; the window refreshes them from the controller at
// every rebuild, so a hold in progress, hover and focus survive the controller's notifications.
//
// Lifetime: the page and its foot belong to the connection window; every action looks its
// device up again first and does nothing once the device or the window is gone.
#include "app/link/session/session_manager.h"
#include "app/link/transport/transport.h"
#include "app/ui/connection/model/conn_model.h"
#include "app/ui/motion/core/qel_motion.h"

#include <qcoro/qcorotask.h>

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class QGraphicsOpacityEffect;
class QGridLayout;
class QHBoxLayout;
class QLabel;

namespace app {

class ConnAvatar;
class ConnButton;
class ConnectionWindow;
class DashboardController;
class ElidedLabel;
class Ticking;

namespace ui {
class QelButton;
class QelHoldButton;
}  // namespace ui

// The second line of a route row: in use, available, or why the route is not there.
QString routeSub(const DashboardController& controller, const ConnDevice& entry, TransportKind route);
// The device that holds a function, as the session registry has it.
std::optional<QString> holderOf(const DashboardController& controller, StreamFunction function);

// One stream function on the device page: an icon over its name, filled in the inverse colours
// while this device holds it; its tooltip shows after 300 ms.
class FuncTile : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kHeight = 58;
  static constexpr qint64 kFillMs = 200;
  static constexpr qint64 kTipMs = 300;
  static constexpr qreal kPendingOpacity = 0.4;

  FuncTile(StreamFunction function, QWidget* parent = nullptr);
  ~FuncTile() override;

  void setState(bool here, bool pending, const QString& tip);
  StreamFunction function() const { return function_; }
  bool here() const { return here_; }
  bool pending() const { return pending_; }
  QString tip() const { return tip_; }
  // The tooltip was asked for since the pointer came in.
  bool tipShown() const { return tipShown_; }
  // 0 = plain, 1 = filled; moves over 200 ms when this device gains or loses the function.
  qreal fill() const { return fill_.value(); }
  qreal paintOpacity() const { return pending_ ? kPendingOpacity : 1.0; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  StreamFunction function_;
  bool here_ = false;
  bool pending_ = false;
  QString tip_;
  bool tipShown_ = false;
  QelTween fill_{0};
  std::unique_ptr<TimerHandle> tipTimer_;
};

// A route row: a round badge with the route's icon, the title and up to two lines below it, and
// at the end a tick box (or, in the radio form, a dot in a circle). Its state follows the
// controller only: a click runs the action and leaves the mark as it is.
class TickRow : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kBadge = 32;
  static constexpr int kMark = 20;
  static constexpr qreal kDimOpacity = 0.5;

  TickRow(const QString& icon, const QString& title, bool radio, QWidget* parent = nullptr);

  void setState(const QString& sub, bool ticked, bool dim, bool tappable);
  bool radio() const { return radio_; }
  bool dim() const { return dim_; }
  bool tappable() const { return tappable_; }
  QString title() const;
  QString sub() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* e) override;
  void nextCheckState() override {}

 private:
  bool radio_;
  bool dim_ = false;
  bool tappable_ = true;
  ElidedLabel* title_;
  QLabel* sub_;
  QGraphicsOpacityEffect* fade_;
};

// The page's body: the header row, then for a device with a live session its functions and its
// routes.
class DevicePage : public QWidget {
  Q_OBJECT
 public:
  DevicePage(DashboardController* controller, ConnectionWindow* window, const QString& deviceId,
             QWidget* parent = nullptr);

  void refresh(const ConnDevice& entry, bool calling);
  QString deviceId() const { return id_; }
  ConnAvatar* avatar() const { return avatar_; }
  FuncTile* tile(StreamFunction function) const;
  TickRow* routeRow(TransportKind route, bool legacy) const;
  // The side text of the route section ("One route only", "Automatic · using Wi-Fi").
  QString routeSide() const;
  // Why the last stream change asked for here did not happen; empty when it did.
  QString funcNote() const;

 protected:
  bool event(QEvent* e) override;

 private:
  void tap(StreamFunction function);
  void toggleRoute(TransportKind route);
  void allRoutes();
  void switchRoute(TransportKind route);
  QCoro::Task<void> change(StreamFunction function, std::optional<QString> to);
  // The entry as the window sees it now, when it still has a live session.
  std::optional<ConnDevice> live() const;
  void setFuncNote(const QString& text);

  QPointer<DashboardController> controller_;
  QPointer<ConnectionWindow> window_;
  QString id_;
  ConnDevice entry_;
  bool calling_ = false;

  QHBoxLayout* headRow_;
  ConnAvatar* avatar_ = nullptr;
  Ticking* lines_;
  QWidget* funcs_;
  std::array<FuncTile*, 4> tiles_{};
  QLabel* funcNote_;
  QWidget* routes_;
  QLabel* routeSide_;
  std::array<TickRow*, 3> ticks_{};
  QLabel* tickHint_;
  ui::QelButton* useAll_;
  QWidget* legacy_;
  std::array<TickRow*, 3> radios_{};
};

// The page's foot: one full-width button by the device's state, its note, and for a paired device
// the hold-to-forget button with its note.
class DeviceFoot : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kHoldMs = 1000;

  DeviceFoot(DashboardController* controller, ConnectionWindow* window, const QString& deviceId,
             QWidget* parent = nullptr);

  void refresh(const ConnDevice& entry, bool calling);
  QString deviceId() const { return id_; }
  ConnButton* button() const { return button_; }
  ui::QelHoldButton* forget() const { return forget_; }
  QString note() const;
  QString forgetNote() const;

 private:
  void pressed();
  QCoro::Task<void> forgetNow();
  // The main button and the hold button side by side, or one under the other.
  void arrange(bool sideBySide);

  QPointer<DashboardController> controller_;
  QPointer<ConnectionWindow> window_;
  QString id_;
  QGridLayout* buttons_;
  bool sideBySide_ = false;
  ConnButton* button_;
  bool buttonOn_ = false;
  QLabel* note_;
  ui::QelHoldButton* forget_;
  QLabel* forgetNote_;
  bool forgetting_ = false;
  // Why the last forget did not happen.
  QString forgetFailure_;
};

}  // namespace app
