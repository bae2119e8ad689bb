#include "app/ui/shell/host/control_panel.h"

#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/kit/surfaces/backdrop_blur.h"
#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/motion/transitions/qel_sliding_select.h"
#include "app/ui/shell/quick/quick_action_bar.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>

namespace app::ui {
namespace {

constexpr double kTabIcon = 16;
constexpr int kTabPadding = 4;
constexpr int kTabIconGap = 4;
// Longer notices are cut; the banner stays a strip.
constexpr int kNoticeMaxChars = 300;

const QList<QelMode>& modes() {
  static const QList<QelMode> all{QelMode::display, QelMode::camera, QelMode::audio};
  return all;
}

QFont tabFont() { return app::QelType::body(12.5, 500).font(); }

// The tab colour: on the pill (the opposite of the pill) when selected, else the body text.
QColor tabColour(bool selected) { return selected ? app::QelColors::onAccent() : app::QelColors::textBody(); }

}  // namespace

ModeTab::ModeTab(QelMode mode, bool selected, QWidget* parent) : QAbstractButton(parent), mode_(mode) {
  setObjectName(QStringLiteral("tab-") + modeName(mode));
  setCheckable(true);
  setChecked(selected);
  setAccessibleName(modeTitle(mode));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  colour_.setColor(tabColour(selected));
  colour_.onChange([this] { update(); });
  new app::QelPress(this);
}

void ModeTab::setSelected(bool on) {
  setChecked(on);
  colour_.setColor(tabColour(on));
}

QSize ModeTab::sizeHint() const {
  const QFontMetrics m(tabFont());
  return {kTabPadding * 2 + int(kTabIcon) + kTabIconGap + m.horizontalAdvance(modeTitle(mode_)), 34};
}

QSize ModeTab::minimumSizeHint() const { return {kTabPadding * 2 + int(kTabIcon), 34}; }

void ModeTab::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    setAccessibleName(modeTitle(mode_));
    updateGeometry();
    update();
  }
  QAbstractButton::changeEvent(e);
}

QString ModeTab::shownTitle() const {
  const int room = width() - kTabPadding * 2 - int(kTabIcon) - kTabIconGap;
  return QFontMetrics(tabFont()).elidedText(modeTitle(mode_), Qt::ElideRight, std::max(0, room));
}

void ModeTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics m(tabFont());
  const QString shown = shownTitle();
  const int contentWidth = int(kTabIcon) + (shown.isEmpty() ? 0 : kTabIconGap + m.horizontalAdvance(shown));
  const qreal x = (width() - contentWidth) / 2.0;
  paintStockIcon(p, QRectF(x, (height() - kTabIcon) / 2.0, kTabIcon, kTabIcon), modeIcon(mode_), colour_.current());
  if (shown.isEmpty()) return;
  p.setFont(tabFont());
  p.setPen(colour_.current());
  p.drawText(QRectF(x + kTabIcon + kTabIconGap, 0, m.horizontalAdvance(shown) + 1, height()),
             Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

void ModeTab::enterEvent(QEnterEvent* e) {
  tooltipTimer_ = app::QelMotion::clock().schedule(kTooltipDelayMs, false, [this] {
    tooltipDue_ = true;
    QToolTip::showText(mapToGlobal(QPoint(0, height())), modeTitle(mode_), this);
  });
  QAbstractButton::enterEvent(e);
}

void ModeTab::leaveEvent(QEvent* e) {
  tooltipTimer_.reset();
  if (tooltipDue_) QToolTip::hideText();
  tooltipDue_ = false;
  QAbstractButton::leaveEvent(e);
}

DashboardTabs::DashboardTabs(QelMode mode, std::function<void(QelMode)> onMode, QWidget* parent)
    : QWidget(parent), mode_(mode), onMode_(std::move(onMode)) {
  QList<QWidget*> items;
  for (QelMode m : modes()) {
    auto* tab = new ModeTab(m, m == mode_);
    connect(tab, &QAbstractButton::clicked, this, [this, m] {
      if (m != mode_) QelHaptics::selectionClick();
      if (onMode_) onMode_(m);
    });
    tabs_.append(tab);
    items.append(tab);
  }
  app::QelSlidingSelect::Options opts;
  opts.pillColor = app::QelColors::accent();
  opts.pillRadius = 10;
  opts.expand = true;
  select_ = new app::QelSlidingSelect(items, modes().indexOf(mode_), opts);
  shareRow();
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  column_->addWidget(select_);
  column_->addSpacing(16);
  // The mode's settings panel fills the rest (display directly; camera and audio scrolled).
  column_->addStretch(1);
}

void DashboardTabs::setModePanel(QWidget* panel) {
  if (panel == modePanel_) return;
  if (modePanel_) {
    column_->removeWidget(modePanel_);
    modePanel_->hide();
    // Later: the old panel may be the one whose action runs now.
    modePanel_->deleteLater();
  } else {
    delete column_->takeAt(column_->count() - 1);  // the stretch
  }
  modePanel_ = panel;
  if (panel)
    column_->addWidget(panel, 1);
  else
    column_->addStretch(1);
}

DashboardTabs::~DashboardTabs() = default;

void DashboardTabs::shareRow() {
  // The row is shared by the titles' own widths, so a longer title gets the room a shorter one
  // leaves ("Âm thanh" beside "Camera").
  if (auto* row = qobject_cast<QBoxLayout*>(select_->layout()))
    for (int i = 0; i < tabs_.size(); ++i) row->setStretch(i, tabs_[i]->sizeHint().width());
}

void DashboardTabs::changeEvent(QEvent* e) {
  // The titles change with the language, and their shares with them.
  if (e->type() == QEvent::LanguageChange) shareRow();
  QWidget::changeEvent(e);
}

void DashboardTabs::setMode(QelMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  for (int i = 0; i < tabs_.size(); ++i) tabs_[i]->setSelected(modes()[i] == mode_);
  select_->setSelected(modes().indexOf(mode_));
}

ModeTab* DashboardTabs::tab(QelMode mode) const { return tabs_.value(modes().indexOf(mode)); }

ControlPanel::ControlPanel(QelMode mode, std::function<void(QelMode)> onMode, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("control-panel"));
  setFixedWidth(kWidth);
  auto* content = new QWidget;
  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // Index 0: the connection block, set by setConnectionCard.
  column_->addSpacing(16);
  tabs_ = new DashboardTabs(mode, std::move(onMode));
  column_->addWidget(tabs_, 1);
  column_->addSpacing(16);
  // The quick-action bar goes below the tabs (setQuickActionBar).
  auto* card = new GlassCard(content, QMargins(16, 16, 16, 16));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(card);
}

