/*
 * Builds an equaliser card for one audio target and keeps it in step with the controller's
 * settings. User input goes one way: the switch, preset menu, reset button and bands call the
 * controller and change nothing in the card themselves. The display goes the other way: refresh()
 * reads the settings and pushes them into the widgets, so it has to run after a change for the
 * card to show it. The tip and the preset menu are replaced in their slots when their content
 * changes, while the other widgets live as long as the card.
 */
#include "app/ui/audio/workspace/eq_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/audio/workspace/eq_band.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kEqGlyph = 0xE236;
constexpr char32_t kResetGlyph = 0xE531;
// Stands for "no preset matches" as the menu's value; it is not a preset id, so the pick handler
// ignores it.
const QString kCustom = QStringLiteral("custom");

QColor withOpacity(QColor c, float a) {
  c.setAlphaF(a);
  return c;
}

// "+12", "0" and "-12" beside the bands, 18 in from the top and the bottom.
class EqScale : public QWidget {
 public:
  // Equal to EqBand::kTextHeight, so the outer numbers start at the ends of the tracks and not
  // beside the bands' text rows. Change the two together.
  static constexpr int kInset = 18;
  EqScale() { setFixedWidth(24); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(app::QelType::mono(8.5).font());
    p.setPen(app::QelColors::textMuted());
    const QFontMetrics m(p.font());
    const int lh = m.height();
    const int w = width();
    p.drawText(QRect(0, kInset, w, lh), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("+12"));
    p.drawText(QRect(0, (height() - lh) / 2, w, lh), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0"));
    p.drawText(QRect(0, height() - kInset - lh, w, lh), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("-12"));
  }
};

}  // namespace

// Takes both parts as children and places them by hand, without a layout. The event filter
// therefore has to notice when their contents ask for a new size.
EqHeader::EqHeader(QWidget* lead, QWidget* trail, QWidget* parent) : QWidget(parent), lead_(lead), trail_(trail) {
  // Its height follows its width (one row or two), which a fixed vertical policy would ignore.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  for (QWidget* w : {lead_, trail_}) {
    w->setParent(this);
    w->installEventFilter(this);
  }
}

// With parts 200 and 146 wide and the gap of 8, a width of 354 still takes one row and 353 takes
// two.
bool EqHeader::twoRows(int width) const {
  return width < lead_->sizeHint().width() + kGap + trail_->sizeHint().width();
}

// Gives 28 for one row and 2 * 28 + 6 = 62 for two. It must use the same test as place(), or the
// second row would be cut off or leave an empty strip.
int EqHeader::heightForWidth(int width) const { return twoRows(width) ? 2 * kRow + kRowGap : kRow; }

QSize EqHeader::sizeHint() const { return {lead_->sizeHint().width() + kGap + trail_->sizeHint().width(), kRow}; }

// The zero width lets the card become narrower than one row needs, which is what brings in the
// second row.
QSize EqHeader::minimumSizeHint() const { return {0, kRow}; }

void EqHeader::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

