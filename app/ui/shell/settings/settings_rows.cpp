/*
 * Builds the widgets of a settings dialog. SettingsBlock puts a label over a SettingsCard, which
 * paints its own background and hairlines around the rows in its layout. SettingsTapRow wraps a
 * SettingsRow in a press area and paints the hover and focus fill behind it. SettingsStatusRow
 * uses no layout: setState() and resizeEvent() both run place(), which sets the two texts'
 * geometry by hand, and paintEvent() puts the dot beside the label.
 */
#include "app/ui/shell/settings/settings_rows.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {

constexpr int kSideMargin = 14;
constexpr int kPillHeight = 28;

}  // namespace

QelElidedText* settingsText(const QString& text, qreal size, const QColor& colour, int weight, int lines) {
  auto* t = new QelElidedText(text, app::QelType::body(size, weight, colour).font(), colour, lines);
  // Ignored makes a layout disregard the text's natural width, so a long text does not widen its
  // row but is cut or wrapped in the space it gets.
  t->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return t;
}

QelButton* settingsPill(const QString& label, std::function<void()> onTap, std::optional<StockIcon> icon) {
  auto* b = new QelButton(label, std::move(onTap), QelButtonKind::secondary, std::move(icon));
  b->setFixedHeight(kPillHeight);
  return b;
}

// ---- card and block ----

SettingsCard::SettingsCard(QWidget* parent) : QWidget(parent) {
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(0, 0, 0, 0);
  // The one-pixel gap between two shown rows holds the hairline.
  rows_->setSpacing(1);
}

QColor SettingsCard::hairline() const {
  QColor c = app::QelColors::textTitle();
  c.setAlphaF(0.07f);
  return c;
}

void SettingsCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  p.fillPath(shape, app::QelColors::bgSurface());
  bool first = true;
  // A line goes above each shown row but the first. With a first row 40 high at y 0, the next
  // starts at 41 and its line fills y 40, so this depends on the layout's spacing of 1.
  for (int i = 0; i < rows_->count(); ++i) {
    QWidget* w = rows_->itemAt(i)->widget();
    // Hidden rows are skipped before first is cleared, so hiding the top row leaves no line at the
    // top of the card.
    if (!w || w->isHidden()) continue;
    if (!first) p.fillRect(QRect(0, w->y() - 1, width(), 1), hairline());
    first = false;
  }
}

SettingsBlock::SettingsBlock(const QString& title, const QString& info, QWidget* parent)
    : QWidget(parent), title_(title) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  label_ = new SectionLabel(title, info);
  column->addWidget(label_, 0, Qt::AlignLeft);
  card_ = new SettingsCard;
  column->addWidget(card_);
}

void SettingsBlock::add(QWidget* row) { card_->rows()->addWidget(row); }

// ---- rows ----

SettingsRow::SettingsRow(const QString& label, QWidget* trailing, const QString& info, bool indent, QWidget* parent)
    : QWidget(parent) {
  label_ = settingsText(label, 13, indent ? app::QelColors::textBody() : app::QelColors::textTitle(), 400, 2);
  QWidget* left = label_;
  if (!info.isEmpty()) {
    // With an info tip the label goes into a wrapper of its own, where the stretch at the end
    // takes the spare width and keeps the tip right next to the text.
    left = new QWidget;
    auto* line = new QHBoxLayout(left);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    // The label keeps its width while there is room and gives way (cut) when there is none.
    label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    line->addWidget(label_, 0);
    line->addWidget(new QelInfoTip(info), 0, Qt::AlignVCenter);
    line->addStretch(1);
    left->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  init(left, trailing, info, indent ? kIndent : 0);
}

// label() stays null for a row built this way.
SettingsRow::SettingsRow(QWidget* left, QWidget* trailing, QWidget* parent) : QWidget(parent) {
  init(left, trailing, {}, 0);
}

void SettingsRow::init(QWidget* left, QWidget* trailing, const QString&, int indent) {
  trailing_ = trailing;
  setMinimumHeight(kMinHeight);
  auto* row = new QHBoxLayout(this);
  // An indented row starts at 14 + 16 = 30, a plain one at 14.
  row->setContentsMargins(kSideMargin + indent, 6, kSideMargin, 6);
  row->setSpacing(10);
  row->addWidget(left, 1, Qt::AlignVCenter);
  if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter | Qt::AlignRight);
}

SettingsTapRow::SettingsTapRow(const QString& label, std::function<void()> onTap, QWidget* trailing, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  row_ = new SettingsRow(label, trailing);
  area_ = new app::PressRippleArea(row_);
  area_->setOnTap([this] { tap(); });
  // The area reports hover and focus, but the fill is painted by this widget, so both flags are
  // kept here and each change asks for a repaint.
  area_->setOnHover([this](bool on) {
    hovered_ = on;
    update();
  });
  area_->setOnFocus([this](bool on) {
    focused_ = on;
    update();
  });
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(area_);
}

void SettingsTapRow::tap() {
  if (onTap_) onTap_();
}

void SettingsTapRow::paintEvent(QPaintEvent*) {
  if (!hovered_ && !focused_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), SettingsCard::kRadius, SettingsCard::kRadius);
  p.fillPath(shape, app::QelColors::chipBg());
}

