/*
 * Builds a row of split buttons that route stream functions to connected devices. QuickActionBar
 * reads the controller's holders, pending changes and sessions, turns them into a State per
 * button, and does so again when the controller reports a change or the active device changes. A
 * press on a button's main part either hands the function to the active device, releases it, or
 * opens the popover to pick a device; the chevron part toggles the popover. The popover holds a
 * QaDeviceMenu with device tiles and, for mic and audio, a volume row. User actions go to the
 * controller, and the widgets take their new state from it on the next refresh.
 */
#include "app/ui/shell/quick/quick_action_bar.h"

#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/popover.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_radial_fill.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/shell/quick/tray_menu_model.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace app::ui {
namespace {

constexpr char32_t kPhoneIcon = 0xE5C6;
constexpr char32_t kSpeakerIcon = 0xE6C5;
constexpr char32_t kSpeakerOffIcon = 0xF4A7;
constexpr int kIconSize = 18;
constexpr int kSpinnerSize = 16;
// Shared by the card, its accent fill and its border, so that the three outlines coincide.
constexpr int kRadius = 12;
// Fixed, so the slider beside it keeps its length while the text goes from "0%" to "100%" or "-30
// dB".
constexpr int kValueWidth = 52;
// Goes into the popover's options and into two size sums: PopoverCard::sizeHint() subtracts it
// from the width, and QuickActionBar::refresh() adds it to the height.
constexpr int kPadding = 6;

// The position in this list is also the index into the bar's buttons_ and menus_, which the bar's
// constructor fills by walking it. The list must therefore stay the same while a bar exists.
const QList<StreamFunction>& barOrder() {
  static const QList<StreamFunction> order{StreamFunction::screen, StreamFunction::camera, StreamFunction::mic,
                                           StreamFunction::audio};
  return order;
}

QColor withAlpha(QColor c, double a) {
  c.setAlphaF(c.alphaF() * a);
  return c;
}

bool hasVolume(StreamFunction f) { return f == StreamFunction::mic || f == StreamFunction::audio; }

// A one-pixel line across the popover.
class Divider : public QWidget {
 public:
  Divider() { setFixedHeight(1); }

 protected:
  // The colour is read on each paint, so a theme change needs no more than a repaint.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), app::QelColors::glassBorder()); }
};

}  // namespace

// The texts are resolved in the language in force at the call, so a stored style goes stale on a
// language change; QaSplitButton::restyle() calls this again for that reason. A value outside the
// listed cases gives empty texts and icon 0.
QaFunctionStyle QaFunctionStyle::of(StreamFunction function) {
  switch (function) {
    case StreamFunction::screen:
      return {function, app::tr(QStringLiteral("Màn hình"), QStringLiteral("Display")), 0xE1C3,
              app::tr(QStringLiteral("Stream màn hình tới"), QStringLiteral("Stream screen to"))};
    case StreamFunction::camera:
      return {function, app::tr(QStringLiteral("Camera"), QStringLiteral("Camera")), 0xE4B7,
              app::tr(QStringLiteral("Nhận camera từ"), QStringLiteral("Camera from"))};
    case StreamFunction::mic:
      return {function, app::tr(QStringLiteral("Mic"), QStringLiteral("Mic")), 0xE3E1,
              app::tr(QStringLiteral("Mic từ thiết bị"), QStringLiteral("Mic from device"))};
    case StreamFunction::audio:
      return {function, app::tr(QStringLiteral("Loa"), QStringLiteral("Speaker")), kSpeakerIcon,
              app::tr(QStringLiteral("Phát âm thanh tới"), QStringLiteral("Play audio to"))};
  }
  return {function, {}, 0, {}};
}

// ---- popover card ----

PopoverCard::PopoverCard(QWidget* parent) : QWidget(parent) {
  // The column has no margins or spacing of its own; rows that need an inset bring a box with
  // their own margins.
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
}

// As wide as the popover leaves inside (long device names are cut, not widening it).
QSize PopoverCard::sizeHint() const {
  return {kWidth - 2 * kPadding - 2, column_->sizeHint().height()};
}

