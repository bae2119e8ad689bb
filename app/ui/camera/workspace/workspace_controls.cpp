/*
 * Draws the controls laid over the camera preview and turns mouse taps into callbacks given at
 * construction. State runs one way: a tap reports to the owner and leaves the mode, look and
 * recording state as they were, and the owner pushes the new state back through setMode, setLook
 * or setState, which repaint. The empty state has no such setter, so a new target needs a new
 * widget. The clickable classes share one tap rule: a left press is remembered in down_ and the
 * release has to land inside the widget.
 */
#include "app/ui/camera/workspace/workspace_controls.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/common/ui_language.h"
#include "app/l10n/bidi.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/motion/transitions/qel_step_blink.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kPhotoGlyph = 0xE4B6;
constexpr char32_t kVideoGlyph = 0xE6A8;
constexpr char32_t kPauseGlyph = 0xE47C;
constexpr char32_t kPlayGlyph = 0xE4CB;
constexpr char32_t kCameraOffGlyph = 0xE43D;
// The most a tablet's name takes of the empty state's line.
constexpr int kEmptyNameWidth = 220;

// At 86% opacity the preview still shows through. It is worked out at each paint, so a fill
// follows whatever bgSurface() returns then.
QColor glass() {
  QColor c = app::QelColors::bgSurface();
  c.setAlphaF(0.86f);
  return c;
}

// Shared by sizeHint and paintEvent of a segment, so the label is measured in the font it is drawn
// in.
QFont pillFont() { return app::QelType::body(12.5, 500).font(); }

}  // namespace

// ---- mode pill

class CamModePill::Segment : public QWidget {
 public:
  Segment(CamModePill* pill, CamMode mode, const StockIcon& icon, const QString& label,
          std::function<void(CamMode)> onPick)
      : pill_(pill), mode_(mode), icon_(icon), label_(label), onPick_(std::move(onPick)) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // 12 left padding, 16 icon, 6 gap, the label and 14 right padding: a label of 36 px gives 84.
  // paintEvent repeats these numbers (the label starts at 12 + 16 + 6 = 34), so change both
  // together.
  QSize sizeHint() const override { return {12 + 16 + 6 + QFontMetrics(pillFont()).horizontalAdvance(label_) + 14, 32}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool current = pill_->mode() == mode_;
    if (current) {
      p.setPen(Qt::NoPen);
      p.setBrush(app::QelColors::accent());
      p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    }
    const QColor ink = current ? app::QelColors::onAccent() : app::QelColors::textBody();
    paintStockIcon(p, QRectF(12, (height() - 16) / 2.0, 16, 16), icon_, ink);
    p.setFont(pillFont());
    p.setPen(ink);
    p.drawText(QRectF(12 + 16 + 6, 0, width() - 34, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               label_);
  }
  // The press is not passed on to QWidget and so stays accepted, which brings the release here
  // even when the pointer has left. A press of another button clears down_ and drops a tap in
  // progress.
  void mousePressEvent(QMouseEvent* e) override { down_ = e->button() == Qt::LeftButton; }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool tap = down_ && rect().contains(e->position().toPoint());
    down_ = false;
    if (tap && onPick_) onPick_(mode_);
  }

 private:
  CamModePill* pill_;
  CamMode mode_;
  StockIcon icon_;
  QString label_;
  std::function<void(CamMode)> onPick_;
  bool down_ = false;
};

