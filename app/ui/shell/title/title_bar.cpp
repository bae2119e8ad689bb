/*
 * Lays out the title row and turns each click into a call on the window, the shell or a dialog.
 * The window is looked up with window() at the time of the click, not stored. Dialogs are started
 * through app::spawn with a QPointer to the bar, so a bar deleted meanwhile leaves them a null
 * pointer and not a dangling one. The drag area and the maximise button share toggleMaximised().
 */
#include "app/ui/shell/title/title_bar.h"

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/ui/kit/logo.h"
#include "app/ui/shell/about/info_dialog.h"
#include "app/ui/shell/report/report_dialog.h"
#include "app/ui/shell/settings/settings_dialog.h"
#include "app/ui/shell/update/update_views.h"
#include "app/ui/shell/window/host_window_shell.h"
#include "app/ui/theme/qel_colors.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace app::ui {
namespace {

constexpr double kIconSize = 16;

StockIcon material(char32_t codePoint) { return StockIcon{codePoint}; }

// A 1 × 18 line in the glass border colour.
class Divider : public QWidget {
 public:
  Divider() { setFixedSize(1, 18); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QelColors::glassBorder()); }
};

}  // namespace

// The glyph passed to the base is named again in paintEvent(), which does the drawing here; a
// change of icon has to be made in both places.
CloseTitleButton::CloseTitleButton(std::function<void()> onTap, const QString& tooltip, QWidget* parent)
    : HoverIconButton(material(0xE16A), kIconSize, QelColors::textBody(), std::move(onTap), tooltip, 28, parent) {}

// The constant is opaque, so its alpha is replaced by 0.2 for a light tint. Without hover the
// result is fully transparent.
QColor CloseTitleButton::hoverFill() const {
  QColor red = QColor::fromRgba(kHoverRed);
  red.setAlphaF(0.2f);
  return hovered() ? red : QColor(Qt::transparent);
}

// Does not call the base's painting, so both the hover circle and the icon have to be drawn here.
void CloseTitleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovered()) {
    p.setPen(Qt::NoPen);
    p.setBrush(hoverFill());
    p.drawEllipse(QRectF(rect()));
  }
  // Centres the icon: in a button 28 px wide it starts at (28 - 16) / 2 = 6.
  const QRectF iconRect((width() - kIconSize) / 2.0, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
  paintStockIcon(p, iconRect, material(0xE16A), QelColors::textBody());
}

TitleDragArea::TitleDragArea(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Hands the move to the window system, which then follows the pointer, so no move handler is
// needed here. Before the native window exists there is no handle and the press does nothing.
// Accepting the event keeps it from going on to the bar.
void TitleDragArea::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
  }
  e->accept();
}

// Other buttons are accepted too, but change nothing.
void TitleDragArea::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) QelTitleBar::toggleMaximised(window());
  e->accept();
}

QelTitleBar::QelTitleBar(DashboardController& controller, QWidget* parent) : QelTitleBar(controller, nullptr, parent) {}

// The widgets stand from left to right in the order they are added. shell may be null; the to-tray
// button is the one that asks for it.
QelTitleBar::QelTitleBar(DashboardController& controller, HostWindowShell* shell, QWidget* parent)
    : QWidget(parent), controller_(controller), shell_(shell) {
  setObjectName(QStringLiteral("title-bar"));
  setFixedHeight(kHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addSpacing(16);
  row->addWidget(new QelLogo(12, QelColors::textTitle()), 0, Qt::AlignVCenter);
  drag_ = new TitleDragArea;
  // The drag area alone has a stretch, so it takes all the spare width and keeps the buttons at
  // the right edge.
  row->addWidget(drag_, 1);
  update_ = new UpdateTitleButton([this] { app::spawn(showUpdateDialog(QPointer<QWidget>(this), controller_)); });
  update_->setObjectName(QStringLiteral("titlebar-update"));
  row->addWidget(update_, 0, Qt::AlignVCenter);
  settings_ = new HoverIconButton(material(0xE57F), kIconSize, QelColors::textBody(),
                                  [this] { app::spawn(showQelSettingsDialog(QPointer<QWidget>(this), controller_)); },
                                  app::tr("Cài đặt chung", "Settings"));
  settings_->setObjectName(QStringLiteral("titlebar-settings"));
  info_ = new HoverIconButton(material(0xE33D), kIconSize, QelColors::textBody(),
                              [this] {
                                // The report opens over the window, also after the bar was made again.
                                QPointer<QWidget> where(window());
                                // Copied out so that the inner callback does not capture this: the
                                // bar may be gone when the report is asked for, while the
                                // controller outlives it.
                                DashboardController* controller = &controller_;
                                app::spawn(showQelInfoDialog(QPointer<QWidget>(this), [where, controller] {
                                  app::spawn(showQelReportDialog(where, *controller));
                                }));
                              },
                              app::tr("Thông tin (Info)", "Info"));
  info_->setObjectName(QStringLiteral("titlebar-info"));
  // The casts give the list one element type, which the loop needs because the buttons are of
  // different classes.
  for (QWidget* b : {static_cast<QWidget*>(settings_), static_cast<QWidget*>(info_)})
    row->addWidget(b, 0, Qt::AlignVCenter);
  row->addSpacing(7);
  row->addWidget(new Divider, 0, Qt::AlignVCenter);
  row->addSpacing(7);
  tray_ = new HoverIconButton(material(0xE69B), kIconSize, QelColors::textBody(),
                              [this] {
                                // Tested on each click: without a shell, or after it was
                                // destroyed, the window is minimised the ordinary way.
                                if (shell_) {
                                  shell_->minimizeToTray();
                                } else {
                                  window()->showMinimized();
                                }
                              },
                              app::tr("Thu nhỏ xuống khay", "Minimize to tray"));
  minimise_ = new HoverIconButton(material(0xE516), kIconSize, QelColors::textBody(),
                                  [this] { window()->showMinimized(); }, app::tr("Thu nhỏ", "Minimize"));
  maximise_ = new HoverIconButton(material(0xE1AE), kIconSize, QelColors::textBody(),
                                  [this] { toggleMaximised(window()); },
                                  app::tr("Phóng to / khôi phục", "Maximize / restore"));
  // A close request: with the shell preventing the close, it reaches the shell's close routing.
  close_ = new CloseTitleButton([this] { window()->close(); }, app::tr("Đóng", "Close"));
  tray_->setObjectName(QStringLiteral("titlebar-tray"));
  minimise_->setObjectName(QStringLiteral("titlebar-minimize"));
  maximise_->setObjectName(QStringLiteral("titlebar-maximize"));
  close_->setObjectName(QStringLiteral("titlebar-close"));
  for (QWidget* b : {static_cast<QWidget*>(tray_), static_cast<QWidget*>(minimise_), static_cast<QWidget*>(maximise_),
                     static_cast<QWidget*>(close_)}) {
    row->addWidget(b, 0, Qt::AlignVCenter);
  }
  row->addSpacing(6);
}

// Static and given the window, so the drag area can use it without knowing the bar. A null window
// is ignored.
void QelTitleBar::toggleMaximised(QWidget* window) {
  if (!window) return;
  if (window->isMaximized()) {
    window->showNormal();
  } else {
    window->showMaximized();
  }
}

// The colour is read on each paint, so a repaint is enough to pick up a new one.
void QelTitleBar::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), QelColors::bgSurface()); }

}  // namespace app::ui