// The zero width lets a layout make the card narrower than its texts, while the height still
// protects the rows.
QSize PopoverCard::minimumSizeHint() const { return {0, column_->minimumSize().height()}; }

// ---- volume row ----

QaVolumeRow::QaVolumeRow(StreamFunction function, std::function<void(double)> onValue, std::function<void(bool)> onMute,
                         QWidget* parent)
    : QWidget(parent), function_(function), onMute_(std::move(onMute)) {
  setObjectName(QStringLiteral("qa-volume-row"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 0, 4, 0);
  row->setSpacing(6);
  // The click reports the wanted state and leaves muted_ alone. The row changes its look when
  // setState() brings the new state back, so it can't drift from the controller.
  mute_ = new HoverIconButton(StockIcon{kSpeakerIcon}, 16, app::QelColors::accent(), [this] {
    if (onMute_) onMute_(!muted_);
  });
  mute_->setObjectName(QStringLiteral("qa-mute"));
  row->addWidget(mute_);
  // Starts at the low end of the range; the real value arrives with the first setState().
  slider_ = new QelSliderTrack(Qt::Horizontal, minimum(function), maximum(function), minimum(function),
                               std::move(onValue), app::QelColors::textTitle());
  slider_->setObjectName(QStringLiteral("qa-volume"));
  row->addWidget(slider_, 1);
  valueText_ = new QelElidedText({}, app::QelType::mono(11).font(), app::QelColors::textTitle());
  valueText_->setObjectName(QStringLiteral("qa-volume-value"));
  valueText_->setFixedWidth(kValueWidth);
  valueText_->setAlignment(Qt::AlignRight);
  row->addWidget(valueText_);
  restyle();
}

// Mic is a gain in dB around zero, from -30 to 30; the other function with a volume is a
// percentage from 0 to 100.
double QaVolumeRow::minimum(StreamFunction function) { return function == StreamFunction::mic ? -30 : 0; }
double QaVolumeRow::maximum(StreamFunction function) { return function == StreamFunction::mic ? 30 : 100; }

// Rounds to a whole number, halves away from zero: mic 2.6 gives "+3 dB", mic -3.5 gives "-4 dB",
// audio 49.5 gives "50%". The plus sign is tested on the rounded number, so mic 0.3 reads "0 dB"
// without a sign. A value that is not finite is written as 0, because std::lround has no defined
// result for it.
QString QaVolumeRow::valueText(StreamFunction function, double value) {
  const long rounded = std::isfinite(value) ? std::lround(value) : 0;
  if (function == StreamFunction::mic)
    return (rounded > 0 ? QStringLiteral("+") : QString()) + QString::number(rounded) + QStringLiteral(" dB");
  return QString::number(rounded) + QLatin1Char('%');
}

// Keeps the value even while muted, so that restyle() can show it again after unmuting or a theme
// change.
void QaVolumeRow::setState(double value, bool muted) {
  current_ = value;
  muted_ = muted;
  restyle();
}

// Rewrites the whole look from function_, current_ and muted_, and so serves new state as well as
// theme and language changes.
void QaVolumeRow::restyle() {
  const double lo = minimum(function_), hi = maximum(function_);
  // std::clamp would let a NaN through, since its comparisons with the bounds are all false;
  // values that are not finite go to the low end instead.
  slider_->setValue(std::isfinite(current_) ? std::clamp(current_, lo, hi) : lo);
  slider_->setAccent(muted_ ? app::QelColors::textMuted() : app::QelColors::textTitle());
  if (muted_) {
    mute_->setIcon(StockIcon{kSpeakerOffIcon}, 16, app::QelColors::textBody());
    // The tooltip names what a click will do, not the present state: while muted it offers to
    // unmute.
    mute_->setToolTip(app::tr(QStringLiteral("Bật tiếng"), QStringLiteral("Unmute")));
    valueText_->setText(app::tr(QStringLiteral("Tắt"), QStringLiteral("Off")));
    valueText_->setColour(app::QelColors::textBody());
  } else {
    mute_->setIcon(StockIcon{kSpeakerIcon}, 16, app::QelColors::accent());
    mute_->setToolTip(app::tr(QStringLiteral("Tắt tiếng"), QStringLiteral("Mute")));
    valueText_->setText(valueText(function_, current_));
    valueText_->setColour(app::QelColors::textTitle());
  }
  // Follows the tooltip set in either branch, so it must come after both.
  mute_->setAccessibleName(mute_->toolTip());
}

// Colours and translated texts were handed to the children as plain values, so they have to be set
// again when the palette or the language changes.
void QaVolumeRow::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::LanguageChange) restyle();
  QWidget::changeEvent(e);
}