bool EqHeader::eventFilter(QObject* watched, QEvent* e) {
  // A part's new size hint can change the row count, so the parent layout is told. place() is
  // called as well because no resize event follows when the header's own size stays the same.
  if (e->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  return QWidget::eventFilter(watched, e);
}

void EqHeader::place() {
  const int w = width();
  // The cap matters in the two-row case, where a part may be wider than the header; in one row
  // twoRows() has already shown that both fit.
  const int trailW = std::min(trail_->sizeHint().width(), w);
  if (twoRows(w)) {
    lead_->setGeometry(0, 0, std::min(lead_->sizeHint().width(), w), kRow);
    trail_->setGeometry(w - trailW, kRow + kRowGap, trailW, kRow);
  } else {
    lead_->setGeometry(0, 0, lead_->sizeHint().width(), kRow);
    trail_->setGeometry(w - trailW, 0, trailW, kRow);
  }
}

// The position in this list is the band index used for setEqBand() and for reading the gains in
// refresh(), so order and length must match the settings.
const QStringList& EqCard::bandLabels() {
  static const QStringList labels{
      QStringLiteral("31"), QStringLiteral("62"), QStringLiteral("125"), QStringLiteral("250"), QStringLiteral("500"),
      QStringLiteral("1k"), QStringLiteral("2k"), QStringLiteral("4k"),  QStringLiteral("8k"),  QStringLiteral("16k")};
  return labels;
}

QList<QPair<QVariant, QString>> EqCard::presetOptions(const EqSettings& settings) {
  QList<QPair<QVariant, QString>> out;
  for (const EqPreset& preset : EqPreset::all())
    out.append({QString::fromLatin1(preset.id), app::tr(preset.nameVi, preset.nameEn)});
  // The extra entry exists just while it is the current value, so presetValue() has an entry to
  // point at in either case.
  if (!settings.matchedPreset()) out.append({kCustom, app::tr(QStringLiteral("Tuỳ chỉnh"), QStringLiteral("Custom"))});
  return out;
}

QString EqCard::presetValue(const EqSettings& settings) {
  const EqPreset* matched = settings.matchedPreset();
  return matched ? QString::fromLatin1(matched->id) : kCustom;
}

QString EqCard::infoText(EqTarget target, bool on) {
  // The off state comes first because it replaces the text for both targets.
  if (!on)
    return app::tr(QStringLiteral("EQ đang tắt — tiếng đi qua nguyên vẹn."),
                   QStringLiteral("EQ is off — audio passes through unchanged."));
  if (target == EqTarget::speaker)
    return app::tr(QStringLiteral("Áp lên tiếng PC trước khi gửi sang thiết bị."),
                   QStringLiteral("Applied to PC audio before it is sent to the device."));
  return app::tr(
      QStringLiteral("Áp lúc PC nhận mic (sau lọc ồn, trước gain) → QEL Mic."),
      QStringLiteral("Applied when the PC receives the mic (after noise suppression, before gain) → QEL Mic."));
}

EqCard::EqCard(DashboardController& controller, EqTarget target, const QColor& accent, QWidget* parent)
    : QWidget(parent), controller_(controller), target_(target), accent_(accent) {
  setObjectName(target == EqTarget::mic ? QStringLiteral("eq-card-mic") : QStringLiteral("eq-card-speaker"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* lead = new QWidget;
  auto* row = new QHBoxLayout(lead);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  icon_ = new QelIcon(StockIcon{kEqGlyph}, 15, accent_);
  row->addWidget(icon_);
  row->addSpacing(8);
  const QString title = target == EqTarget::mic ? QStringLiteral("EQ mic") : QStringLiteral("EQ speaker");
  QelTextStyle titleStyle = app::QelType::body(13, 600);
  titleStyle.size = 12.5;
  auto* titleText = new QelElidedText(title, titleStyle.font(), app::QelColors::textTitle());
  titleText->setObjectName(QStringLiteral("eq-title"));
  row->addWidget(titleText, 1);
  row->addSpacing(2);
  // The info tip's place; the tip is replaced when its text changes.
  tipSlot_ = new QWidget;
  // The slot's layout is empty here; refresh() at the end of the constructor adds the first tip,
  // and the preset menu's slot is filled the same way.
  new QHBoxLayout(tipSlot_);
  tipSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  row->addWidget(tipSlot_);
  row->addSpacing(6);
  // The starting value is a placeholder that refresh() overwrites with the real state before the
  // constructor returns.
  switch_ = new QelSwitch(true, [this](bool on) { controller_.setEqEnabled(target_, on); });
  switch_->setObjectName(QStringLiteral("eq-switch"));
  switch_->setAccessibleName(title);
  row->addWidget(switch_);

  auto* trail = new QWidget;
  auto* right = new QHBoxLayout(trail);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(0);
  // The preset menu's place; the menu is rebuilt when its entries change.
  pillSlot_ = new QWidget;
  new QHBoxLayout(pillSlot_);
  pillSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  right->addWidget(pillSlot_, 1);
  right->addSpacing(4);
  reset_ = new HoverIconButton(
      StockIcon{kResetGlyph}, 14, app::QelColors::textMuted(),
      [this] { controller_.applyEqPreset(target_, QStringLiteral("flat")); },
      app::tr(QStringLiteral("Về phẳng (0 dB)"), QStringLiteral("Reset to flat (0 dB)")), 26);
  reset_->setObjectName(QStringLiteral("eq-reset"));
  right->addWidget(reset_);
  header_ = new EqHeader(lead, trail);
  column->addWidget(header_);
  column->addSpacing(10);

  auto* area = new QHBoxLayout;
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(0);
  area->addWidget(new EqScale);
  area->addSpacing(6);
  for (int i = 0; i < bandLabels().size(); ++i) {
    // i is captured by value, so each band keeps its own index after the loop ends.
    auto* band = new EqBand(bandLabels()[i], [this, i](double db) { controller_.setEqBand(target_, i, db); });
    band->setObjectName(QStringLiteral("eq-band-%1").arg(i));
    bands_.append(band);
    area->addWidget(band, 1);
  }
  column->addLayout(area, 1);
  refresh();
}

EqSettings EqCard::settings() const { return target_ == EqTarget::mic ? controller_.micEq() : controller_.speakerEq(); }

// Dims the icon and bands to 35% opacity while the equaliser is off; the accent itself stays
// unchanged for the switch.
QColor EqCard::bandColour() const { return settings().on() ? accent_ : withOpacity(accent_, 0.35f); }

void EqCard::setAccent(const QColor& accent) {
  if (accent == accent_) return;
  accent_ = accent;
  refresh();
}

// Can run repeatedly, also from inside a control's own callback, so replaced widgets are hidden at
// once and deleted later.
void EqCard::refresh() {
  const EqSettings s = settings();
  const QColor colour = bandColour();
  icon_->setColour(colour);
  switch_->setValue(s.on());
  switch_->setAccent(accent_);

  const QString tip = infoText(target_, s.on());
  // tip_ is null on the first run. Afterwards the text differs when the on state or the UI
  // language has changed.
  if (!tip_ || tip != tipText_) {
    if (tip_) {
      tip_->hide();
      tip_->deleteLater();
    }
    tip_ = new QelInfoTip(tip);
    tip_->setObjectName(QStringLiteral("eq-info"));
    tipSlot_->layout()->addWidget(tip_);
    tipText_ = tip;
  }

  const auto options = presetOptions(s);
  QStringList keyParts;
  for (const auto& [value, text] : options) keyParts << value.toString() + QLatin1Char('=') + text;
  // The key joins each entry's id and text, so it changes with the UI language or when "custom"
  // comes or goes. Moving from one preset to another leaves it alone, and the existing menu just
  // gets a new value.
  const QString key = keyParts.join(QChar(0x1F));
  if (!pill_ || key != pillKey_) {
    if (pill_) {
      // The old menu lives until the event loop deletes it; taking it out of the layout now keeps
      // it from sharing the slot with the new one.
      pillSlot_->layout()->removeWidget(pill_);
      pill_->hide();
      // Later: its own pick may be what runs now.
      pill_->deleteLater();
    }
    QelDropdownPill::Settings settings;
    settings.minWidth = kPresetMinWidth;
    pill_ = new QelDropdownPill(
        presetValue(s), options,
        [this](const QVariant& v) {
          const QString id = v.toString();
          if (id.isEmpty() || id == kCustom) return;
          controller_.applyEqPreset(target_, id);
        },
        settings);
    pill_->setObjectName(QStringLiteral("eq-preset"));
    pill_->setMinimumWidth(kPresetMinWidth);
    pillSlot_->layout()->addWidget(pill_);
    pillKey_ = key;
  } else {
    pill_->setValue(presetValue(s));
  }

  for (int i = 0; i < bands_.size(); ++i) {
    bands_[i]->setColour(colour);
    // Reads one gain per band, so g() must hold at least as many values as bandLabels() has
    // entries.
    bands_[i]->setGain(s.g()[size_t(i)]);
  }
}

}  // namespace app::ui
