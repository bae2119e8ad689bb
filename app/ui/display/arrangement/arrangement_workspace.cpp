/*
 * Assembles the arrangement view: a status line, the diagram or a message in its place, an
 * information line and a size table that slides open below. State flows one way: the source's
 * changed signal runs rebuild, which reads the source again and refreshes each part, while the
 * canvas's moved signal runs only updateInfo, as a drag alters nothing else. build creates the
 * widgets once and must finish before the first rebuild, which uses them all. The table's height
 * is driven by a tween whose callback touches the widgets, so the destructor takes things down in
 * a fixed order.
 */
#include "app/ui/display/arrangement/arrangement_workspace.h"

#include "app/common/ui_language.h"
#include "app/l10n/bidi.h"
#include "app/ui/display/arrangement/arrangement_canvas.h"
#include "app/ui/display/arrangement/arrangement_geometry.h"
#include "app/ui/display/arrangement/arrangement_parts.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/display/arrangement/size_calibration_panel.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/kit/surfaces/wait_badge.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace app::ui {

namespace {

// The holder's name set apart in a sentence, or the stand-in when nobody holds the screen.
QString holderText(const std::optional<QString>& holder, const QString& standIn) {
  // The name is free text, so it is isolated to keep a right-to-left name from reordering the
  // words and arrow around it.
  return holder ? app::isolated(*holder) : standIn;
}

constexpr char32_t kMonitorIcon = 0xE1C3;

// offered: the desktop lets the router run (real-size alignment can be turned on).
QString modeHelp(bool realSize, bool offered) {
  // The real-size text is tested first, as the caller sets realSize only when the router is also
  // offered. The plain arrow steps named here, 1 mm and 10 px, repeat nudgeStep and must change
  // with it.
  if (realSize)
    return S::t(QStringLiteral("Kéo màn để sắp xếp: tự dính cạnh, hít thẳng mép / tâm. Giữ Alt = kéo tự do. Mũi tên "
                               "nhích 1 mm, Shift + mũi tên 10 mm. Nháy đúp màn phụ = căn giữa. Tỉ lệ theo kích thước "
                               "thật."),
                QStringLiteral("Drag displays to arrange: they snap to edges and align edges / centers. Hold Alt to "
                               "drag freely. Arrow keys nudge 1 mm, Shift + arrow 10 mm. Double-click a secondary "
                               "display to center it. Drawn to physical scale."));
  if (!offered)
    return S::t(QStringLiteral("Kéo màn để sắp xếp: tự dính cạnh, hít thẳng mép / tâm. Giữ Alt = kéo tự do. Mũi tên "
                               "nhích 10 px, Shift + mũi tên 100 px. Nháy đúp màn phụ = căn giữa. Tỉ lệ theo pixel — "
                               "màn hình này tự đưa con trỏ qua các màn: không có căn chỉnh theo kích thước thật, đèn "
                               "mép hay thước đo ở đây."),
                QStringLiteral("Drag displays to arrange: they snap to edges and align edges / centers. Hold Alt to "
                               "drag freely. Arrow keys nudge 10 px, Shift + arrow 100 px. Double-click a secondary "
                               "display to center it. Drawn to pixel scale — this desktop moves the cursor between "
                               "displays itself: no real-size alignment, edge lights or ruler pills here."));
  return S::t(QStringLiteral("Kéo màn để sắp xếp như Windows: tự dính cạnh, hít thẳng mép / tâm. Giữ Alt = kéo tự do. "
                             "Mũi tên nhích 10 px, Shift + mũi tên 100 px. Nháy đúp màn phụ = căn giữa. Tỉ lệ theo "
                             "pixel — bật \"Căn chỉnh màn hình\" để xếp theo kích thước thật."),
              QStringLiteral("Drag displays to arrange as in Windows: they snap to edges and align edges / centers. "
                             "Hold Alt to drag freely. Arrow keys nudge 10 px, Shift + arrow 100 px. Double-click a "
                             "secondary display to center it. Drawn to pixel scale — turn on \"Display alignment\" to "
                             "arrange by real size."));
}

// The diagram's area, on the workspace background.
class Body : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QelColors::workspaceBg());
    p.drawRoundedRect(QRectF(rect()), 12, 12);
  }
};