// ---- device menu ----

QaDeviceMenu::QaDeviceMenu(DashboardController& controller, StreamFunction function, QWidget* parent)
    : PopoverCard(parent), controller_(controller), function_(function) {
  // The column is built from top to bottom: title, the notice for no devices, the tiles, then the
  // volume part. The tiles' position is noted between the second and third steps, so rows added
  // above that point must come before it.
  setObjectName(QStringLiteral("qa-menu-") + TrayMenuModel::functionName(function));
  title_ = new QelElidedText(QaFunctionStyle::of(function).popoverTitle,
                             app::QelType::label(app::QelColors::textMuted()).font(), app::QelColors::textMuted());
  title_->setContentsMargins(0, 0, 0, 0);
  auto* titleBox = new QWidget;
  auto* titleRow = new QHBoxLayout(titleBox);
  titleRow->setContentsMargins(8, 4, 8, 6);
  titleRow->addWidget(title_);
  column()->addWidget(titleBox);

  auto* empty = new QelElidedText(app::tr(QStringLiteral("Chưa có thiết bị kết nối."), QStringLiteral("No device connected.")),
                                  app::QelType::body(12.5).font(), app::QelColors::textBody(), 2);
  empty->setObjectName(QStringLiteral("qa-no-device"));
  auto* emptyBox = new QWidget;
  auto* emptyRow = new QHBoxLayout(emptyBox);
  emptyRow->setContentsMargins(8, 6, 8, 8);
  emptyRow->addWidget(empty);
  // The box is kept, not the label, so that hiding it takes its margins out of the height too.
  empty_ = emptyBox;
  column()->addWidget(emptyBox);

  // The tiles go here, straight in the column (so that its height is known at once).
  tilesAt_ = column()->count();

  // For screen and camera this block is skipped, which is why refresh() and changeEvent() test
  // volume_ and caption_ before using them.
  if (hasVolume(function)) {
    column()->addSpacing(6);
    column()->addWidget(new Divider);
    column()->addSpacing(8);
    const QString caption = function == StreamFunction::mic
                                ? QStringLiteral("Gain mic")
                                : app::tr(QStringLiteral("Âm lượng (máy tính bảng)"), QStringLiteral("Volume (tablet)"));
    caption_ = new QelElidedText(caption, app::QelType::body(12, 600).font(), app::QelColors::textTitle());
    auto* captionBox = new QWidget;
    auto* captionRow = new QHBoxLayout(captionBox);
    captionRow->setContentsMargins(8, 0, 8, 2);
    captionRow->addWidget(caption_);
    column()->addWidget(captionBox);
    // The callbacks hold the controller's address and not this menu, so the controller must
    // outlive the row.
    DashboardController* c = &controller_;
    if (function == StreamFunction::mic)
      volume_ = new QaVolumeRow(function, [c](double v) { c->setMicGainDb(v); }, [c](bool m) { c->setMicMuted(m); });
    else
      volume_ = new QaVolumeRow(function, [c](double v) { c->setAndroidVolume(v); },
                                [c](bool m) { c->setAudioOutMuted(m); });
    column()->addWidget(volume_);
  }
  // Creates the first tiles and sets the volume, so the menu has its real height before the
  // popover measures it.
  refresh();
}

