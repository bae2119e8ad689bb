/*
 * Builds one audio channel's column: a meter card with a header above an equaliser card. State
 * arrives by two paths: refresh() re-reads the controller and replaces the feed, while the feed's
 * own change signal calls showLevel() alone. Both end in the header being laid out again, since
 * the level text's width decides what is left for the title and the wait chip. Header and column
 * position their children by hand in place(), without a Qt layout.
 */
#include "app/ui/audio/workspace/channel_column.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/audio/workspace/eq_card.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/fit_box.h"
#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/motion/transitions/qel_jump_text.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kMicGlyph = 0xE3E1;
constexpr char32_t kSpeakerGlyph = 0xE6C5;
constexpr int kChipSpinner = 9;

QColor withOpacity(QColor c, float a) {
  c.setAlphaF(a);
  return c;
}

}  // namespace

AudioCard::AudioCard(QWidget* child, QWidget* parent) : QWidget(parent) {
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(kInset, kInset, kInset, kInset);
  fill->setSpacing(0);
  fill->addWidget(child);
}

void AudioCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintCardBox(p, QRectF(rect()), app::QelColors::bgSurface(), Qt::transparent, kRadius);
}

// Holds two alternative labels in one row, of which setLabel() shows one and hides the other.
LevelText::LevelText(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("level-text"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  jump_ = new app::QelJumpText({}, app::QelType::display(16));
  jump_->setObjectName(QStringLiteral("level-jump"));
  row->addWidget(jump_, 0, Qt::AlignRight | Qt::AlignVCenter);
  plain_ = new QelElidedText({}, app::QelType::mono(10.5).font(), app::QelColors::textMuted());
  plain_->setObjectName(QStringLiteral("level-plain"));
  plain_->setAlignment(Qt::AlignRight);
  row->addWidget(plain_, 0, Qt::AlignRight | Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setLabel(QString(QChar(0x2014)), app::QelColors::accent());
}

void LevelText::setLabel(const QString& label, const QColor& colour) {
  label_ = label;
  // Matches a run without spaces, then a unit of letters: "-12.3 dB" gives "-12.3" and "dB". A
  // lone dash has no unit and goes to the plain text.
  static const QRegularExpression numberAndUnit(QStringLiteral("^(\\S+)\\s+([A-Za-z]+)$"));
  const auto m = numberAndUnit.match(label);
  if (m.hasMatch()) {
    QString number = m.captured(1);
    // A typographic minus sign is turned into an ASCII hyphen, so the jump text gets one form of
    // negative number.
    number.replace(QChar(0x2212), QLatin1Char('-'));
    jump_->setStyle(app::QelType::display(16, colour));
    jump_->setTrailing(app::QelSpan{QStringLiteral(" ") + m.captured(2), app::QelType::mono(9.5, colour)});
    jump_->setText(number);
    jump_->setVisible(true);
    plain_->hide();
  } else {
    plain_->setText(label);
    plain_->setColour(colour);
    // The width is fixed to the measured text plus 2 pixels of slack, so rounding does not cause
    // the label to be elided.
    plain_->setFixedWidth(QFontMetrics(plain_->textFont()).horizontalAdvance(label) + 2);
    plain_->show();
    jump_->hide();
  }
  updateGeometry();
}

// isVisibleTo() asks which label is chosen even while the window itself is hidden; isVisible()
// would be false then.
app::QelJumpText* LevelText::jumpText() const { return jump_->isVisibleTo(this) ? jump_ : nullptr; }

QSize LevelText::sizeHint() const {
  const QWidget* shown = jump_->isVisibleTo(this) ? static_cast<const QWidget*>(jump_) : plain_;
  // The plain label's fixed width is its minimum width, so the hint is raised to at least that.
  return shown->sizeHint().expandedTo(QSize(shown->minimumWidth(), 0));
}

WaitChip::WaitChip(const QString& text, const QColor& accent, QWidget* parent)
    : QWidget(parent), text_(text), accent_(accent) {
  setObjectName(QStringLiteral("wait-chip"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 3, 9, 3);
  row->setSpacing(5);
  auto* spinner = new app::QelSpinner(accent, true);
  spinner->setFixedSize(kChipSpinner, kChipSpinner);
  row->addWidget(spinner);
  auto* label = new QelElidedText(text, app::QelType::body(11).font(), accent);
  label->setFixedWidth(QFontMetrics(label->textFont()).horizontalAdvance(text) + 2);
  row->addWidget(label);
  // The text never changes after construction, so the size can be fixed once; a new text needs a
  // new chip.
  setFixedSize(sizeHint());
}

QSize WaitChip::sizeHint() const { return layout()->sizeHint(); }

void WaitChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(withOpacity(accent_, 0.1f));
  // A corner radius of half the height makes the ends full half circles.
  const QRectF r(rect());
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

MeterHeader::MeterHeader(QelIcon* icon, QelElidedText* title, LevelText* level, QWidget* parent)
    : QWidget(parent), icon_(icon), title_(title), level_(level) {
  setFixedHeight(kHeight);
  for (QWidget* w : {static_cast<QWidget*>(icon_), static_cast<QWidget*>(title_), static_cast<QWidget*>(level_)}) {
    w->setParent(this);
    // Watches the children for layout requests, because the header has no layout that would react
    // when their contents change size.
    w->installEventFilter(this);
  }
}

void MeterHeader::setChip(WaitChip* chip) {
  if (chipBox_) {
    // deleteLater() waits for the event loop, so the old box is hidden now to keep it from showing
    // beside its replacement.
    chipBox_->hide();
    chipBox_->deleteLater();
  }
  chip_ = chip;
  chipBox_ = nullptr;
  if (chip) {
    chipBox_ = new QelFitBox(chip, Qt::AlignLeft, this);
    // A child added to a parent that is already visible stays hidden until shown explicitly.
    chipBox_->show();
  }
  place();
}

void MeterHeader::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

bool MeterHeader::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::LayoutRequest) place();
  return QWidget::eventFilter(watched, e);
}

// Shares out the width in order of priority: icon, level text at the right edge, title, then chip.
// With width 200, a 15 pixel icon and a 60 pixel level, x is 23 and room is 109. A 90 pixel title
// and a 100 pixel chip do not fit, so the title gets 43 and the chip 58.
void MeterHeader::place() {
  const int w = width(), h = height();
  const int iconSize = icon_->sizeHint().width();
  icon_->setGeometry(0, (h - iconSize) / 2, iconSize, iconSize);
  const QSize level = level_->sizeHint();
  const int levelW = std::min(level.width(), std::max(0, w - iconSize - kIconGap));
  level_->setGeometry(w - levelW, (h - level.height()) / 2, levelW, level.height());
  const int x = iconSize + kIconGap;
  const int room = std::max(0, w - levelW - kGap - x);
  const int titleNatural = title_->sizeHint().width();
  // Includes the gap before the chip, which is taken off again when chipW is computed.
  const int chipNatural = chipBox_ ? chipBox_->naturalSize().width() + kGap : 0;
  int titleW = std::min(titleNatural, room);
  // Short of room the title keeps 40 % of it at least; the chip is drawn smaller in the rest.
  if (chipBox_ && titleW + chipNatural > room)
    titleW = std::min(titleNatural, std::max(room * 2 / 5, room - chipNatural));
  title_->setGeometry(x, 0, titleW, h);
  if (chipBox_) {
    const int chipW = std::max(0, std::min(chipNatural, room - titleW) - kGap);
    const int chipH = chipBox_->naturalSize().height();
    chipBox_->setGeometry(x + titleW + kGap, (h - chipH) / 2, chipW, chipH);
    // Hides the chip when no width is left and shows it again once there is some.
    chipBox_->setVisible(chipW > 0);
  }
}

// Takes 45 % of the column within 96 to 168 pixels: a height of 300 gives 135, and 400 would give
// 180 but is held at 168.
int ChannelColumn::meterHeight(int h) { return std::clamp(int(std::lround(0.45 * h)), 96, 168); }

// The rest after the meter and the gap: 153 at height 300, 220 at 400, and 330 at 600, where the
// limit applies. At 100 the rest is negative and becomes 0, which hides the card in place().
int ChannelColumn::eqHeight(int h) { return std::clamp(h - meterHeight(h) - kCardGap, 0, kMaxEq); }

ChannelColumn::ChannelColumn(DashboardController& controller, EqTarget target, LevelsFeed feed, QWidget* parent)
    : QWidget(parent), controller_(controller), target_(target), feed_(std::move(feed)) {
  setObjectName(target == EqTarget::mic ? QStringLiteral("channel-mic") : QStringLiteral("channel-speaker"));
  auto* meterBody = new QWidget;
  auto* column = new QVBoxLayout(meterBody);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  icon_ = new QelIcon(StockIcon{target == EqTarget::mic ? kMicGlyph : kSpeakerGlyph}, 15, accent());
  QelTextStyle titleStyle = app::QelType::body(13, 600);
  titleStyle.size = 12.5;
  title_ = new QelElidedText(title(), titleStyle.font(), app::QelColors::textTitle());
  title_->setObjectName(QStringLiteral("channel-title"));
  level_ = new LevelText;
  header_ = new MeterHeader(icon_, title_, level_);
  column->addWidget(header_);
  column->addSpacing(8);
  meter_ = new LiveMeter(feed_, accent());
  meter_->setObjectName(QStringLiteral("live-meter"));
  column->addWidget(meter_, 1);
  meterCard_ = new AudioCard(meterBody, this);
  meterCard_->setObjectName(QStringLiteral("meter-card"));

  eq_ = new EqCard(controller_, target_, accent());
  eqBox_ = new AudioCard(eq_, this);
  eqBox_->setObjectName(QStringLiteral("eq-card-box"));
  // level_ is the receiver, so the connection also ends if that widget is deleted.
  if (feed_.listen) levelConnection_ = feed_.listen(level_, [this] { showLevel(); });
  // Passes the feed already stored, so the source is unchanged and no second listener is
  // connected; this call fills in the state read from the controller.
  refresh(feed_);
}

// The child widgets are deleted only afterwards, in the QWidget destructor. Disconnecting first
// keeps a late level change from calling showLevel() on a partly destroyed column.
ChannelColumn::~ChannelColumn() { QObject::disconnect(levelConnection_); }

WaitChip* ChannelColumn::waitChip() const { return header_->chip(); }

QString ChannelColumn::title() const {
  return target_ == EqTarget::mic ? app::tr(QStringLiteral("Vào · Mic"), QStringLiteral("Input · Mic"))
                                  : app::tr(QStringLiteral("Ra · Loa"), QStringLiteral("Output · Speaker"));
}

QColor ChannelColumn::accent() const { return app::QelColors::accent(); }

void ChannelColumn::refresh(LevelsFeed feed) {
  // The stream counts as active while the controller names any holder for it, whichever device
  // that is.
  const auto holder = target_ == EqTarget::mic ? controller_.micHolderId() : controller_.audioHolderId();
  active_ = holder.has_value();
  // Empty means no change is under way, true means turning on and false turning off.
  pending_ = controller_.pendingOf(target_ == EqTarget::mic ? StreamFunction::mic : StreamFunction::audio);
  // Reconnects only when the notifier is another one; connecting on every refresh would pile up
  // listeners and run showLevel() several times per change.
  if (feed.source != feed_.source) {
    QObject::disconnect(levelConnection_);
    levelConnection_ = {};
    if (feed.listen) levelConnection_ = feed.listen(level_, [this] { showLevel(); });
  }
  feed_ = feed;
  const QColor a = accent();
  icon_->setColour(a);
  title_->setText(title());
  title_->setColour(app::QelColors::textTitle());

  // The wait chip, its text by the direction of the change.
  const std::optional<QString> chipText =
      pending_
          ? std::optional<QString>(*pending_ ? app::tr(QStringLiteral("đang bật…"), QStringLiteral("turning on…"))
                                             : app::tr(QStringLiteral("đang tắt…"), QStringLiteral("turning off…")))
          : std::nullopt;
  // The chip is replaced only when its text differs, so repeated refreshes during one change keep
  // the same spinner running.
  WaitChip* chip = header_->chip();
  if (!chipText)
    header_->setChip(nullptr);
  else if (!chip || chip->text() != *chipText)
    header_->setChip(new WaitChip(*chipText, a));

  // The meter's colour drops to 30 % opacity while nobody holds the stream.
  meter_->setColour(active_ ? a : withOpacity(a, 0.3f));
  meter_->setFeed(feed_);
  eq_->setAccent(a);
  eq_->refresh();
  // Runs last because it depends on the active_ and feed_ values set above.
  showLevel();
}

void ChannelColumn::showLevel() {
  QString label = QString(QChar(0x2014));
  if (active_ && feed_.read) {
    const AudioLevels levels = feed_.read();
    // A reading that is not a number shows as none.
    if (std::isfinite(levels.level())) label = levels.label();
  }
  level_->setLabel(label, accent());
  // A new label can change the level's width, so the title and chip are fitted again at once.
  header_->place();
}

void ChannelColumn::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

void ChannelColumn::place() {
  const int h = height();
  const int meter = meterHeight(h);
  meterCard_->setGeometry(0, 0, width(), meter);
  eqBox_->setGeometry(0, meter + kCardGap, width(), eqHeight(h));
  eqBox_->setVisible(eqHeight(h) > 0);
}

}  // namespace app::ui