CamModePill::CamModePill(std::function<void(CamMode)> onPick, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("cam-mode-pill"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);
  row->setSpacing(2);
  photo_ = new Segment(this, CamMode::photo, StockIcon{kPhotoGlyph}, app::tr(QStringLiteral("Ảnh"), QStringLiteral("Photo")),
                       onPick);
  photo_->setObjectName(QStringLiteral("cam-mode-photo"));
  video_ = new Segment(this, CamMode::video, StockIcon{kVideoGlyph}, QStringLiteral("Video"), onPick);
  video_->setObjectName(QStringLiteral("cam-mode-video"));
  row->addWidget(photo_);
  row->addWidget(video_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Does not call the pick callback, so the owner may use it inside that callback without a loop.
// Both segments repaint because one loses the fill as the other gains it.
void CamModePill::setMode(CamMode mode) {
  mode_ = mode;
  photo_->update();
  video_->update();
}

QWidget* CamModePill::segment(CamMode mode) const { return mode == CamMode::photo ? photo_ : video_; }

void CamModePill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(app::QelColors::glassBorder(), 1));
  p.setBrush(glass());
  // A 1 px line is centred on its path, so the half pixel inset keeps all of it inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

// ---- shutter

CamShutter::CamShutter(std::function<void()> onPress, QWidget* parent) : QWidget(parent), onPress_(std::move(onPress)) {
  setObjectName(QStringLiteral("cam-shutter"));
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  morph_.onChange([this] { update(); });
  new app::QelPress(this);
}

// Disc and square are one rounded square with different numbers: side 42 with radius 21 is a full
// circle, side 22 with radius 6 a small square. That lets setLook blend them by plain
// interpolation. Photo mode ignores recording.
CamShutter::Shape CamShutter::shapeOf(CamMode mode, bool recording) {
  if (mode == CamMode::photo) return {42, 21, QColor(Qt::white)};
  if (recording) return {22, 6, kRed};
  return {42, 21, kRed};
}

void CamShutter::setLook(CamMode mode, bool recording) {
  const Shape target = shapeOf(mode, recording);
  // True exactly when the target is the small square, so the early return on an unchanged target
  // cannot leave the ring in an old colour. That return also keeps repeated calls from restarting
  // a morph under way.
  recording_ = mode == CamMode::video && recording;
  if (target.side == to_.side && target.radius == to_.radius && target.colour == to_.colour) return;
  // now() reads from_, to_ and the tween, so the shape on screen has to be taken before any of
  // them changes. If recording stops halfway through the morph, at side 32 and radius 13.5, the
  // way back to 42 and 21 starts there without a jump.
  from_ = now();
  to_ = target;
  morph_.set(0);
  morph_.animateTo(1, app::QelMotion::reduced() ? 0 : kMorphMs, app::QelCurves::standard);
  update();
}

// The tween starts at 1, so before the first setLook this gives to_, the red disc.
CamShutter::Shape CamShutter::now() const {
  const double t = morph_.value();
  return {from_.side + (to_.side - from_.side) * t, from_.radius + (to_.radius - from_.radius) * t,
          qelLerpColor(from_.colour, to_.colour, t)};
}

double CamShutter::shapeSide() const { return now().side; }
double CamShutter::shapeRadius() const { return now().radius; }
QColor CamShutter::shapeColour() const { return now().colour; }
QColor CamShutter::ringColour() const { return recording_ ? kRed : QColor(Qt::white); }

void CamShutter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The path is inset by half the line, 2 px, so the 4 px ring ends at the widget's edge. The
  // shade uses the same path at 6 px and has to be drawn first, so that 1 px of it stays visible
  // inside the ring.
  const QRectF ring = QRectF(rect()).adjusted(kRing / 2, kRing / 2, -kRing / 2, -kRing / 2);
  // A faint shade under the ring keeps it apart from a white picture.
  p.setPen(QPen(QColor(0, 0, 0, 60), kRing + 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(ring);
  p.setPen(QPen(ringColour(), kRing));
  p.drawEllipse(ring);
  const Shape s = now();
  p.setPen(Qt::NoPen);
  p.setBrush(s.colour);
  const QRectF shape((width() - s.side) / 2, (height() - s.side) / 2, s.side, s.side);
  p.drawRoundedRect(shape, s.radius, s.radius);
}

void CamShutter::mousePressEvent(QMouseEvent* e) { down_ = e->button() == Qt::LeftButton; }

// Qt hands the second press of a double click to mousePressEvent too, so two quick clicks run the
// action twice.
void CamShutter::mouseReleaseEvent(QMouseEvent* e) {
  const bool tap = down_ && rect().contains(e->position().toPoint());
  down_ = false;
  if (tap && onPress_) onPress_();
}

// ---- round button

CamRoundButton::CamRoundButton(int size, const StockIcon& icon, double iconSize, std::function<void()> onTap,
                               QWidget* parent)
    : QWidget(parent), size_(size), icon_(icon), iconSize_(iconSize), onTap_(std::move(onTap)) {
  setFixedSize(size, size);
  setCursor(Qt::PointingHandCursor);
  new app::QelPress(this);
}

void CamRoundButton::setIcon(const StockIcon& icon) {
  icon_ = icon;
  update();
}

void CamRoundButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(app::QelColors::glassBorder(), 1));
  p.setBrush(glass());
  p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  paintStockIcon(p, QRectF((width() - iconSize_) / 2, (height() - iconSize_) / 2, iconSize_, iconSize_), icon_,
                 app::QelColors::textTitle());
}

void CamRoundButton::mousePressEvent(QMouseEvent* e) { down_ = e->button() == Qt::LeftButton; }

void CamRoundButton::mouseReleaseEvent(QMouseEvent* e) {
  const bool tap = down_ && rect().contains(e->position().toPoint());
  down_ = false;
  if (tap && onTap_) onTap_();
}

// ---- recording information

QString recordingTime(qint64 elapsedMs) {
  // A negative time counts as zero and part seconds are dropped, so 59,999 ms reads 00:59. Minutes
  // do not roll over into hours: 3,725,000 ms reads 62:05.
  const qint64 seconds = std::max<qint64>(0, elapsedMs) / 1000;
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

class CamRecInfo::Pill : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(CamShutter::kRed, 1.5));
    p.setBrush(glass());
    const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  }
};

namespace {

// Setting colour does not repaint; the caller has to call update(), as setState does. The header
// can hold this local class only as a QWidget pointer, and the casts back are valid because the
// constructor below sets dot_ to a Dot.
class Dot : public QWidget {
 public:
  Dot() { setFixedSize(8, 8); }
  QColor colour = CamShutter::kRed;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(rect()));
  }
};

}  // namespace

