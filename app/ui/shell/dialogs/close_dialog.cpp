/*
 * Asks whether to go to the tray or quit, and hands the answer to a callback. toTray_ and
 * remember_ hold the answer: a tap on an option or the tick row changes them, and rebuild() then
 * copies them to the widgets. Cancel just closes the modal route, while Confirm closes it and then
 * runs the callback with both values.
 */
#include "app/ui/shell/dialogs/close_dialog.h"

#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/surfaces/dialog_card.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/shell/dialogs/dialog_marks.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

QString CloseDialog::title() { return app::tr(QStringLiteral("Đóng QEL?"), QStringLiteral("Close QEL?")); }

CloseDialog::CloseDialog(Choice choice, QWidget* parent) : QWidget(parent), choice_(std::move(choice)) {
  setObjectName(QStringLiteral("close-dialog"));
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  tray_ = new QelChoiceOption(app::tr(QStringLiteral("Thu nhỏ xuống khay"), QStringLiteral("Minimize to tray")),
                              [this] {
                                // The option does not select itself when tapped. The dialog
                                // changes its own state and rebuild() updates both options, so
                                // exactly one is selected.
                                toTray_ = true;
                                rebuild();
                              });
  tray_->setObjectName(QStringLiteral("close-opt-tray"));
  exit_ = new QelChoiceOption(app::tr(QStringLiteral("Thoát hẳn"), QStringLiteral("Quit")), [this] {
    toTray_ = false;
    rebuild();
  });
  exit_->setObjectName(QStringLiteral("close-opt-exit"));
  rememberRow_ = new QelTickRow(app::tr(QStringLiteral("Không hỏi lại"), QStringLiteral("Don't ask again")),
                                QelType::body(12).font(), QelColors::textBody(), [this] {
                                  // The row reports a tap without a value, so the flag is flipped
                                  // here and then shown by rebuild().
                                  remember_ = !remember_;
                                  rebuild();
                                });
  rememberRow_->box()->setObjectName(QStringLiteral("close-remember"));
  rememberRow_->text()->setToolTip(
      app::tr(QStringLiteral("Đổi lại trong Cài đặt chung"), QStringLiteral("Change it in Settings")));
  col->addWidget(tray_);
  col->addSpacing(4);
  col->addWidget(exit_);
  col->addSpacing(12);
  col->addWidget(rememberRow_, 0, Qt::AlignLeft);

  cancel_ = new QelButton(app::tr(QStringLiteral("Huỷ"), QStringLiteral("Cancel")), [this] { cancel(); },
                          QelButtonKind::secondary);
  cancel_->setObjectName(QStringLiteral("close-cancel"));
  confirm_ = new QelButton(app::tr(QStringLiteral("Xác nhận"), QStringLiteral("Confirm")), [this] { confirm(); },
                           QelButtonKind::primary);
  confirm_->setObjectName(QStringLiteral("close-confirm"));
  card_ = new QelDialogCard(title(), {}, content, std::nullopt, {cancel_, confirm_}, 420);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(card_);
  // Shows the starting values: the tray option selected, the box not ticked.
  rebuild();
}

void CloseDialog::rebuild() {
  tray_->setSelected(toTray_);
  exit_->setSelected(!toTray_);
  rememberRow_->setTicked(remember_);
}

void CloseDialog::mousePressEvent(QMouseEvent* e) {
  // The QelDialogCard fills the whole dialog, so its own rectangle would catch presses everywhere.
  // The inner card is tested instead, with its corner mapped to this dialog's coordinates, which
  // the event position uses.
  QWidget* card = card_->card();
  if (card && QRect(card->mapTo(this, QPoint(0, 0)), card->size()).contains(e->position().toPoint())) {
    e->accept();
    return;
  }
  e->ignore();
}

void CloseDialog::cancel() {
  // choice_ is not called, so the caller receives no answer.
  if (auto* route = QelModalRoute::of(this)) route->pop();
}

void CloseDialog::confirm() {
  QelModalRoute* route = QelModalRoute::of(this);
  // A route that is already popped means the dialog is closing; a second Confirm in that time must
  // not run the choice again.
  if (!route || route->popped()) return;
  // The route deletes this dialog later; what the choice needs is copied before it closes.
  const Choice choice = choice_;
  const bool toTray = toTray_, remember = remember_;
  // Closing comes first, so the callback runs with the route already popped. From here on only the
  // local copies are used.
  route->pop();
  // With an empty callback, Confirm still closes the dialog.
  if (choice) choice(toTray, remember);
}

// Completion alone does not tell Confirm from Cancel; only the callback does. With a null context
// the callback is dropped without being called.
QCoro::Task<void> showCloseDialog(QPointer<QWidget> context, std::function<void(bool toTray, bool remember)> choice) {
  if (!context) co_return;
  auto* dialog = new CloseDialog(std::move(choice));
  auto shown = QelModalRoute::showAndWait(context->window(), dialog, true);
  co_await std::move(shown);
}

}  // namespace app::ui