void ControlPanel::setConnectionCard(QWidget* card) {
  if (card_) {
    column_->removeWidget(card_);
    card_->deleteLater();
  }
  card_ = card;
  if (card) column_->insertWidget(0, card);
}

void ControlPanel::setMode(QelMode mode) { tabs_->setMode(mode); }

void ControlPanel::setQuickActionBar(QuickActionBar* bar) {
  if (bar_) {
    column_->removeWidget(bar_);
    bar_->deleteLater();
  }
  bar_ = bar;
  if (bar) column_->addWidget(bar);
}

QuickActionBar* ControlPanel::quickActionBar() const { return bar_; }

void ControlPanel::setActiveDevice(const std::optional<QString>& deviceId) {
  if (bar_) bar_->setActiveDevice(deviceId);
}

WorkspaceView::WorkspaceView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("workspace"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->setSpacing(0);
}

void WorkspaceView::setContent(QWidget* content) {
  if (content == content_) return;
  if (content_) {
    layout()->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  content_ = content;
  if (content) layout()->addWidget(content);
}

void WorkspaceView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(app::QelColors::glassStrong());
  p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
}

NoticeText::NoticeText(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QFont NoticeText::textFont() const { return app::QelType::body(13).font(); }

void NoticeText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

QStringList NoticeText::linesFor(int width) const {
  const int w = std::max(width, 1);
  const QFontMetrics m(textFont());
  QString flow = text_;
  flow.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(flow, textFont());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  // A notice is a sentence of the interface: a name from outside at its start does not turn it.
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList out;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(w);
    QString shown = flow.mid(line.textStart(), line.textLength());
    shown.remove(QChar::LineSeparator);
    shown = shown.trimmed();
    // A word longer than the line does not break: it is cut.
    if (m.horizontalAdvance(shown) > w) shown = m.elidedText(shown, Qt::ElideRight, w);
    out << shown;
  }
  layout.endLayout();
  return out;
}

int NoticeText::naturalWidth() const {
  const QFontMetrics m(textFont());
  int widest = 0;
  for (const QString& line : text_.split(QLatin1Char('\n'))) widest = std::max(widest, m.horizontalAdvance(line));
  return widest + 1;
}

int NoticeText::heightFor(int width) const {
  const QFontMetrics m(textFont());
  return m.lineSpacing() * int(std::max<qsizetype>(1, linesFor(width).size()));
}

QSize NoticeText::sizeHint() const { return {naturalWidth(), heightFor(naturalWidth())}; }

QSize NoticeText::minimumSizeHint() const { return {0, QFontMetrics(textFont()).lineSpacing()}; }

void NoticeText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(textFont());
  p.setPen(app::QelColors::textTitle());
  const QFontMetrics m(textFont());
  int y = 0;
  for (const QString& line : lines()) {
    p.drawText(QRect(0, y, width(), m.lineSpacing()),
               Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextForceLeftToRight,
               line);
    y += m.lineSpacing();
  }
}

namespace {

constexpr int kBannerLeft = 14;
constexpr int kBannerRight = 8;
constexpr int kBannerTopBottom = 8;
constexpr int kBannerGap = 10;
constexpr int kBannerIcon = 16;

}  // namespace