// Takes all old tiles out of the column before inserting new ones, which keeps tilesAt_ valid. The
// title and notice boxes come first, so tilesAt_ is 2 and the new tiles land at 2, 3 and so on,
// above the volume part.
void QaDeviceMenu::rebuildTiles(const QList<SessionInfo>& sessions) {
  for (QelMenuTile* t : tiles_) {
    column()->removeWidget(t);
    // Deletion waits for the event loop; until then the tile is still a child of this card and
    // would be painted over the new ones.
    t->hide();
    // Later: the tile whose tap runs now may be among them.
    t->deleteLater();
  }
  tiles_.clear();
  shown_.clear();
  const auto holder = TrayMenuModel::holderOf(controller_, function_);
  DashboardController* c = &controller_;
  const StreamFunction f = function_;
  int index = 0;
  for (const SessionInfo& s : sessions) {
    const QString name = logSafe(s.name);
    QelMenuTile::Options o;
    o.label = name;
    o.icon = StockIcon{kPhoneIcon};
    o.selected = holder == s.id;
    o.index = index++;
    // Captures copies and neither the tile nor this menu: the tap can change the controller, whose
    // signal leads back through refresh() to this method and retires the tile that was tapped.
    o.onTap = [c, f, id = s.id] { TrayMenuModel::setDevice(*c, f, id); };
    auto* tile = new QelMenuTile(std::move(o));
    tile->setObjectName(QStringLiteral("qa-device-") + s.id);
    tile->setAccessibleName(name);
    column()->insertWidget(tilesAt_ + int(tiles_.size()), tile);
    // Qt layouts leave hidden widgets out of their size, so the tile is shown at once and counts
    // in the height read right after the refresh.
    tile->show();
    tiles_ << tile;
    // Stores the raw name, not the one passed through logSafe, because refresh() compares with raw
    // names; otherwise a name altered by logSafe would cause a rebuild on every refresh.
    shown_ << std::pair{s.id, s.name};
  }
}

// These labels hold their colour as a value. The volume row is not touched here, since it handles
// its own palette change.
void QaDeviceMenu::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange) {
    title_->setColour(app::QelColors::textMuted());
    if (caption_) caption_->setColour(app::QelColors::textTitle());
    if (auto* text = empty_->findChild<QelElidedText*>()) text->setColour(app::QelColors::textBody());
  }
  PopoverCard::changeEvent(e);
}

// Brings the menu in line with the controller. Tiles are rebuilt when the list of ids and names
// differs in content or order; if the function just moves from one device to another, the existing
// tiles stay and their selection is changed.
void QaDeviceMenu::refresh() {
  const QList<SessionInfo> sessions = controller_.sessions();
  QList<std::pair<QString, QString>> now;
  for (const SessionInfo& s : sessions) now << std::pair{s.id, s.name};
  if (now != shown_ || tiles_.isEmpty()) rebuildTiles(sessions);
  const auto holder = TrayMenuModel::holderOf(controller_, function_);
  // tiles_ and shown_ are filled together in rebuildTiles(), so the same index means the same
  // device. With no holder the comparison is false for each tile and none is selected.
  for (int i = 0; i < tiles_.size(); ++i) tiles_[i]->setSelected(holder == shown_[i].first);
  empty_->setVisible(sessions.isEmpty());
  if (volume_) {
    if (function_ == StreamFunction::mic)
      volume_->setState(controller_.micGainDb(), controller_.micMuted());
    else
      volume_->setState(controller_.androidVolume(), controller_.audioOutMuted());
  }
  // The height is read at once (the open panel follows it), not on the next layout pass.
  column()->invalidate();
  // Tells the parent layout that the size hint changed; the invalidate() before it drops the
  // column's cached size, or sizeHint() could still return the old height.
  updateGeometry();
}

// ---- split button ----

// The rounded card the button is drawn on; the popover's trigger, so the popover centres on it.
class QaCard : public QWidget {
 public:
  QaCard(QaSplitButton* owner) : owner_(owner) {
    setFixedHeight(QaSplitButton::kHeight);
    // With Ignored the layout disregards the width hint, so the card takes whatever width the
    // button gets.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    owner_->paintCard(p, rect());
  }
  void resizeEvent(QResizeEvent*) override {
    // The fill lies outside the card's layout, so its geometry is set by hand. The test covers a
    // resize before the fill exists, as the button creates it after the card.
    if (owner_->fill_) owner_->fill_->setGeometry(rect());
  }

