/*
 * Shows connection figures in a rounded bar with two icon switches. statusValuesOf() copies what
 * is needed from the controller into a plain struct; setValues() compares it with the last one
 * and, on a change, apply() writes the items again. The constructor creates the items once and
 * calls apply() so that they start from the default values. A StatusSwitch does not flip itself: a
 * tap only runs its callback, and the icon changes when setOn() is called, as apply() does with
 * new values.
 */
#include "app/ui/shell/status/status_bar.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/transitions/qel_jump_text.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

const QString kMissing = QStringLiteral("—");

// Used for the resolution and for the dash of a missing number; a frame rate or latency that is
// known takes displayValue().
QelTextStyle monoValue() {
  QelTextStyle s = app::QelType::mono(11, app::QelColors::textBody());
  s.size = 10.5;
  return s;
}

QelTextStyle displayValue() { return app::QelType::display(14, app::QelColors::textTitle()); }

void setLabelStyle(QLabel* label, const QelTextStyle& style) {
  label->setFont(style.font());
  QPalette pal = label->palette();
  // QLabel draws plain text in the WindowText colour of its palette.
  pal.setColor(QPalette::WindowText, style.color);
  label->setPalette(pal);
}

// The coloured dot before the device text.
class Dot : public QWidget {
 public:
  explicit Dot(int side) { setFixedSize(side, side); }
  void setColour(const QColor& c) {
    if (c == colour_) return;
    colour_ = c;
    update();
  }
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawEllipse(QRectF(rect()));
  }

 private:
  QColor colour_;
};

// A 1 × 12 line with 12 pixels on each side.
QWidget* separator() {
  class Line : public QWidget {
   public:
    // 12 + 1 + 12 = 25. The bar's layout has no spacing, so the gaps are part of the widget.
    Line() { setFixedSize(25, 12); }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.fillRect(QRect(12, 0, 1, 12), app::QelColors::glassBorder());
    }
  };
  return new Line;
}

QLabel* metricLabel(const QString& text) {
  // The trailing space is the gap to the value; apply() has to add it too when it sets the latency
  // label again.
  return plainTextLabel(text + QLatin1Char(' '), app::QelType::body(11).font(), app::QelColors::textMuted(), false);
}

}  // namespace

QelStatusValues statusValuesOf(const DashboardController& c) {
  QelStatusValues v;
  v.devices = int(c.sessions().size());
  v.fps = c.screenFps();
  v.latencyMs = c.screenPingMs();
  v.resolution = c.screenStreamResolution();
  // The stream's own resolution comes first. Without it, camera modes of 1920 by 1080 give
  // "1920×1080"; with neither, the field stays unset and the bar shows a dash.
  if (!v.resolution) {
    if (const auto modes = c.cameraModes())
      v.resolution = QString::number(modes->w) + QStringLiteral("×") + QString::number(modes->h);
  }
  v.logOn = c.showLog();
  v.meterOn = c.showThroughput();
  return v;
}

// ---- the switch ----

StatusSwitch::StatusSwitch(QString glyph, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), glyph_(std::move(glyph)), onTap_(std::move(onTap)) {
  setAttribute(Qt::WA_Hover);
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
}

void StatusSwitch::setOn(bool on, const QString& tooltip) {
  on_ = on;
  setToolTip(tooltip);
  setAccessibleName(tooltip);
  update();
}

QColor StatusSwitch::colour() const { return on_ ? app::QelColors::accent() : app::QelColors::textMuted(); }

void StatusSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovered_) {
    p.setPen(Qt::NoPen);
    p.setBrush(app::QelColors::chipBg());
    p.drawEllipse(QRectF(rect()));
  }
  const double side = 15;
  const QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
  const double stroke = QelGlyphs::strokeWidthFor(side);
  if (glyph_ == QStringLiteral("term") && on_) {
    // Filled while on: the screen solid, the prompt cut out of it.
    Glyph screen;
    QPainterPath frame;
    frame.addRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
    screen.fill = frame;
    // Painted first, since the prompt goes on top of it in onAccent(); the other order would hide
    // the prompt.
    paintGlyph(p, box, screen, colour(), stroke);
    Glyph prompt;
    prompt.stroke = QelGlyphs::parseSvgPath(QStringLiteral("M8 9l3 3l-3 3 M13 15l3 0"));
    paintGlyph(p, box, prompt, app::QelColors::onAccent(), stroke);
    return;
  }
  if (const auto g = QelGlyphs::glyph(glyph_)) paintGlyph(p, box, *g, colour(), stroke);
}

void StatusSwitch::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QWidget::enterEvent(e);
}

void StatusSwitch::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(e);
}

void StatusSwitch::mousePressEvent(QMouseEvent* e) {
  // Pressing another button clears the flag, so a left press is dropped if a right press follows
  // before the release.
  down_ = e->button() == Qt::LeftButton;
  e->accept();
}

void StatusSwitch::mouseReleaseEvent(QMouseEvent* e) {
  const bool wasDown = down_;
  // Cleared before the callback runs, so the switch is ready for a new press whatever onTap_ does.
  down_ = false;
  e->accept();
  // A tap needs a left press and a left release inside the switch: dragging out before letting go
  // cancels it, and an empty callback is skipped.
  if (wasDown && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) onTap_();
}

// ---- the bar ----