NoticeBanner::NoticeBanner(std::function<void()> onDismiss, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("notice-banner"));
  setMaximumWidth(kMaxWidth);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  icon_ = new QelIcon(StockIcon{0xE33D}, kBannerIcon, app::QelColors::textBody(), this);
  text_ = new NoticeText(this);
  text_->setObjectName(QStringLiteral("notice-text"));
  action_ = new QelButton(QString(), {}, QelButtonKind::text, std::nullopt, false, this);
  action_->setObjectName(QStringLiteral("notice-action"));
  action_->hide();
  close_ = new HoverIconButton(StockIcon{0xE16A}, 14, app::QelColors::textBody(), std::move(onDismiss),
                               app::tr(QStringLiteral("Đóng"), QStringLiteral("Close")), 26, this);
}

void NoticeBanner::setText(const QString& text) {
  const QString shown = text.size() > kNoticeMaxChars ? text.left(kNoticeMaxChars) + QChar(0x2026) : text;
  if (shown == text_->text()) return;
  text_->setText(shown);
  updateGeometry();
  place();
}

void NoticeBanner::setAction(const QString& label, std::function<void()> onTap) {
  const bool shown = !label.isEmpty() && onTap;
  tap_ = shown ? std::move(onTap) : std::function<void()>();
  // The same button: only what a tap does changed.
  if (actionSet_ && label == action_->label() && shown == !action_->isHidden()) return;
  actionSet_ = true;
  action_->setLabel(label);
  // A tap may set another action: it runs a copy.
  action_->setOnTap(shown ? std::function<void()>([this] {
    if (auto tap = tap_) tap();
  })
                          : std::function<void()>());
  action_->setVisible(shown);
  updateGeometry();
  place();
}

int NoticeBanner::chromeWidth() const {
  const int action = action_->isVisibleTo(this) ? action_->sizeHint().width() + kBannerGap : 0;
  return kBannerLeft + kBannerIcon + 2 * kBannerGap + action + close_->sizeHint().width() + kBannerRight;
}

int NoticeBanner::textWidthFor(int width) const { return std::max(0, width - chromeWidth()); }

QSize NoticeBanner::sizeHint() const {
  const int chrome = chromeWidth();
  const int width = std::min(kMaxWidth, chrome + text_->naturalWidth() + 1);
  return {width, heightForWidth(width)};
}

QSize NoticeBanner::minimumSizeHint() const {
  const int chrome = chromeWidth();
  // The height at the widest: the real one follows the width (heightForWidth), and a minimum
  // taken at the narrowest would make the window as tall as one word per line.
  return {chrome, heightForWidth(kMaxWidth)};
}

int NoticeBanner::heightForWidth(int width) const {
  // A centred banner is no wider than its hint, whatever the column offers.
  const int chrome = chromeWidth();
  const int own = std::min({width, kMaxWidth, chrome + text_->naturalWidth() + 1});
  int inner = std::max(text_->heightFor(textWidthFor(own)), close_->sizeHint().height());
  if (action_->isVisibleTo(this)) inner = std::max(inner, action_->sizeHint().height());
  return inner + 2 * kBannerTopBottom;
}

void NoticeBanner::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

void NoticeBanner::place() {
  const int inner = height() - 2 * kBannerTopBottom;
  const QSize closeSize = close_->sizeHint();
  icon_->setGeometry(kBannerLeft, kBannerTopBottom + (inner - kBannerIcon) / 2, kBannerIcon, kBannerIcon);
  close_->setGeometry(width() - kBannerRight - closeSize.width(), kBannerTopBottom + (inner - closeSize.height()) / 2,
                      closeSize.width(), closeSize.height());
  if (action_->isVisibleTo(this)) {
    const QSize actionSize = action_->sizeHint();
    action_->setGeometry(close_->x() - kBannerGap - actionSize.width(),
                         kBannerTopBottom + (inner - actionSize.height()) / 2, actionSize.width(), actionSize.height());
  }
  const int textWidth = textWidthFor(width());
  const int textHeight = std::min(inner, text_->heightFor(textWidth));
  text_->setGeometry(kBannerLeft + kBannerIcon + kBannerGap, kBannerTopBottom + (inner - textHeight) / 2, textWidth,
                     textHeight);
}

void NoticeBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF strip = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Frosted: what lies behind, blurred, under the surface colour at 62 %.
  const QImage backdrop = BackdropBlur::behind(this, kBlurSigma);
  if (!backdrop.isNull()) {
    QPainterPath shape;
    shape.addRoundedRect(strip, 12, 12);
    p.save();
    p.setClipPath(shape);
    p.drawImage(QRectF(rect()), backdrop);
    p.restore();
  }
  QColor fill = app::QelColors::bgSurface();
  fill.setAlphaF(0.62f);
  QColor border = app::QelColors::textBody();
  border.setAlphaF(0.45f);
  p.setPen(QPen(border, 1));
  p.setBrush(fill);
  p.drawRoundedRect(strip, 12, 12);
}

}  // namespace app::ui