 private:
  QaSplitButton* owner_;
};

// The main part: the icon or the spinner; pressing it runs the button's rule.
class QaMainPart : public QWidget {
 public:
  QaMainPart(QaSplitButton* owner) : owner_(owner) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    owner_->paintMain(p, rect());
  }
  void mousePressEvent(QMouseEvent* e) override { down_ = e->button() == Qt::LeftButton; }
  // A press counts when the left button went down on this part and the release is still inside it;
  // dragging out and letting go cancels it. down_ is cleared before pressMain() so the code run
  // from there finds no press pending.
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool was = down_;
    down_ = false;
    if (was && rect().contains(e->position().toPoint())) owner_->pressMain();
  }
  void keyPressEvent(QKeyEvent* e) override {
    // Auto-repeat is left out, so holding the key doesn't toggle the function over and over.
    if (!e->isAutoRepeat() && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space)) {
      owner_->pressMain();
      return;
    }
    QWidget::keyPressEvent(e);
  }
  void enterEvent(QEnterEvent* e) override {
    owner_->hoverMain(true);
    QWidget::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    // Forgets a started press, so a later release here can't complete it.
    down_ = false;
    owner_->hoverMain(false);
    QWidget::leaveEvent(e);
  }

 private:
  QaSplitButton* owner_;
  bool down_ = false;
};

namespace {

// The chevron part: always opens or closes the popover; tinted with the accent under the pointer.
class QaChevronPart : public QWidget {
 public:
  // Takes callbacks in place of the button itself: one toggles the popover, the other lets the
  // button repaint its card on hover.
  QaChevronPart(std::function<void()> onTap, std::function<void(bool)> onHover)
      : onTap_(std::move(onTap)), onHover_(std::move(onHover)) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFixedWidth(QaSplitButton::kChevronWidth);
  }
  bool hovered() const { return hovered_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!hovered_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(app::QelColors::accent(), 0.10));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 4, -3, -4), 8, 8);
  }
  void mousePressEvent(QMouseEvent* e) override { down_ = e->button() == Qt::LeftButton; }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool was = down_;
    down_ = false;
    if (was && rect().contains(e->position().toPoint()) && onTap_) onTap_();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (!e->isAutoRepeat() && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space)) {
      if (onTap_) onTap_();
      return;
    }
    QWidget::keyPressEvent(e);
  }
  void enterEvent(QEnterEvent* e) override {
    hovered_ = true;
    if (onHover_) onHover_(true);
    update();
    QWidget::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    hovered_ = false;
    down_ = false;
    if (onHover_) onHover_(false);
    update();
    QWidget::leaveEvent(e);
  }

 private:
  std::function<void()> onTap_;
  std::function<void(bool)> onHover_;
  bool hovered_ = false, down_ = false;
};

}  // namespace