// Shows its one child at the child's own height, cut off by its own: the table opens and closes
// by this box's height.
class ClipBox : public QWidget {
 public:
  using QWidget::QWidget;
  QWidget* child = nullptr;

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    // The child keeps its full height whatever the box's, so an animated box reveals the table
    // instead of squeezing it. The null check covers a resize that comes before the child is
    // assigned.
    if (child) child->setGeometry(0, 0, width(), child->sizeHint().height());
  }
};

// Replaces a tip whose text changed (a tip keeps the text it was made with).
QelInfoTip* retip(QelInfoTip* tip, const QString& text, QHBoxLayout* row, QWidget* owner) {
  // Returns the tip the caller must store in place of the one it passed, null when there is no
  // text. An unchanged text keeps the same widget, so frequent rebuilds do not replace a tip that
  // is in use.
  if (tip && tip->info() == text) {
    tip->setVisible(!text.isEmpty());
    return tip;
  }
  // Deletion waits for the event loop, so a tip whose own event led here is not destroyed under
  // it.
  if (tip) tip->deleteLater();
  if (text.isEmpty()) return nullptr;
  auto* fresh = new QelInfoTip(text, owner);
  // Index 1 is right after the text and before the stretch, so both rows must keep their text at
  // index 0.
  row->insertWidget(1, fresh);
  return fresh;
}

}  // namespace

// The source is only referenced here and must outlive the workspace, whose children read it.
DisplayWorkspace::DisplayWorkspace(ArrangementSource& source, QWidget* parent) : QWidget(parent), source_(source) {
  build();
}

// source_ is bound to *owned_, so owned_ has to be declared before source_ in the class.
DisplayWorkspace::DisplayWorkspace(DashboardController& controller, QWidget* parent)
    : QWidget(parent), owned_(makeControllerArrangementSource(controller)), source_(*owned_) {
  build();
}