QelStatusBar::QelStatusBar(std::function<void()> toggleLog, std::function<void()> toggleMeter, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("status-bar"));
  setFixedHeight(kHeight);
  // Maximum lets the bar shrink below its size hint but not grow past it, so the pill gets no
  // wider than its content asks for.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kEnd, 0, kEnd, 0);
  row->setSpacing(0);

  dot_ = new Dot(kDot);
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  row->addSpacing(6);
  devices_ = plainTextLabel({}, app::QelType::body(11).font(), app::QelColors::textMuted(), false);
  devices_->setObjectName(QStringLiteral("status-devices"));
  row->addWidget(devices_, 0, Qt::AlignVCenter);
  row->addWidget(separator(), 0, Qt::AlignVCenter);

  fpsLabel_ = metricLabel(QStringLiteral("FPS"));
  row->addWidget(fpsLabel_, 0, Qt::AlignVCenter);
  fps_ = plainTextLabel(kMissing, monoValue().font(), monoValue().color, false);
  fps_->setObjectName(QStringLiteral("status-fps"));
  row->addWidget(fps_, 0, Qt::AlignVCenter);
  row->addWidget(separator(), 0, Qt::AlignVCenter);

  latencyLabel_ = metricLabel(app::tr(QStringLiteral("Trễ"), QStringLiteral("Latency")));
  row->addWidget(latencyLabel_, 0, Qt::AlignVCenter);
  latency_ = new app::QelJumpText(kMissing, monoValue());
  latency_->setObjectName(QStringLiteral("status-latency"));
  row->addWidget(latency_, 0, Qt::AlignVCenter);
  row->addWidget(separator(), 0, Qt::AlignVCenter);

  // The resolution gives way to the items around it and is cut with an ellipsis.
  resolution_ = new app::QelJumpText(kMissing, monoValue());
  resolution_->setObjectName(QStringLiteral("status-resolution"));
  resolution_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  resolution_->setMinimumWidth(0);
  row->addWidget(resolution_, 1, Qt::AlignVCenter);
  row->addSpacing(6);

  meter_ = new StatusSwitch(QStringLiteral("gauge"), std::move(toggleMeter));
  meter_->setObjectName(QStringLiteral("status-meter"));
  row->addWidget(meter_, 0, Qt::AlignVCenter);
  log_ = new StatusSwitch(QStringLiteral("term"), std::move(toggleLog));
  log_->setObjectName(QStringLiteral("status-log"));
  row->addWidget(log_, 0, Qt::AlignVCenter);
  // Fills in the texts and colours for the default values; the dot has no colour and the device
  // label no text until then.
  apply();
}

QString QelStatusBar::deviceText(int devices) {
  // 0 and below read as not connected, 1 takes the English singular and 3 gives "3 devices"; the
  // Vietnamese text has one form for all counts.
  if (devices <= 0) return app::tr(QStringLiteral("Chưa kết nối"), QStringLiteral("Not connected"));
  if (app::S::english) return devices == 1 ? QStringLiteral("1 device") : QStringLiteral("%1 devices").arg(devices);
  return QStringLiteral("%1 thiết bị").arg(devices);
}

// Only an unset value gives the dash; a set but empty string is shown as it is.
QString QelStatusBar::valueText(const std::optional<QString>& value) { return value ? *value : kMissing; }

void QelStatusBar::setValues(const QelStatusValues& values) {
  // The comparison covers each field of the struct, so a call with unchanged values touches no
  // item.
  if (applied_ && values == values_) return;
  values_ = values;
  apply();
}

void QelStatusBar::apply() {
  applied_ = true;
  const bool connected = values_.devices > 0;
  // dot_ is a plain QWidget pointer in the header because Dot is local to this file. The cast
  // depends on the constructor having put a Dot there.
  static_cast<Dot*>(dot_)->setColour(connected ? app::QelColors::accent() : app::QelColors::textMuted());
  devices_->setText(deviceText(values_.devices));
  setLabelStyle(devices_, app::QelType::body(11, 400, connected ? app::QelColors::textTitle() : app::QelColors::textMuted()));

  // The frame rate changes every second: no jump.
  fps_->setText(values_.fps ? QString::number(*values_.fps) : kMissing);
  setLabelStyle(fps_, values_.fps ? displayValue() : monoValue());

  latencyLabel_->setText(app::tr(QStringLiteral("Trễ"), QStringLiteral("Latency")) + QLatin1Char(' '));
  latency_->setStyle(values_.latencyMs ? displayValue() : monoValue());
  latency_->setText(values_.latencyMs ? QString::number(*values_.latencyMs) + QStringLiteral(" ms") : kMissing);
  resolution_->setStyle(monoValue());
  resolution_->setText(valueText(values_.resolution));

  // The tooltip names what the next tap is for, so it reads as the opposite of the current state.
  meter_->setOn(values_.meterOn, values_.meterOn
                                     ? app::tr(QStringLiteral("Ẩn đo băng thông"), QStringLiteral("Hide bandwidth meter"))
                                     : app::tr(QStringLiteral("Đo băng thông I/O"), QStringLiteral("I/O bandwidth meter")));
  log_->setOn(values_.logOn, values_.logOn ? app::tr(QStringLiteral("Ẩn log dev"), QStringLiteral("Hide dev log"))
                                           : app::tr(QStringLiteral("Hiện log dev"), QStringLiteral("Show dev log")));
  update();
}

// These getters read back what the items hold, so latencyText() gives "42 ms" or the dash, not a
// number.
QString QelStatusBar::deviceLabel() const { return devices_->text(); }
QString QelStatusBar::fpsText() const { return fps_->text(); }
QString QelStatusBar::latencyText() const { return latency_->text(); }
QString QelStatusBar::resolutionText() const { return resolution_->text(); }
QColor QelStatusBar::dotColour() const { return static_cast<Dot*>(dot_)->colour(); }

void QelStatusBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(app::QelColors::glassStrong());
  const QRectF r(rect());
  // A radius of half the height makes the ends half circles: a height of 30 gives 15.
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

}  // namespace app::ui