// The trigger builder passed to QelPopover creates card_, fill_, main_, spinner_ and the chevron.
// It has to run while the popover is being constructed, because restyle() at the end of this
// constructor uses them without a null test.
QaSplitButton::QaSplitButton(const QaFunctionStyle& style, State state, std::function<void()> toggle,
                             ContentBuilder content, QWidget* parent)
    : QWidget(parent), style_(style), state_(state), toggle_(std::move(toggle)) {
  const QString name = TrayMenuModel::functionName(style_.function);
  setObjectName(QStringLiteral("qa-") + name);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setFixedHeight(kHeight);

  // No accent of its own: the popover takes the theme's (the button's) when it opens.
  QelPopover::Options options;
  options.width = PopoverCard::kWidth;
  options.preferUp = true;
  options.estimatedHeight = 180;
  options.padding = QMargins(kPadding, kPadding, kPadding, kPadding);
  popover_ = new QelPopover(
      QelPopoverAlign::center,
      [this, name](QelPopover* popover) -> QWidget* {
        card_ = new QaCard(this);
        card_->setObjectName(QStringLiteral("qa-") + name + QStringLiteral("-card"));
        // The name is built from the icon's code as a decimal number: for the speaker, 0xE6C5, it
        // is "qa.win.59077". Changing an icon therefore changes this name as well.
        fill_ = new app::QelRadialFill(QStringLiteral("qa.win.") + QString::number(quint32(style_.icon)), state_.on,
                                       app::QelColors::accent(), kRadius, card_);
        // The fill covers the whole card, so the mouse must pass through it to the main part and
        // the chevron.
        fill_->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Runs for each step of the animation, but restyles just when the progress crosses
        // kFilledAt, which is where the icon, spinner and chevron switch to the colours meant for
        // the accent.
        fill_->onProgress([this](qreal progress) {
          const bool filled = progress >= kFilledAt;
          if (filled == filled_) return;
          filled_ = filled;
          restyle();
        });
        auto* row = new QHBoxLayout(card_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        main_ = new QaMainPart(this);
        main_->setObjectName(QStringLiteral("qa-") + name + QStringLiteral("-main"));
        main_->setAccessibleName(style_.label);
        row->addWidget(main_, 1);
        spinner_ = new app::QelSpinner(app::QelColors::textMuted(), false, main_);
        spinner_->setFixedSize(kSpinnerSize, kSpinnerSize);
        spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Lets eventFilter() see the main part's resizes, since the spinner is placed by hand and
        // not by a layout.
        main_->installEventFilter(this);
        chevronPart_ = new QaChevronPart([popover] { popover->toggle(); }, [this](bool in) {
          chevronHover_ = in;
          card_->update();
        });
        chevronPart_->setObjectName(QStringLiteral("qa-") + name + QStringLiteral("-chevron"));
        chevronPart_->setAccessibleName(style_.popoverTitle);
        auto* chevronRow = new QHBoxLayout(chevronPart_);
        chevronRow->setContentsMargins(0, 0, 4, 0);
        chevron_ = new QelChevron(app::QelColors::accent(), 12, app::QelColors::textMuted(), true);
        chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
        chevronRow->addWidget(chevron_, 0, Qt::AlignCenter);
        row->addWidget(chevronPart_);
        // Takes the starting side of the threshold from the fill itself, so a button created in
        // the on state begins with matching colours.
        filled_ = fill_->progress() >= kFilledAt;
        return card_;
      },
      std::move(content), options);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(popover_);
  // Opening and closing also decides whether the border is shown, hence the restyle.
  connect(popover_, &QelPopover::openChanged, this, [this](bool open) {
    chevron_->setOpen(open);
    restyle();
  });
  border_.onChange([this] {
    if (card_) card_->update();
  });
  restyle();
}

// The callback captures this and uses card_; it is removed before the members are destroyed.
QaSplitButton::~QaSplitButton() { border_.onChange(nullptr); }

// The bar calls this for each button on each refresh, so an equal state returns early and costs no
// restyle. The spinner is refreshed just on the change from idle to busy.
void QaSplitButton::setState(State state) {
  if (state == state_) return;
  const bool wasBusy = state_.busy;
  state_ = state;
  fill_->setOn(state_.on);
  if (state_.busy != wasBusy && state_.busy) spinner_->refresh();
  restyle();
}

// Without an active device, or while a change is pending, a press does nothing. With two devices
// connected and the function off, it opens the popover so the user can choose; with one device, or
// with the function already on, it runs the toggle.
void QaSplitButton::pressMain() {
  if (!state_.enabled || state_.busy) return;
  if (state_.pick && !state_.on) {
    popover_->open();
    return;
  }
  if (toggle_) toggle_();
}

// The border marks an open popover while the function is off; when it is on, the accent fill sets
// the card apart.
bool QaSplitButton::borderShown() const { return popover_->isOpen() && !state_.on; }

// Goes by filled_ and not state_.on, so the icon changes colour when the fill has reached
// kFilledAt and not at the moment of the switch.
QColor QaSplitButton::iconColour() const {
  if (filled_) return app::QelColors::onAccent();
  return state_.enabled ? app::QelColors::textBody() : app::QelColors::textMuted();
}

double QaSplitButton::iconOpacity() const { return filled_ || state_.enabled ? 1.0 : 0.4; }

QColor QaSplitButton::chevronColour() const {
  return filled_ ? withAlpha(app::QelColors::onAccent(), 0.6) : app::QelColors::textMuted();
}

// Single place that derives the look from state_, filled_ and the popover. It can be called at any
// time after construction and repeatedly, since it restarts no animation that is already on its
// way.
void QaSplitButton::restyle() {
  // The texts follow the interface's language.
  style_ = QaFunctionStyle::of(style_.function);
  main_->setAccessibleName(style_.label);
  chevronPart_->setAccessibleName(style_.popoverTitle);
  const double target = borderShown() ? 1 : 0;
  // Starts the border animation when the target changes, or when nothing is running and the value
  // is not where it should be. A restyle halfway through a fade to 1 finds the same target and a
  // running animation, and leaves it alone.
  if (border_.target() != target || (!border_.running() && border_.value() != target))
    border_.animateTo(target, app::QelMotion::reduced() ? 0 : kBorderMs, app::QelCurves::standard);
  fill_->setFillColor(app::QelColors::accent());
  spinner_->setColor(filled_ ? app::QelColors::onAccent() : app::QelColors::textMuted());
  spinner_->setVisible(state_.busy);
  chevron_->setColour(chevronColour());
  main_->setCursor(state_.enabled && !state_.busy ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // Depends on enabled alone: a busy button keeps its place in the Tab order, so keyboard focus
  // isn't lost while a change is pending.
  main_->setFocusPolicy(state_.enabled ? Qt::StrongFocus : Qt::NoFocus);
  main_->update();
  card_->update();
}

// Draws the base surface, with the accent fill lying above it as a child widget. The border's
// opacity is the animation's value, so at 0 it is skipped altogether.
void QaSplitButton::paintCard(QPainter& p, const QRect& r) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(app::QelColors::bgSurface());
  p.drawRoundedRect(QRectF(r), kRadius, kRadius);
  const double b = border_.value();
  if (b > 0) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(withAlpha(app::QelColors::glassBorderStrong(), b), 1));
    // A one-pixel pen is centred on its path. The half-pixel inset puts it fully inside the card:
    // at a width of 100 the path runs from 0.5 to 99.5 and the line covers 0 to 1 and 99 to 100.
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  }
}