namespace {
// The text starts after the margin, the dot of 7 and a gap of 8: 14 + 7 + 8 = 29.
constexpr int kStatusLeft = kSideMargin + 7 + 8, kStatusRight = 8, kStatusGap = 6;
}  // namespace

SettingsStatusRow::SettingsStatusRow(const QString& label, QWidget* parent) : QWidget(parent) {
  setMinimumHeight(SettingsRow::kMinHeight);
  // Two lines at most: a label wider than a narrow row wraps rather than being cut.
  label_ = settingsText(label, 13, app::QelColors::textTitle(), 400, 2);
  label_->setParent(this);
  word_ = settingsText(QString(), 11, app::QelColors::textMuted());
  word_->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setState(false, false);
}

int SettingsStatusRow::heightForWidth(int width) const {
  if (!stackedAt(width)) return SettingsRow::kMinHeight;
  const int room = std::max(1, width - kStatusLeft - kStatusRight);
  // Stacked, the height is the label wrapped to the room, the word, and 8 spare that place()
  // splits above and below. A label of 32 and a word of 14 give 54.
  return std::max(SettingsRow::kMinHeight, label_->heightForWidth(room) + word_->sizeHint().height() + 8);
}

QSize SettingsStatusRow::sizeHint() const {
  return {kStatusLeft + label_->sizeHint().width() + kStatusGap + word_->sizeHint().width() + kStatusRight,
          SettingsRow::kMinHeight};
}

QSize SettingsStatusRow::minimumSizeHint() const { return {kStatusLeft + kStatusRight, SettingsRow::kMinHeight}; }

bool SettingsStatusRow::stackedAt(int width) const {
  const int room = width - kStatusLeft - kStatusRight;
  // At width 200 the room is 200 - 29 - 8 = 163: texts of 100 and 50 need 156 and stay on one
  // line, 120 and 50 need 176 and stack. An exact fit stays on one line.
  return label_->sizeHint().width() + kStatusGap + word_->sizeHint().width() > room;
}

void SettingsStatusRow::resizeEvent(QResizeEvent*) { place(); }

void SettingsStatusRow::place() {
  const int room = std::max(0, width() - kStatusLeft - kStatusRight);
  const int labelH = label_->sizeHint().height(), wordH = word_->sizeHint().height();
  if (!stacked()) {
    // One line: the label, then the state word.
    const int wordW = word_->sizeHint().width();
    label_->setGeometry(kStatusLeft, (height() - labelH) / 2, room - kStatusGap - wordW, labelH);
    word_->setGeometry(kStatusLeft + room - wordW, (height() - wordH) / 2, wordW, wordH);
    return;
  }
  // Too narrow for both on one line: the word goes under the label (in two lines when it has
  // to), so neither is cut.
  const int labelLines = label_->heightForWidth(std::max(1, room));
  const int top = std::max(0, (height() - labelLines - wordH) / 2);
  label_->setGeometry(kStatusLeft, top, room, labelLines);
  word_->setGeometry(kStatusLeft, top + labelLines, room, wordH);
}

void SettingsStatusRow::setState(bool installed, bool running) {
  QString word;
  // installed is tested first, so running counts only for an installed driver. colour_ serves the
  // word here and the dot in paintEvent().
  if (!installed) {
    word = app::tr(QStringLiteral("Chưa cài"), QStringLiteral("Not installed"));
    colour_ = app::QelColors::textMuted();
  } else if (!running) {
    word = app::tr(QStringLiteral("Đã cài"), QStringLiteral("Installed"));
    colour_ = app::QelColors::textBody();
  } else {
    word = app::tr(QStringLiteral("Đang chạy"), QStringLiteral("Running"));
    colour_ = app::QelColors::light ? QColor(Qt::black) : QColor(Qt::white);
  }
  word_->setText(word.toLower());
  word_->setColour(colour_);
  setToolTip(word_->text());
  // A new word can change the size hint and the stacking. place() is called directly because no
  // resize event comes when the row keeps its size.
  updateGeometry();
  place();
  update();
}

QString SettingsStatusRow::word() const { return word_->text(); }

void SettingsStatusRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  // The dot sits by the label's line.
  const QRect label = label_->geometry();
  // center() is a whole pixel, + 0.5 is its middle and - 3.5 goes up by the radius. A label at y
  // 12 and 15 high has its centre at 19, so the dot covers 16 to 23.
  p.drawEllipse(QRectF(kSideMargin, label.center().y() + 0.5 - 3.5, 7, 7));
}

SettingsIcon::SettingsIcon(const QString& glyph, int side, QWidget* parent) : QWidget(parent), glyph_(glyph) {
  setFixedSize(side, side);
  // Clicks and hover pass through to the widget under the icon.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SettingsIcon::paintEvent(QPaintEvent*) {
  const auto g = QelGlyphs::glyph(glyph_);
  // An unknown glyph name draws nothing.
  if (!g) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintGlyph(p, QRectF(rect()), *g, app::QelColors::textBody(), QelGlyphs::strokeWidthFor(width()));
}

}  // namespace app::ui
