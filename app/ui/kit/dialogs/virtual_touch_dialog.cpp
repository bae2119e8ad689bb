/*
 * Tells the user that Windows has the virtual touch screen switched off and drives the attempt to
 * turn it back on. The state is the pair busy_ and failed_, which rebuild() turns into message,
 * button label and tap handlers, so a change to the flags needs a rebuild() after it. A tap on the
 * enable button runs enable(), which waits for the controller and then pops the modal route or
 * offers another try.
 */
#include "app/ui/kit/dialogs/virtual_touch_dialog.h"

#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/surfaces/dialog_card.h"
#include "app/ui/shell/modal_dialog_frame.h"

namespace app::ui {

QString VirtualTouchDialog::title() {
  return app::tr(QStringLiteral("Cảm ứng ảo đang bị tắt"), QStringLiteral("Virtual touch is disabled"));
}

QString VirtualTouchDialog::firstMessage() {
  return app::tr(
      QStringLiteral("Màn cảm ứng ảo của QEL đang bị tắt trong Windows nên chạm và bút từ tablet không điều khiển "
                     "được máy tính. Bật lại trong Windows? Windows sẽ hỏi quyền quản trị (UAC) — bấm Có."),
      QStringLiteral("QEL's virtual touch screen is disabled in Windows, so touch and pen from the tablet cannot "
                     "control this PC. Re-enable it in Windows? Windows will ask for administrator permission "
                     "(UAC) — click Yes."));
}

QString VirtualTouchDialog::failureMessage() {
  return app::tr(QStringLiteral("Chưa bật lại được (hộp UAC bị từ chối hoặc đóng). Thử lại, hoặc mở Device Manager "
                                "→ Human Interface Devices → HID-compliant touch screen → Enable device."),
                 QStringLiteral("Could not re-enable it (the UAC prompt was declined or closed). Try again, or open "
                                "Device Manager → Human Interface Devices → HID-compliant touch screen → Enable "
                                "device."));
}

VirtualTouchDialog::VirtualTouchDialog(DashboardController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("vtouch-dialog"));
  later_ = new QelButton(app::tr(QStringLiteral("Để sau"), QStringLiteral("Later")), {}, QelButtonKind::secondary);
  later_->setObjectName(QStringLiteral("vtouch-later"));
  enable_ = new QelButton(QString(), {}, QelButtonKind::primary);
  enable_->setObjectName(QStringLiteral("vtouch-enable"));
  card_ = new QelDialogCard(title(), firstMessage(), nullptr, std::nullopt, {later_, enable_}, 420);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(card_);
  // Gives enable_ its first label and both buttons their handlers. It must come after card_ is
  // created, because it dereferences it.
  rebuild();
}

VirtualTouchDialog::~VirtualTouchDialog() = default;

QString VirtualTouchDialog::message() const { return card_->messageLabel() ? card_->messageLabel()->text() : QString(); }

void VirtualTouchDialog::rebuild() {
  if (card_->messageLabel()) card_->messageLabel()->setText(failed_ ? failureMessage() : firstMessage());
  if (busy_)
    enable_->setLabel(app::tr(QStringLiteral("Đang chờ UAC…"), QStringLiteral("Waiting for UAC…")));
  else if (failed_)
    enable_->setLabel(app::tr(QStringLiteral("Thử lại"), QStringLiteral("Try again")));
  else
    enable_->setLabel(app::tr(QStringLiteral("Bật lại"), QStringLiteral("Re-enable")));
  // While busy both handlers are empty, so a second tap cannot start a parallel request and Later
  // cannot close the dialog mid-wait.
  later_->setOnTap(busy_ ? std::function<void()>() : [this] { close(); });
  enable_->setOnTap(busy_ ? std::function<void()>() : [this] { app::spawn(enable()); });
}

void VirtualTouchDialog::mousePressEvent(QMouseEvent* e) {
  QWidget* card = card_->card();
  // The inner card's rectangle is mapped into this widget's coordinates, since the press position
  // is given in them.
  if (card && QRect(card->mapTo(this, QPoint(0, 0)), card->size()).contains(e->position().toPoint())) {
    e->accept();
    return;
  }
  // Qt passes an ignored press on to the parent widget, so a press beside the card is not
  // swallowed here.
  e->ignore();
}

// Hides QWidget::close(), so a call inside this class pops the modal route; outside a route it
// does nothing.
void VirtualTouchDialog::close() {
  if (auto* route = QelModalRoute::of(this)) route->pop();
}

QCoro::Task<void> VirtualTouchDialog::enable() {
  busy_ = true;
  failed_ = false;
  rebuild();
  // The dialog can be destroyed during the wait. This guard lives in the coroutine frame and is
  // tested before a member is touched again.
  QPointer<VirtualTouchDialog> self(this);
  const bool works = co_await controller_.enableVirtualTouch();
  // Closed meanwhile (a click on the barrier): the result is dropped.
  if (!self) co_return;
  QelModalRoute* route = QelModalRoute::of(this);
  // The dialog can outlive the pop of its route; a late result must then not pop it again or
  // rebuild.
  if (!route || route->popped()) co_return;
  if (works) {
    route->pop();
    co_return;
  }
  busy_ = false;
  failed_ = true;
  rebuild();
}

QCoro::Task<void> showVirtualTouchDialog(QPointer<QWidget> context, DashboardController& controller) {
  if (!context) co_return;
  auto* dialog = new VirtualTouchDialog(controller);
  auto shown = QelModalRoute::showAndWait(context->window(), dialog, true);
  co_await std::move(shown);
}

QCoro::Task<void> checkVirtualTouchAfterEnable(QPointer<QWidget> context, DashboardController& controller) {
  const bool off = co_await controller.refreshVirtualTouch();
  // context is tested after the wait because it can be destroyed or hidden while the health is
  // being read.
  if (!off || !context || !context->isVisible() || controller.isDisposed()) co_return;
  co_await showVirtualTouchDialog(context, controller);
}

}  // namespace app::ui