void QaSplitButton::paintMain(QPainter& p, const QRect& r) {
  // The spinner takes the icon's place while busy.
  if (state_.busy) return;
  const auto name = QelGlyphs::nameFor(StockIcon{style_.icon});
  const auto glyph = name ? QelGlyphs::glyph(*name) : nullptr;
  if (!glyph) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(iconOpacity());
  // Centred on the whole card's main part, nudged right by half the chevron so it reads centred.
  const QRectF box(r.center().x() + 1 - kIconSize / 2.0, r.center().y() + 1 - kIconSize / 2.0, kIconSize, kIconSize);
  paintGlyph(p, box, *glyph, iconColour(), QelGlyphs::strokeWidthFor(kIconSize));
}

// Entering starts a delay and the tooltip appears when it ends. Leaving drops the timer, and hides
// the tooltip just when this button's timer had fired, because QToolTip is shared by the whole
// application.
void QaSplitButton::hoverMain(bool in) {
  if (!in) {
    tooltipTimer_.reset();
    if (tooltipDue_) QToolTip::hideText();
    tooltipDue_ = false;
    return;
  }
  tooltipTimer_ = app::QelMotion::clock().schedule(kTooltipDelayMs, false, [this] {
    tooltipDue_ = true;
    // Reads the label anew so that the tooltip is in the present language.
    style_ = QaFunctionStyle::of(style_.function);
    if (main_) QToolTip::showText(main_->mapToGlobal(QPoint(0, main_->height())), style_.label, main_);
  });
}

// Watches without consuming: the resize still reaches the main part through the base class's
// result.
bool QaSplitButton::eventFilter(QObject* watched, QEvent* event) {
  // The spinner stays centred in the main part.
  if (watched == main_ && event->type() == QEvent::Resize)
    spinner_->move((main_->width() - kSpinnerSize) / 2 + 1, (main_->height() - kSpinnerSize) / 2);
  return QWidget::eventFilter(watched, event);
}