// The tween goes first, because its callback writes to the table and its box. The direct children
// follow while owned_ still lives; left to QWidget's destructor, they would be deleted after the
// members and hold a dead source.
DisplayWorkspace::~DisplayWorkspace() {
  // The children go before the source they read.
  calibHeight_.reset();
  // Only direct children are listed: each deletes its own descendants, and a recursive list would
  // delete those twice.
  qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void DisplayWorkspace::build() {
  setObjectName(QStringLiteral("display-workspace"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 14, 16, 14);
  col->setSpacing(10);

  statusRow_ = new QWidget(this);
  auto* statusLine = new QHBoxLayout(statusRow_);
  statusLine->setContentsMargins(0, 0, 0, 0);
  statusLine->setSpacing(6);
  status_ = new QelElidedText(QString(), QelType::body(13, 500).font(), QelColors::textTitle(), 1, statusRow_);
  status_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  status_->setObjectName(QStringLiteral("display-status"));
  statusLine->addWidget(status_, 0);
  statusLine->addStretch(1);
  col->addWidget(statusRow_);

  body_ = new Body(this);
  auto* stack = new QStackedLayout(body_);
  // One page shows at a time, and rebuild selects it by index, so the order of the addWidget calls
  // matters: 0 the mirror message, 1 the canvas, 2 an empty page.
  stack->setStackingMode(QStackedLayout::StackOne);
  mirror_ = new QWidget(body_);
  auto* mirrorCol = new QVBoxLayout(mirror_);
  mirrorCol->addStretch(1);
  mirrorCol->addWidget(new QelIcon(StockIcon{kMonitorIcon}, 44, QelColors::textMuted(), mirror_), 0, Qt::AlignHCenter);
  auto* mirrorText = new QelElidedText(QString(), QelType::body(13).font(), QelColors::textBody(), 1, mirror_);
  mirrorText->setAlignment(Qt::AlignHCenter);
  mirrorText->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  mirrorText->setObjectName(QStringLiteral("display-mirror-text"));
  mirrorText->setText(S::t(QStringLiteral("Tablet đang hiện y hệt màn chính"),
                           QStringLiteral("The tablet shows the same image as the main display")));
  mirrorCol->addWidget(mirrorText);
  mirrorCol->addStretch(1);
  stack->addWidget(mirror_);
  canvas_ = new ArrangementCanvas(source_, body_);
  stack->addWidget(canvas_);
  stack->addWidget(new QWidget(body_));
  col->addWidget(body_, 1);

  // A child of body_ but not a page of its stack, so it floats over the current page and
  // placeBadge has to position it.
  badge_ = new WaitBadge(QString(), std::nullopt, body_);
  badge_->setObjectName(QStringLiteral("display-wait"));
  badge_->hide();

  infoRow_ = new QWidget(this);
  auto* infoLine = new QHBoxLayout(infoRow_);
  infoLine->setContentsMargins(2, 0, 2, 0);
  infoLine->setSpacing(6);
  info_ = new QelElidedText(QString(), QelType::body(12).font(), QelColors::textBody(), 1, infoRow_);
  info_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  info_->setObjectName(QStringLiteral("display-info"));
  infoLine->addWidget(info_, 0);
  infoLine->addStretch(1);
  col->addWidget(infoRow_);

  auto* clip = new ClipBox(this);
  calibBox_ = clip;
  calibBox_->setFixedHeight(0);
  calib_ = new SizeCalibrationPanel(source_, calibBox_);
  clip->child = calib_;
  col->addWidget(calibBox_);
  calibHeight_ = std::make_unique<QelTween>(0);
  // Each tween step resizes the box, and the layout gives the rest of the height to the diagram.
  // Under half a pixel the table is hidden, so a closed table cannot take keyboard focus.
  calibHeight_->onChange([this] {
    calibBox_->setFixedHeight(qRound(calibHeight_->value()));
    calib_->setVisible(calibHeight_->value() > 0.5);
  });
  calib_->hide();

  // A move changes only the offset text, so the rest is not rebuilt at each step of a drag.
  connect(canvas_, &ArrangementCanvas::moved, this, [this] { updateInfo(); });
  connect(&source_, &ArrangementSource::changed, this, [this] { rebuild(); });
  rebuild();
}

// Refreshes everything from the source and can run at any time, even in the middle of a drag or a
// table animation. The canvas is rebuilt before updateInfo, which reads its layout and positions.
void DisplayWorkspace::rebuild() {
  const QList<DisplayInfo> displays = source_.displays();
  // Two questions in one value: whether it is set says a change is under way, and its content says
  // which, true for starting and false for stopping.
  const auto pending = source_.screenPending();
  const auto holder = source_.screenHolderName();
  bool mirroring = false;
  for (const auto& d : displays) mirroring = mirroring || (d.isVirtual && d.cloned);
  // Real size only where the router runs: elsewhere the desktop crosses by pixels.
  const bool offered = source_.cursorRouterOffered();
  const bool realSize = source_.cursorRouterEnabled() && offered;

  // Status line.
  QString status, tip;
  // Mirroring comes first, since a mirrored tablet has no place of its own to arrange even when a
  // session holds the screen. The holder comes next, then the plain hint, and the driver message
  // is left for an empty display list.
  if (mirroring) {
    status = S::t(QStringLiteral("Đang phản chiếu → ") + holderText(holder, QStringLiteral("máy tính bảng")),
                  QStringLiteral("Mirroring → ") + holderText(holder, QStringLiteral("tablet")));
    tip = S::t(QStringLiteral("Chọn \"Mở rộng\" ở hàng Chế độ (tab Hiển thị bên trái) để tablet có màn riêng và sắp "
                              "xếp được."),
               QStringLiteral("Pick \"Extend\" in the Mode row (Display tab on the left) to give the tablet its own "
                              "screen to arrange."));
  } else if (holder) {
    status = S::t(QStringLiteral("Đang chiếu → "), QStringLiteral("Showing on ")) + app::isolated(*holder);
    tip = modeHelp(realSize, offered);
  } else if (!displays.isEmpty()) {
    status = S::t(QStringLiteral("Kéo màn để sắp xếp"), QStringLiteral("Drag displays to arrange"));
    tip = modeHelp(realSize, offered);
  } else {
    status = S::t(QStringLiteral("Chưa thấy màn ảo"), QStringLiteral("No virtual display"));
    tip = S::t(QStringLiteral("Bật driver màn ảo để sắp xếp."),
               QStringLiteral("Enable the virtual display driver to arrange displays."));
  }
  status_->setText(status);
  statusTip_ = retip(statusTip_, tip, static_cast<QHBoxLayout*>(statusRow_->layout()), statusRow_);
  // While a start or stop is under way the badge tells the state, so the line is hidden.
  statusRow_->setVisible(!pending.has_value());

  // Body.
  canvas_->rebuild();
  auto* stack = static_cast<QStackedLayout*>(body_->layout());
  // During a start or stop the mirror message gives way to the diagram, which stays behind the
  // badge as long as there are displays.
  if (mirroring && !pending) stack->setCurrentIndex(0);
  else if (!displays.isEmpty()) stack->setCurrentIndex(1);
  else stack->setCurrentIndex(2);

  if (pending) {
    const QString text =
        *pending ? S::t(QStringLiteral("Đang chiếu màn hình → ") + holderText(holder, QStringLiteral("máy tính bảng")) +
                            QStringLiteral("…"),
                        QStringLiteral("Starting the screen → ") + holderText(holder, QStringLiteral("tablet")) +
                            QStringLiteral("…"))
                 : S::t(QStringLiteral("Đang dừng chiếu màn hình…"), QStringLiteral("Stopping the screen…"));
    // The badge is replaced only when its text differs, so repeated rebuilds during one wait keep
    // the same widget. The new pointer is stored at once, as resizeEvent and waitText use badge_
    // without a null check.
    if (badge_->text() != text) {
      delete badge_;
      badge_ = new WaitBadge(text, std::nullopt, body_);
      badge_->setObjectName(QStringLiteral("display-wait"));
    }
    badge_->show();
    // The pages are siblings of the badge, so it is raised above the one now shown.
    badge_->raise();
    placeBadge();
  } else {
    badge_->hide();
  }

  updateInfo();

  // The calibration table.
  const bool show = !displays.isEmpty() && realSize && !mirroring;
  // Rows are filled before the height is measured, since sizeHint depends on them. The lambda
  // holds its own copy of the list, so it stays valid if it is called after this function returns.
  calib_->rebuild(displays, [displays](const DisplayInfo& d) { return displayNameOf(d, displays); });
  const int target = show ? calib_->sizeHint().height() : 0;
  // Set here as well as in ClipBox, which lays the table out only when the box itself is resized;
  // new rows alone do not cause that.
  calib_->setGeometry(0, 0, calibBox_->width(), std::max(0, calib_->sizeHint().height()));
  // The comparison uses the tween's target, not its current value, so a rebuild in the middle of
  // an animation towards the same height leaves it running.
  if (show != calibShown_ || (show && std::abs(calibHeight_->target() - target) > 0.5)) {
    // True whenever the table's visibility flips, so closing is animated too. A table that stays
    // shown but changes height, say from 120 to 156, has opening false and takes the new height at
    // once.
    const bool opening = show != calibShown_;
    calibShown_ = show;
    if (opening && !QelMotion::reduced()) calibHeight_->animateTo(target, kTableAnimMs, QelCurves::standard);
    else if (!calibHeight_->running() || !opening) calibHeight_->set(target);
  }
}

// Describes the selected display. The offset from the primary is in the tip whenever it exists,
// but joins the line itself only while the display is dragged or nudged, as in "Display 2 ·
// 2560×1440 · 27.0″ · center +1600 / −180 px".
void DisplayWorkspace::updateInfo() {
  const auto sel = source_.selectedDisplay();
  const QList<DisplayInfo> displays = source_.displays();
  QString text, tip;
  if (!sel) {
    text = S::t(QStringLiteral("Chưa thấy màn ảo"), QStringLiteral("No virtual display"));
  } else if (sel->isVirtual && sel->cloned) {
    text = S::t(QStringLiteral("Phản chiếu màn chính · "), QStringLiteral("Mirroring main display · ")) +
           QString::number(sel->width) + QStringLiteral("×") + QString::number(sel->height);
  } else {
    text = displayNameOf(*sel, displays) + QStringLiteral(" · ") + QString::number(sel->width) + QStringLiteral("×") +
           QString::number(sel->height);
    const auto physAll = source_.displayPhysical();
    std::optional<QString> physText, offset;
    if (const auto it = physAll.constFind(sel->gdiName); it != physAll.cend()) {
      text += QStringLiteral(" · ") + inchesText(it->diagonalInch());
      physText = physicalText(*it);
    }
    // The position is the one drawn, snapped drag or nudge included, while the layout supplies the
    // sizes, so the offset is right before anything is applied.
    if (const auto at = canvas_->positionOf(sel->gdiName))
      offset = centerOffsetText(*sel, *at, canvas_->layout(), displays, canvas_->realSize());
    // An empty drag target never equals a name, so no drag counts as not moving.
    const bool moving = canvas_->dragTarget() == sel->gdiName || canvas_->pendingOf(sel->gdiName);
    if (offset && moving) text += QStringLiteral(" · ") + *offset;
    QStringList tips;
    if (physText) tips << *physText;
    if (offset) tips << *offset;
    tip = tips.join(QStringLiteral(" · "));
  }
  info_->setText(text);
  auto* row = static_cast<QHBoxLayout*>(infoRow_->layout());
  infoTip_ = retip(infoTip_, tip, row, infoRow_);
}

// The height right now, which during an animation lies between closed and open.
int DisplayWorkspace::calibrationHeight() const { return calibBox_->height(); }
// isVisibleTo asks whether the row would show if the workspace did, so the text is also available
// before the window is on screen. waitText works the same way.
QString DisplayWorkspace::statusText() const { return statusRow_->isVisibleTo(this) ? status_->text() : QString(); }
// Hides QWidget::statusTip: this is the text of the help tip beside the status line, not Qt's
// property.
QString DisplayWorkspace::statusTip() const { return statusTip_ ? statusTip_->info() : QString(); }
QString DisplayWorkspace::infoText() const { return info_->text(); }
QString DisplayWorkspace::infoTip() const { return infoTip_ ? infoTip_->info() : QString(); }
QString DisplayWorkspace::waitText() const { return badge_->isVisibleTo(this) ? badge_->text() : QString(); }
bool DisplayWorkspace::mirrorMessageShown() const {
  return static_cast<QStackedLayout*>(body_->layout())->currentWidget() == mirror_;
}

void DisplayWorkspace::placeBadge() {
  badge_->adjustSize();
  // Leaves at least 16 px on each side: in a 400 px body a badge that wants 500 gets 368 and
  // starts at x = 16. The outer max keeps the width from going negative in a body under 32 px.
  const int w = std::min(badge_->sizeHint().width(), std::max(0, body_->width() - 32));
  badge_->setGeometry((body_->width() - w) / 2, body_->height() - badge_->sizeHint().height() - 16, w,
                      badge_->sizeHint().height());
}

void DisplayWorkspace::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Qt passes a resize to the widget's layout before this handler, so body_ already has its new
  // size here.
  if (badge_->isVisible()) placeBadge();
}

// The workspace owns the source it makes for the controller, so the controller must outlive the
// returned widget.
QWidget* makeDisplayWorkspace(DashboardController& controller, QWidget* parent) {
  return new DisplayWorkspace(controller, parent);
}

}  // namespace app::ui