CamRecInfo::CamRecInfo(std::function<void()> onPause, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("cam-rec-info"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  pill_ = new Pill;
  pill_->setFixedHeight(34);
  auto* inner = new QHBoxLayout(pill_);
  inner->setContentsMargins(12, 0, 14, 0);
  inner->setSpacing(8);
  dot_ = new Dot;
  blink_ = new app::QelStepBlink(dot_);
  blink_->setFixedSize(8, 8);
  inner->addWidget(blink_, 0, Qt::AlignVCenter);
  time_ = new QelElidedText(recordingTime(0), app::QelType::mono(13, std::nullopt, 500).font(),
                            app::QelColors::textTitle());
  time_->setObjectName(QStringLiteral("cam-rec-time"));
  inner->addWidget(time_, 0, Qt::AlignVCenter);
  row->addWidget(pill_);
  pause_ = new CamRoundButton(34, StockIcon{kPauseGlyph}, 16, std::move(onPause));
  pause_->setObjectName(QStringLiteral("cam-rec-pause"));
  row->addWidget(pause_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Comes last because it writes to the time, dot, blink and pause widgets made above.
  setState(false, 0);
}

// No timer runs here: the time moves when the owner calls again with a new elapsedMs. One callback
// serves both pausing and resuming, so the owner has to tell them apart from its own state.
void CamRecInfo::setState(bool paused, qint64 elapsedMs) {
  paused_ = paused;
  time_->setText(recordingTime(elapsedMs));
  static_cast<Dot*>(dot_)->colour = paused ? app::QelColors::textMuted() : CamShutter::kRed;
  dot_->update();
  blink_->setActive(!paused);
  // Icon and tooltip show what a tap will do, not the present state.
  pause_->setIcon(StockIcon{paused ? kPlayGlyph : kPauseGlyph});
  pause_->setToolTip(paused ? app::tr(QStringLiteral("Tiếp tục quay"), QStringLiteral("Resume recording"))
                            : app::tr(QStringLiteral("Tạm dừng"), QStringLiteral("Pause")));
  pause_->setAccessibleName(pause_->toolTip());
}

QString CamRecInfo::timeText() const { return time_->text(); }
QColor CamRecInfo::dotColour() const { return static_cast<Dot*>(dot_)->colour; }

// ---- empty state

CamEmptyState::CamEmptyState(const std::optional<QString>& targetName, bool hasTarget, bool movable,
                             std::function<void()> onTurnOn, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("cam-empty"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  column->addStretch(1);
  column->addWidget(new QelIcon(StockIcon{kCameraOffGlyph}, 44, app::QelColors::textMuted()), 0, Qt::AlignHCenter);
  QString text;
  if (!hasTarget) {
    text = app::tr(QStringLiteral("Chưa nối máy tính bảng"), QStringLiteral("No tablet connected"));
  } else {
    // The name is cut to a part of the line, so the sentence always ends.
    const QFont font = app::QelType::body(15, 500).font();
    const auto name = [&](const char* standIn) {
      return targetName ? app::isolated(QFontMetrics(font).elidedText(*targetName, Qt::ElideRight, kEmptyNameWidth))
                        : QString::fromUtf8(standIn);
    };
    text = app::tr(QStringLiteral("Camera của ") + name("máy tính bảng") + QStringLiteral(" đang tắt"),
                   QStringLiteral("Camera on ") + name("the tablet") + QStringLiteral(" is off"));
  }
  line_ = new QelElidedText(text, app::QelType::body(15, 500).font(), app::QelColors::textTitle(), 2);
  line_->setObjectName(QStringLiteral("cam-empty-text"));
  line_->setAlignment(Qt::AlignHCenter);
  column->addWidget(line_);
  // Without a target button_ stays null and onTurnOn is dropped, so callers of button() have to
  // check for null.
  if (!hasTarget) {
    auto* hint = new QelElidedText(app::tr(QStringLiteral("Mở QEL trên máy tính bảng rồi kết nối ở ô Kết nối."),
                                           QStringLiteral("Open QEL on the tablet, then connect from the Connection card.")),
                                   app::QelType::body(13).font(), app::QelColors::textMuted(), 3);
    hint->setObjectName(QStringLiteral("cam-empty-hint"));
    hint->setAlignment(Qt::AlignHCenter);
    column->addWidget(hint);
  } else {
    button_ = new QelButton(movable ? app::tr(QStringLiteral("Chuyển camera sang máy này"), QStringLiteral("Move camera here"))
                                    : app::tr(QStringLiteral("Bật camera"), QStringLiteral("Turn on camera")),
                            std::move(onTurnOn), QelButtonKind::primary, StockIcon{kVideoGlyph});
    button_->setObjectName(QStringLiteral("cam-empty-on"));
    column->addSpacing(4);
    column->addWidget(button_, 0, Qt::AlignHCenter);
  }
  column->addStretch(1);
}

QString CamEmptyState::line() const { return line_->text(); }

}  // namespace app::ui