void QaSplitButton::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::LanguageChange) restyle();
  QWidget::changeEvent(e);
}

// ---- the bar ----

QuickActionBar::QuickActionBar(DashboardController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("quick-action-bar"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kGap);
  for (StreamFunction f : barOrder()) {
    // Taken before the button is appended, so it equals the function's place in barOrder() and the
    // slot added to menus_ on the next line.
    const int index = int(buttons_.size());
    menus_.append(QPointer<QaDeviceMenu>());
    // Run by the popover when it needs its content. The menu is remembered through a QPointer,
    // which turns null when the popover's content is destroyed, so refresh() can't reach a deleted
    // menu.
    auto content = [this, f, index](std::function<void()>) -> QWidget* {
      auto* menu = new QaDeviceMenu(controller_, f);
      menus_[index] = menu;
      return menu;
    };
    auto* button = new QaSplitButton(QaFunctionStyle::of(f), {}, [this, f] { toggle(f); }, std::move(content));
    buttons_ << button;
    row->addWidget(button, 1);
  }
  connect(&controller_, &DashboardController::changed, this, &QuickActionBar::refresh);
  // The buttons were created with a default State; this gives them the real one.
  refresh();
}

// No value means no active device: refresh() then disables the buttons' main parts, while the
// chevrons still open the popovers.
void QuickActionBar::setActiveDevice(std::optional<QString> deviceId) {
  if (deviceId == active_) return;
  active_ = std::move(deviceId);
  refresh();
}

QaSplitButton* QuickActionBar::button(StreamFunction function) const {
  // For a function that is not in the bar, indexOf gives -1 and value() turns that into a null
  // pointer.
  return buttons_.value(int(barOrder().indexOf(function)));
}

// Gives null while the popover is closed, even if the menu object still exists.
QaDeviceMenu* QuickActionBar::menu(StreamFunction function) const {
  const int i = int(barOrder().indexOf(function));
  QaSplitButton* b = buttons_.value(i);
  if (!b || !b->popover()->isOpen()) return nullptr;
  return menus_.value(i).data();
}

// With device A active: if A holds the function it is released; if B holds it, or nobody does, it
// goes to A. Without an active device nothing happens.
void QuickActionBar::toggle(StreamFunction function) {
  if (!active_) return;
  const auto holder = TrayMenuModel::holderOf(controller_, function);
  TrayMenuModel::setDevice(controller_, function, holder == active_ ? std::nullopt : active_);
}

// Recomputes everything from the controller and keeps no state of its own, so a missed or repeated
// call does no lasting harm.
void QuickActionBar::refresh() {
  const int sessions = int(controller_.sessions().size());
  for (int i = 0; i < buttons_.size(); ++i) {
    const StreamFunction f = barOrder()[i];
    QaSplitButton::State s;
    s.on = TrayMenuModel::holderOf(controller_, f).has_value();
    s.busy = controller_.pendingOf(f).has_value();
    s.enabled = active_.has_value();
    // Two sessions and no holder give true, so a press asks which device to use. One session, or a
    // function already held, gives false.
    s.pick = !s.on && sessions >= 2;
    buttons_[i]->setState(s);
    QaDeviceMenu* m = menus_[i].data();
    QelPopover* popover = buttons_[i]->popover();
    // A menu is refreshed just while it exists and its popover has a panel; otherwise the button's
    // state is all there is to update.
    if (!m || !popover->panel()) continue;
    m->refresh();
    // The open panel follows its content's height.
    if (popover->isOpen()) {
      // The same padding plus 2 that PopoverCard::sizeHint() takes off the width: content 120 high
      // gives a panel of 120 + 12 + 2 = 134. It must follow m->refresh(), which may add or remove
      // tiles.
      const int h = m->sizeHint().height() + 2 * kPadding + 2;
      // The placement works out the rectangle for the new height, and toAlignedRect() rounds it
      // outwards to whole pixels so no part of the content is cut.
      popover->panel()->setGeometry(popover->placement().rect(h).toAlignedRect());
    }
  }
}

}  // namespace app::ui
