/*
 * Builds the tray flyout's widget tree once and from then on updates it in place. A controller or
 * pair-request signal leads to refresh(), which takes one reading of the controller, sorts the
 * devices into groups and hands them to cards and rows kept by device id. Taps travel the other
 * way, through hooks, to the controller or the shell, and their effect is drawn by a later
 * refresh. The reading in facts_ lives only while refresh() runs, so second-by-second ticks
 * outside it ask the controller directly. connecting_ and connectTimer_ are set and cleared
 * together and mark the one connect attempt that the flyout shows.
 */
#include "app/ui/shell/flyout/tray_flyout.h"

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/logo.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/transitions/qel_animated_color.h"
#include "app/ui/shell/flyout/flyout_controls.h"
#include "app/ui/shell/quick/tray_menu_model.h"
#include "app/ui/shell/window/host_window_shell.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace app::ui {

namespace flyout {

namespace {

// The left-to-right order of a card's stream buttons. DeviceCard creates its buttons in this order
// and later finds them by index, so position i here and buttons_[i] must stay the same function.
constexpr std::array kCardFunctions{StreamFunction::screen, StreamFunction::camera, StreamFunction::mic,
                                    StreamFunction::audio};

QString glyphOf(StreamFunction f) {
  switch (f) {
    case StreamFunction::screen: return QStringLiteral("monitor");
    case StreamFunction::camera: return QStringLiteral("video");
    case StreamFunction::audio: return QStringLiteral("vol");
    case StreamFunction::mic: return QStringLiteral("mic");
  }
  // Reached only for a value outside the listed functions; the switch has no default, so a
  // compiler can point out a newly added function.
  return {};
}

// Makes a child of parent with a vertical layout and stores that layout in out when the caller
// wants it. The space above a section is its own top margin rather than a spacer in the outer
// layout, so hiding the section takes the space away too.
QWidget* column(QWidget* parent, int top, int spacing, QVBoxLayout** out) {
  auto* w = new QWidget(parent);
  auto* lay = new QVBoxLayout(w);
  lay->setContentsMargins(0, top, 0, 0);
  lay->setSpacing(spacing);
  if (out) *out = lay;
  return w;
}

// A widget that takes the glyph colour from a function each time it paints.
class Chevron : public QWidget {
 public:
  // lit is asked at each paint, not watched, so whoever changes its answer must also request a
  // repaint; CardTop::hoverChanged does this. Mouse events pass through to the widget below, which
  // keeps the glyph part of the clickable area.
  Chevron(std::function<bool()> lit, QWidget* parent) : QWidget(parent), lit_(std::move(lit)) {
    setFixedSize(16, 16);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (const auto g = QelGlyphs::glyph(QStringLiteral("chev-r")))
      paintGlyph(p, QRectF(rect()), *g, lit_() ? QelColors::textTitle() : QelColors::textMuted(), 1.6);
  }

 private:
  std::function<bool()> lit_;
};

// A thin rule in the hairline colour.
class Rule : public QWidget {
 public:
  explicit Rule(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QelColors::hairline()); }
};

}  // namespace

// A muted section label with an optional count after it.
class SectionTitle : public QWidget {
 public:
  explicit SectionTitle(const QString& text, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    // The 8 px at the bottom separate the title from the content below, so the section's own
    // layout needs no spacing.
    row->setContentsMargins(0, 0, 0, 8);
    row->setSpacing(6);
    auto* t = connLabel(text, 11, 500, QelColors::textMuted(), this);
    t->setFont(QelType::label(QelColors::textMuted()).font());
    t->setObjectName(QStringLiteral("tray-section"));
    row->addWidget(t);
    count_ = connLabel(QString(), 10, 500, QelColors::textMuted(), this);
    count_->setFont(QelType::mono(10).font());
    count_->setObjectName(QStringLiteral("tray-section-count"));
    count_->hide();
    row->addWidget(count_);
    row->addStretch(1);
    title_ = text;
  }
  void setCount(int n) {
    // Zero hides the count instead of showing "0". Sections that never call this keep the label
    // hidden, as the constructor left it.
    count_->setVisible(n > 0);
    count_->setText(QString::number(n));
  }
  QString title() const { return title_; }

 private:
  QString title_;
  QLabel* count_;
};

// The state chip: a dot and the state's label on a block-filled pill.
class ChipView : public QWidget {
 public:
  explicit ChipView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tray-chip"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setState(TrayIconState s) {
    // state_ starts as idle, so set_ is needed to tell "never set" from "already idle". Without it
    // a first setState(idle) would return here and leave the chip with no text and no accessible
    // name.
    if (set_ && s == state_) return;
    set_ = true;
    state_ = s;
    text_ = TrayFlyoutModel::chipLabel(s);
    setAccessibleName(text_);
    updateGeometry();
    update();
  }
  TrayIconState state() const { return state_; }
  QString text() const { return text_; }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font10());
    // 10 px padding, a 6 px dot, a 6 px gap, the text, and 10 px padding. A text 40.2 px wide
    // gives 72.2, rounded up to 73. Painting starts the text at 22 and keeps 8 px at the right,
    // which leaves 73 - 22 - 8 = 43 px, so at this width the label is not cut. A change to one of
    // these numbers has to be matched in paintEvent.
    return {int(std::ceil(10 + 6 + 6 + fm.horizontalAdvance(text_) + 10)), 22};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pill stays 22 px high and vertically centred when the layout makes the widget taller;
    // the corner radius of 11 is half of that height, hence the round ends.
    const QRectF r(0, (height() - 22) / 2.0, width(), 22);
    p.setPen(Qt::NoPen);
    p.setBrush(QelColors::blockBg());
    p.drawRoundedRect(r, 11, 11);
    const QRectF dot(10, r.center().y() - 3, 6, 6);
    QColor text = QelColors::textTitle();
    switch (state_) {
      case TrayIconState::idle:
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QelColors::textMuted(), 1));
        // Idle is a hollow ring. The outline is centred on the ellipse's edge, so moving it in by
        // half the 1 px pen keeps the ring within the same 6 px as the filled dots.
        p.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
        text = QelColors::textBody();
        break;
      case TrayIconState::streaming:
        p.setBrush(QelColors::accentRed());
        p.drawEllipse(dot);
        break;
      case TrayIconState::connected:
      case TrayIconState::attention:
        p.setBrush(QelColors::textTitle());
        p.drawEllipse(dot);
        break;
    }
    const QFont f = font10();
    p.setFont(f);
    p.setPen(text);
    const double x = 22;
    p.drawText(QRectF(x, r.top(), width() - x - 8, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(f).elidedText(text_, Qt::ElideRight, width() - x - 8));
  }

 private:
  static QFont font10() { return QelType::label(QelColors::textBody(), 10).font(); }
  bool set_ = false;
  TrayIconState state_ = TrayIconState::idle;
  QString text_;
};

// A device's two lines: its name, then its route lamps (when it is seen) and its status. While
// the device waits for a reconnect the status is read again every second.
class DeviceTexts : public QWidget {
 public:
  // The clock is kept by reference and must outlive this widget. status is called again on every
  // tick, so it has to compute the text afresh rather than return a stored one.
  DeviceTexts(Clock& clock, std::function<QString()> status, QWidget* parent)
      : QWidget(parent), clock_(clock), status_(std::move(status)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The width hint is ignored, so a long name or status cannot widen the flyout; the texts take
    // what the stretch gives them and are elided.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(2);
    name_ = new QelElidedText(QString(), QelType::body(13.5, 600).font(), QelColors::textTitle(), 1, this);
    name_->setObjectName(QStringLiteral("tray-dev-name"));
    col->addWidget(name_);
    auto* second = new QWidget(this);
    line_ = new QHBoxLayout(second);
    line_->setContentsMargins(0, 0, 0, 0);
    line_->setSpacing(6);
    statusText_ = new QelElidedText(QString(), QelType::body(11).font(), QelColors::textMuted(), 1, second);
    statusText_->setObjectName(QStringLiteral("tray-dev-status"));
    line_->addWidget(statusText_, 1);
    col->addWidget(second);
  }

  // Safe to call on every notification: the lamps are replaced only when the device's routes or
  // the route in use differ from those last drawn, and removed when the device is not seen. A
  // running timer is kept, so frequent notifications do not put off the next tick.
  void setDevice(const ConnDevice& d) {
    name_->setText(d.name);
    const bool wantLamps = d.seen();
    const auto route = d.route();
    if (!wantLamps) {
      delete lamps_;
      lamps_ = nullptr;
    } else if (!lamps_ || routes_ != d.routes || inUse_ != route) {
      delete lamps_;
      // The new lamps go in at index 0, before the status text, which keeps the stretch and so the
      // remaining width.
      lamps_ = new RouteLamps(d.routes, route, 12, statusText_->parentWidget());
      lamps_->setObjectName(QStringLiteral("tray-dev-lamps"));
      line_->insertWidget(0, lamps_, 0, Qt::AlignVCenter);
    }
    // Stored only after the comparison above, which needs the previous values.
    routes_ = d.routes;
    inUse_ = route;
    // Read at once, so the new status does not wait up to a second for the timer. The owner must
    // already have stored the new device, since the status function reads the owner's copy.
    tick();
    if (!d.reconnectBy) {
      timer_.reset();
    } else if (!timer_) {
      timer_ = clock_.schedule(1000, true, [this] { tick(); });
    }
  }
  // The chain is status_, then the owner's status hook, then TrayFlyout::statusOf, which picks the
  // source of the facts.
  void tick() { statusText_->setText(status_()); }
  QString status() const { return statusText_->text(); }
  bool ticking() const { return static_cast<bool>(timer_); }

 private:
  Clock& clock_;
  std::function<QString()> status_;
  QelElidedText* name_;
  QelElidedText* statusText_;
  QHBoxLayout* line_;
  RouteLamps* lamps_ = nullptr;
  QSet<TransportKind> routes_;
  std::optional<TransportKind> inUse_;
  std::unique_ptr<TimerHandle> timer_;
};

// The round avatar, made anew only when what it shows changes.
class AvatarSlot : public QWidget {
 public:
  AvatarSlot(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void set(bool busy, bool streaming) {
    // A notification that changes neither flag leaves the existing avatar widget alone. The first
    // call gets past this test because avatar_ is still null.
    if (avatar_ && avatar_->busy() == busy && avatar_->streaming() == streaming) return;
    delete avatar_;
    avatar_ = new ConnAvatar(size_, busy, streaming, false, this);
    avatar_->setObjectName(QStringLiteral("tray-dev-avatar"));
    // A child added to a parent that is already on screen stays hidden until it is shown
    // explicitly. This matters when the avatar is replaced while the flyout is open.
    avatar_->show();
  }
  ConnAvatar* avatar() const { return avatar_; }

 private:
  int size_;
  ConnAvatar* avatar_ = nullptr;
};

// The top line of a card: tapping it opens the device.
class CardTop : public Hover {
 public:
  using Hover::Hover;

 protected:
  void hoverChanged() override {
    Hover::hoverChanged();
    // The chevron lets the mouse through and so gets no hover events of its own; it reads
    // hovered() while painting. The children are therefore asked to repaint here when the state
    // changes.
    for (QWidget* c : findChildren<QWidget*>()) c->update();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintFocus(p, 10);
  }
};

// One connected device: the top line, then its four stream buttons unless it waits for a
// reconnect (then a Stop pill stands where the chevron was).
class DeviceCard : public QWidget {
 public:
  struct Hooks {
    std::function<void(const QString&)> open;
    std::function<void(const QString&)> stopWait;
    std::function<void(StreamFunction, const QString&)> toggle;
    std::function<QString(const ConnDevice&)> status;
  };

  DeviceCard(const QString& id, Clock& clock, Hooks hooks, QWidget* parent)
      : QWidget(parent), id_(id), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("tray-dev-") + id);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(10, 10, 10, 10);
    col->setSpacing(12);
    // The label is empty until setDevice() supplies the device's name. The hook receives the id
    // rather than the device, so the flyout looks up the present state when the tap comes.
    top_ = new CardTop([this] { hooks_.open(id_); }, QString(), this);
    top_->setObjectName(QStringLiteral("tray-dev-open"));
    auto* row = new QHBoxLayout(top_);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(0);
    avatar_ = new AvatarSlot(36, top_);
    row->addWidget(avatar_);
    row->addSpacing(10);
    // The function reads device_ at each call, so the ticks of a waiting card use the device last
    // passed to setDevice().
    texts_ = new DeviceTexts(clock, [this] { return hooks_.status(device_); }, top_);
    row->addWidget(texts_, 1);
    row->addSpacing(8);
    stop_ = new PillButton(app::tr(QStringLiteral("Dừng"), QStringLiteral("Stop")), [this] { hooks_.stopWait(id_); },
                           {}, top_);
    stop_->setObjectName(QStringLiteral("tray-stopwait-") + id);
    row->addWidget(stop_, 0, Qt::AlignVCenter);
    chevron_ = new Chevron([this] { return top_->hovered(); }, top_);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
    col->addWidget(top_);

    streams_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(streams_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(6);
    for (StreamFunction f : kCardFunctions) {
      auto* b = new StreamButton(glyphOf(f), ConnModel::funcName(f), streams_);
      b->setObjectName(QStringLiteral("tray-stream-") + TrayMenuModel::functionName(f));
      // Equal stretch gives the buttons equal shares of the card's width.
      buttons->addWidget(b, 1);
      buttons_ << b;
    }
    col->addWidget(streams_);
  }

  // Brings the whole card in line with one device. With a reconnect deadline the avatar is busy,
  // Stop is shown, and the chevron and stream buttons are hidden; without one it is the reverse.
  // The buttons are updated even while hidden, so they are right when they return.
  void setDevice(const ConnDevice& d, const DashboardController& c) {
    // Must come before texts_->setDevice(), which reads the status at once through a hook that
    // uses device_. In the other order the line would show the status of the previous device data.
    device_ = d;
    const bool waiting = d.reconnectBy.has_value();
    top_->setLabel(d.name);
    avatar_->set(waiting, !ConnModel::heldBy(c, d.id).isEmpty());
    texts_->setDevice(d);
    stop_->setVisible(waiting);
    chevron_->setVisible(!waiting);
    streams_->setVisible(!waiting);
    for (int i = 0; i < int(kCardFunctions.size()); ++i) {
      const StreamFunction f = kCardFunctions[size_t(i)];
      const bool active = TrayMenuModel::holderOf(c, f) == d.id;
      // Pending belongs to the function and not to a device: while the camera is moving, the
      // camera button is pending on every card. Active is narrower and holds only on the card
      // whose device is the holder.
      const bool pending = c.pendingOf(f).has_value();
      std::function<void()> action;
      // A pending button is given an empty action, which disables it as a Hover. The toggle hook
      // checks again at the moment of the tap.
      if (!pending) action = [this, f] { hooks_.toggle(f, id_); };
      buttons_[i]->setState(active, pending, std::move(action));
    }
  }

  // Finds a button by its function through the shared order; null for a function that has no
  // button on the card.
  StreamButton* button(StreamFunction f) const {
    for (int i = 0; i < int(kCardFunctions.size()); ++i)
      if (kCardFunctions[size_t(i)] == f) return buttons_[i];
    return nullptr;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QelColors::blockBg());
    p.drawRoundedRect(QRectF(rect()), 14, 14);
  }

 private:
  QString id_;
  Hooks hooks_;
  ConnDevice device_;
  CardTop* top_;
  AvatarSlot* avatar_;
  DeviceTexts* texts_;
  PillButton* stop_;
  Chevron* chevron_;
  QWidget* streams_;
  QList<StreamButton*> buttons_;
};

// One device of the mine or fresh group; its quick button connects or pairs.
class DeviceRow : public Hover {
 public:
  struct Hooks {
    std::function<void(const QString&)> open;
    std::function<void(const QString&)> quick;
    std::function<QString(const ConnDevice&)> status;
  };

  DeviceRow(const QString& id, Clock& clock, Hooks hooks, QWidget* parent)
      : Hover({}, QString(), parent), id_(id), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("tray-dev-") + id);
    setAction([this] { hooks_.open(id_); });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 7, 8, 7);
    row->setSpacing(0);
    avatar_ = new AvatarSlot(34, this);
    // Set once here, since a row's avatar shows neither busy nor streaming and setDevice() does
    // not touch it.
    avatar_->set(false, false);
    row->addWidget(avatar_);
    row->addSpacing(10);
    texts_ = new DeviceTexts(clock, [this] { return hooks_.status(device_); }, this);
    row->addWidget(texts_, 1);
    row->addSpacing(8);
    quick_ = new PillButton(QString(), [this] { hooks_.quick(id_); }, {}, this);
    quick_->setObjectName(QStringLiteral("tray-quick-") + id);
    row->addWidget(quick_, 0, Qt::AlignVCenter);
  }

  // Shows the device and chooses the quick button: an unpaired device gets a filled Pair pill, a
  // paired one an outlined Connect pill. connecting hides the pill, so a second attempt cannot be
  // started from this row while the first is shown as running.
  void setDevice(const ConnDevice& d, bool connecting) {
    // Stored before the texts are updated, because their status hook reads device_ straight away.
    device_ = d;
    setLabel(d.name);
    texts_->setDevice(d);
    PillButton::Look look;
    look.filled = !d.paired;
    quick_->setLook(look);
    quick_->setText(d.paired ? app::tr(QStringLiteral("Nối"), QStringLiteral("Connect"))
                             : app::tr(QStringLiteral("Ghép"), QStringLiteral("Pair")));
    quick_->setVisible(!connecting);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (hovered()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QelColors::chipBg());
      p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    paintFocus(p, 12);
  }

 private:
  QString id_;
  Hooks hooks_;
  ConnDevice device_;
  AvatarSlot* avatar_;
  DeviceTexts* texts_;
  PillButton* quick_;
};

// The USB cable that is plugged in but not connected, with the retry countdown.
class UsbRetryRow : public QWidget {
 public:
  UsbRetryRow(DashboardController& c, QWidget* parent) : QWidget(parent), c_(&c) {
    setObjectName(QStringLiteral("tray-usb-retry"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* circle = new UsbCircle(this);
    row->addWidget(circle, 0, Qt::AlignVCenter);
    row->addSpacing(10);
    auto* lines = new QWidget(this);
    // As with the device texts, an ignored width hint lets the lines be elided instead of pushing
    // the Stop pill outward.
    lines->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* col = new QVBoxLayout(lines);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(2);
    col->addWidget(new QelElidedText(
        app::tr(QStringLiteral("Cáp đã cắm, chưa nối được"), QStringLiteral("Cable plugged in, not connected")),
        QelType::body(13, 600).font(), QelColors::textTitle(), 1, lines));
    status_ = new QelElidedText(QString(), QelType::body(11).font(), QelColors::textMuted(), 1, lines);
    status_->setObjectName(QStringLiteral("tray-usb-status"));
    col->addWidget(status_);
    row->addWidget(lines, 1);
    row->addSpacing(8);
    auto* stop = new PillButton(app::tr(QStringLiteral("Dừng"), QStringLiteral("Stop")),
                                [this] {
                                  if (c_) c_->stopUsbRetry();
                                },
                                {}, this);
    stop->setObjectName(QStringLiteral("tray-usb-stop"));
    row->addWidget(stop, 0, Qt::AlignVCenter);
    // Last in the constructor, as tick() writes to status_; the row then has a text before its
    // first setTicking().
    tick();
  }

  // The text is brought up to date in both directions, and only then is the timer started or
  // dropped. Calling this with true again keeps the running timer, so the countdown holds its
  // rhythm across notifications.
  void setTicking(bool on) {
    tick();
    if (!on) {
      timer_.reset();
    } else if (!timer_ && c_) {
      timer_ = c_->clock().schedule(1000, true, [this] { tick(); });
    }
  }
  void tick() {
    // The controller can go before the row does, and the last text then stays. c_ is a guarded
    // pointer for this reason.
    if (!c_) return;
    // The time left is worked out from the controller's deadline on each tick, not counted down
    // here, so a late or skipped tick does not make it drift. With no deadline the text says that
    // trying has stopped.
    const auto at = c_->usbRetryAt();
    status_->setText(at ? app::tr(QStringLiteral("Thử lại sau %1 s"), QStringLiteral("Retry in %1 s"))
                              .arg(ConnModel::secsLeft(*c_, *at))
                        : app::tr(QStringLiteral("Đã dừng thử"), QStringLiteral("Stopped")));
  }

 private:
  class UsbCircle : public QWidget {
   public:
    explicit UsbCircle(QWidget* parent) : QWidget(parent) { setFixedSize(34, 34); }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QelColors::chipBg());
      p.drawEllipse(QRectF(rect()));
      // Without the glyph only the circle is drawn. The offset of 9 centres the 16 px glyph in the
      // 34 px circle: (34 - 16) / 2 = 9.
      if (const auto g = QelGlyphs::glyph(QStringLiteral("usb")))
        paintGlyph(p, QRectF(9, 9, 16, 16), *g, QelColors::textTitle(), 1.6);
    }
  };

  QPointer<DashboardController> c_;
  QelElidedText* status_;
  std::unique_ptr<TimerHandle> timer_;
};

// The rule, then "Host " and the address, and Quit at the right.
class FooterLine : public QWidget {
 public:
  FooterLine(std::function<void()> quit, QWidget* parent) : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    col->addWidget(new Rule(this));
    auto* line = new QWidget(this);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    host_ = new QelElidedText(QString(), QelType::body(11).font(), QelColors::textMuted(), 1, line);
    host_->setObjectName(QStringLiteral("tray-host"));
    // The address gives way and is elided, so Quit keeps its full width at the right.
    host_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(host_, 1);
    PillButton::Look look;
    look.glyph = QStringLiteral("power");
    look.borderless = true;
    look.colour = QelColors::textBody();
    auto* q = new PillButton(app::tr(QStringLiteral("Thoát QEL"), QStringLiteral("Quit QEL")), std::move(quit),
                             look, line);
    q->setObjectName(QStringLiteral("tray-quit"));
    row->addWidget(q, 0, Qt::AlignVCenter);
    col->addWidget(line);
  }
  // An empty address is shown as a sentence saying that there is no network address, so the line
  // is not left as a bare "Host".
  void setIp(const QString& ip) {
    host_->setText(QStringLiteral("Host ") +
                   (ip.isEmpty() ? app::tr(QStringLiteral("— không có địa chỉ mạng"), QStringLiteral("— no network address"))
                                 : ip));
  }

 private:
  QelElidedText* host_;
};

}  // namespace flyout

using namespace flyout;

// ---- model ----

TrayFlyoutGroups TrayFlyoutModel::groups(const DashboardController& controller, const QList<PairRequest>& requests) {
  // Takes a fresh reading of the controller. Tap handlers use this form, because a device may have
  // changed or gone since the row was drawn.
  return groups(ConnFacts::of(controller), requests);
}

// Splits the model's list while keeping its order, so the first entries win when a group is full.
// Connected devices have no limit. A device of the mine group that is not seen is skipped before
// the count, so it uses up no place. Tap-time lookups go through the same limits: a device that
// has dropped out of its cut list counts as gone.
TrayFlyoutGroups TrayFlyoutModel::groups(const ConnFacts& facts, const QList<PairRequest>& requests) {
  TrayFlyoutGroups out;
  for (const ConnDevice& d : ConnModel::build(facts, requests)) {
    switch (d.group) {
      case ConnGroup::connected:
        out.connected << d;
        break;
      case ConnGroup::mine:
        if (d.seen() && out.mine.size() < kMaxMine) out.mine << d;
        break;
      case ConnGroup::fresh:
        if (out.fresh.size() < kMaxFresh) out.fresh << d;
        break;
    }
  }
  return out;
}

// Goes through the tray menu's own key and handler, so a tap on a card and the matching menu entry
// take the same path in the controller.
void TrayFlyoutModel::toggle(DashboardController& controller, StreamFunction function, const QString& deviceId) {
  TrayMenuModel::handle(controller, TrayMenuModel::fnKey(function, deviceId));
}

QString TrayFlyoutModel::chipLabel(TrayIconState state) {
  switch (state) {
    case TrayIconState::idle: return app::tr(QStringLiteral("Chờ kết nối"), QStringLiteral("Waiting"));
    case TrayIconState::connected: return app::tr(QStringLiteral("Đã nối"), QStringLiteral("Connected"));
    case TrayIconState::streaming: return app::tr(QStringLiteral("Đang phát"), QStringLiteral("Streaming"));
    case TrayIconState::attention: return app::tr(QStringLiteral("Chờ gõ mã"), QStringLiteral("Enter code"));
  }
  return {};
}

// ---- flyout ----

TrayFlyout::TrayFlyout(DashboardController& controller, HostWindowShell& shell, TrayFlyoutActions actions,
                       QWidget* parent)
    : QWidget(parent), controller_(&controller), shell_(shell), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("tray-flyout"));
  setFocusPolicy(Qt::StrongFocus);
  // Tells Qt not to clear the area before painting, which obliges paintEvent to cover all of
  // rect(); its opaque-base fill does so.
  setAttribute(Qt::WA_OpaquePaintEvent);
  fill_ = std::make_unique<QelAnimatedColor>();
  fill_->setColor(QelColors::glassStrong());
  // The colour animates on its own, and each step requests a repaint through this callback.
  fill_->onChange([this] { update(); });
  // Comes before the signals are connected and before the first refresh(), since both lead to code
  // that uses the widgets made here.
  build();
  connect(&controller, &DashboardController::changed, this, [this] { onVm(); });
  if (PairRequests* r = controller.pairRequests())
    connect(r, &PairRequests::requestsChanged, this, [this] { onVm(); });
  // Puts the real values in place of the starting ones that build() gave the tiles, the chip and
  // the lists.
  refresh();
}

TrayFlyout::~TrayFlyout() { connectTimer_.reset(); }

std::optional<double> TrayFlyout::reportedHeight() const { return measure_->reported(); }

// Gives an empty list both when the controller has gone and when it has no pair-request object, so
// callers need no check of their own.
QList<PairRequest> TrayFlyout::requests() const {
  const PairRequests* r = controller_ ? controller_->pairRequests() : nullptr;
  return r ? r->requests() : QList<PairRequest>{};
}

// Creates every fixed part once; device cards and rows are added later by the sync methods.
// content_ starts without a parent and is handed to MeasureHeight at the end.
void TrayFlyout::build() {
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("tray-content"));
  auto* col = new QVBoxLayout(content_);
  col->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  col->setSpacing(0);

  // Header.
  auto* header = new QWidget(content_);
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(0, 0, 0, 0);
  hrow->setSpacing(8);
  auto* logo = new QelLogo(18, QelColors::textTitle(), header);
  hrow->addWidget(logo, 0, Qt::AlignVCenter);
  chip_ = new ChipView(header);
  hrow->addWidget(chip_, 0, Qt::AlignVCenter);
  hrow->addStretch(1);
  // The buttons that open the main window or quit capture the shell and copies of the actions, not
  // this. Opening the main window may drop the flyout while the call is still running, and these
  // lambdas must not depend on it.
  HostWindowShell* shell = &shell_;
  auto* openMain = new RoundButton(QStringLiteral("expand"),
                                   app::tr(QStringLiteral("Mở cửa sổ QEL"), QStringLiteral("Open QEL window")),
                                   [shell] { app::spawn(shell->openMain()); }, header);
  openMain->setObjectName(QStringLiteral("tray-open-main"));
  auto settings = actions_.settings;
  auto* openSettings = new RoundButton(QStringLiteral("tune"), app::tr(QStringLiteral("Cài đặt"), QStringLiteral("Settings")),
                                       [shell, settings] { app::spawn(shell->openMain(settings)); }, header);
  openSettings->setObjectName(QStringLiteral("tray-settings"));
  auto* rounds = new QHBoxLayout;
  rounds->setSpacing(6);
  rounds->addWidget(openMain);
  rounds->addWidget(openSettings);
  hrow->addLayout(rounds);
  col->addWidget(header);
  col->addSpacing(14);

  // Route tiles.
  auto* tiles = new QWidget(content_);
  auto* trow = new QHBoxLayout(tiles);
  trow->setContentsMargins(0, 0, 0, 0);
  trow->setSpacing(8);
  // The tiles capture a guarded copy of the controller pointer, so a tap after the controller has
  // gone does nothing. The starting value true is replaced by the first refresh().
  QPointer<DashboardController> c = controller_;
  wifiTile_ = new ToggleTile(QStringLiteral("tether"), QStringLiteral("Wi-Fi Direct"), true,
                             [c](bool on) {
                               if (c) c->setWifiDirectEnabled(on);
                             },
                             tiles);
  wifiTile_->setObjectName(QStringLiteral("tray-route-wifidirect"));
  usbTile_ = new ToggleTile(QStringLiteral("usb"), QStringLiteral("USB"), true,
                            [c](bool on) {
                              if (c) c->setUsbEnabled(on);
                            },
                            tiles);
  usbTile_->setObjectName(QStringLiteral("tray-route-usb"));
  trow->addWidget(wifiTile_, 1);
  trow->addWidget(usbTile_, 1);
  col->addWidget(tiles);

  // The controller's notice: what an action from here did not do, and why.
  noticeLine_ = connLabel(QString(), 11, 500, QelColors::textBody(), content_);
  noticeLine_->setObjectName(QStringLiteral("tray-notice"));
  noticeLine_->setWordWrap(true);
  // The gap above the notice is its own margin, so it disappears together with the hidden line.
  noticeLine_->setContentsMargins(0, 12, 0, 0);
  noticeLine_->hide();
  col->addWidget(noticeLine_);

  // Connected devices.
  connectedSection_ = column(content_, 16, 0, nullptr);
  connectedTitle_ = new SectionTitle(app::tr(QStringLiteral("Đang kết nối"), QStringLiteral("Connected")),
                                     connectedSection_);
  connectedSection_->layout()->addWidget(connectedTitle_);
  // cardsLay_ belongs to an inner column that holds nothing but cards. syncCards() relies on this:
  // a card's index in the layout must equal its place in the device list, and a title in the same
  // layout would shift it by one.
  auto* cards = column(connectedSection_, 0, 8, &cardsLay_);
  connectedSection_->layout()->addWidget(cards);
  col->addWidget(connectedSection_);

  // Mine and fresh.
  QVBoxLayout* mineCol = nullptr;
  mineSection_ = column(content_, 16, 0, &mineCol);
  mineCol->addWidget(new SectionTitle(app::tr(QStringLiteral("Máy của tôi"), QStringLiteral("My devices")), mineSection_));
  // The rows get an inner column of their own for the same reason: syncRows() compares layout
  // indexes with list positions.
  mineCol->addWidget(column(mineSection_, 0, 4, &mineLay_));
  col->addWidget(mineSection_);
  QVBoxLayout* freshCol = nullptr;
  freshSection_ = column(content_, 16, 0, &freshCol);
  freshCol->addWidget(
      new SectionTitle(app::tr(QStringLiteral("Máy mới quanh đây"), QStringLiteral("New devices nearby")), freshSection_));
  freshCol->addWidget(column(freshSection_, 0, 4, &freshLay_));
  col->addWidget(freshSection_);

  // USB retry.
  QVBoxLayout* usbCol = nullptr;
  usbSection_ = column(content_, 16, 0, &usbCol);
  usbCol->addWidget(new SectionTitle(app::tr(QStringLiteral("Cáp USB"), QStringLiteral("USB cable")), usbSection_));
  usbRow_ = new UsbRetryRow(*controller_, usbSection_);
  usbCol->addWidget(usbRow_);
  col->addWidget(usbSection_);

  // Add a device.
  QVBoxLayout* addCol = nullptr;
  auto* add = column(content_, 16, 0, &addCol);
  addCol->addWidget(new SectionTitle(app::tr(QStringLiteral("Thêm máy"), QStringLiteral("Add a device")), add));
  auto* pills = new QWidget(add);
  auto* prow = new QHBoxLayout(pills);
  prow->setContentsMargins(0, 0, 0, 0);
  prow->setSpacing(8);
  PillButton::Look qrLook;
  qrLook.glyph = QStringLiteral("qr");
  qrLook.filled = true;
  qrLook.expand = true;
  auto qr = actions_.qr;
  auto* qrPill = new PillButton(app::tr(QStringLiteral("Mã QR"), QStringLiteral("QR code")),
                                [shell, qr] { app::spawn(shell->openMain(qr)); }, qrLook, pills);
  qrPill->setObjectName(QStringLiteral("tray-add-qr"));
  PillButton::Look usbLook;
  usbLook.glyph = QStringLiteral("usb");
  usbLook.expand = true;
  // Starts without an action and so disabled; refresh() supplies one while USB is switched on.
  usbPill_ = new PillButton(app::tr(QStringLiteral("Cáp USB"), QStringLiteral("USB cable")), {}, usbLook, pills);
  usbPill_->setObjectName(QStringLiteral("tray-add-usb"));
  prow->addWidget(qrPill, 1);
  prow->addWidget(usbPill_, 1);
  addCol->addWidget(pills);
  col->addWidget(add);
  col->addSpacing(14);

  footer_ = new FooterLine([shell] { app::spawn(shell->exitApp()); }, content_);
  col->addWidget(footer_);

  // Whenever the content's natural height changes enough, it is reported to the shell. The flyout
  // has no layout of its own, so resizeEvent() gives measure_ its geometry.
  measure_ = new MeasureHeight([shell](double h) { shell->reportFlyoutHeight(h); }, content_, this);
}

// Redraws everything from the controller's present state and may be called at any time. If the
// controller is gone or disposed, it returns early and the last picture stays.
void TrayFlyout::refresh() {
  if (!controller_ || controller_->isDisposed()) return;
  DashboardController& c = *controller_;
  // One reading of the controller serves the groups and every row's status.
  facts_ = ConnFacts::of(c);
  const TrayFlyoutGroups g = TrayFlyoutModel::groups(*facts_, requests());

  chip_->setState(TrayIconModel::stateOf(c));
  wifiTile_->setValue(c.wifiDirectEnabled());
  usbTile_->setValue(c.usbEnabled());

  const auto notice = c.notice();
  noticeLine_->setVisible(notice.has_value());
  // When there is no notice the old text stays in the hidden label, so nothing is read from an
  // empty optional.
  if (notice) noticeLine_->setText(notice->text);

  connectedSection_->setVisible(!g.connected.isEmpty());
  connectedTitle_->setCount(int(g.connected.size()));
  syncCards(g.connected);

  mineSection_->setVisible(!g.mine.isEmpty());
  syncRows(mineSection_, mineLay_, mineRows_, g.mine);
  freshSection_->setVisible(!g.fresh.isEmpty());
  // The fresh section stands 8 px below the mine section, but 16 px below whatever precedes it
  // when mine is hidden.
  freshSection_->layout()->setContentsMargins(0, g.mine.isEmpty() ? 16 : 8, 0, 0);
  syncRows(freshSection_, freshLay_, freshRows_, g.fresh);

  // A retry time alone is not enough: with USB switched off the section is hidden and its timer
  // dropped, even if a time is still set.
  const bool retry = c.usbRetryAt().has_value() && c.usbEnabled();
  usbSection_->setVisible(retry);
  usbRow_->setTicking(retry);

  QPointer<DashboardController> cp = controller_;
  if (c.usbEnabled())
    usbPill_->setAction([cp] {
      // Asked again at the tap, because USB may have been switched off since the refresh that
      // installed this action.
      if (cp && cp->usbEnabled()) app::spawn(cp->connectUsbCable());
    });
  else
    usbPill_->setAction({});

  footer_->setIp(c.localIp());
  // Ends the use of this reading. If it stayed, the one-second ticks would take their status from
  // old facts instead of from the controller.
  facts_.reset();
}

// Serves two callers: during refresh() it uses the shared reading, and from a row's own timer it
// asks the controller. An empty connecting_ equals no id, so without an attempt no device counts
// as connecting.
QString TrayFlyout::statusOf(const ConnDevice& device) const {
  if (!controller_) return {};
  const bool connecting = connecting_ == device.id;
  return facts_ ? ConnModel::status(*facts_, device, connecting) : ConnModel::status(*controller_, device, connecting);
}

// Matches the cards to the list by device id, so a device that stays keeps its widget with its
// hover state and running animations. Cards whose device has gone are removed first; then each
// device in turn gets its card created if needed, moved into place and updated.
void TrayFlyout::syncCards(const QList<ConnDevice>& devices) {
  QSet<QString> keep;
  for (const ConnDevice& d : devices) keep.insert(d.id);
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (keep.contains(it.key())) {
      ++it;
      continue;
    }
    it.value()->hide();
    // Deleted later and not at once, since this refresh may have been started by a click on this
    // very card, whose handler is then still running. Hiding it makes it vanish now, and erasing
    // it from the hash keeps it from being used again.
    it.value()->deleteLater();
    it = cards_.erase(it);
  }
  // The hooks hold a guarded pointer, so one that runs after the flyout has gone does nothing or
  // returns an empty text.
  QPointer<TrayFlyout> self(this);
  for (int i = 0; i < devices.size(); ++i) {
    const ConnDevice& d = devices[i];
    DeviceCard* card = cards_.value(d.id);
    if (!card) {
      DeviceCard::Hooks hooks;
      hooks.open = [self](const QString& id) {
        if (self) self->openDevice(id);
      };
      hooks.stopWait = [self](const QString& id) {
        if (!self || !self->controller_) return;
        // Only a device that still waits is told to stop.
        if (self->controller_->reconnectDeadline(id)) self->controller_->stopReconnectWait(id);
      };
      hooks.toggle = [self](StreamFunction f, const QString& id) {
        if (!self || !self->controller_) return;
        DashboardController& c = *self->controller_;
        // Never on a device whose session has gone or waits for its link, nor while the
        // function is moving.
        bool live = false;
        for (const SessionInfo& s : c.sessions()) live = live || s.id == id;
        if (!live || c.reconnectDeadline(id) || c.pendingOf(f)) return;
        TrayFlyoutModel::toggle(c, f, id);
      };
      hooks.status = [self](const ConnDevice& dev) { return self ? self->statusOf(dev) : QString(); };
      card = new DeviceCard(d.id, controller_->clock(), std::move(hooks), cardsLay_->parentWidget());
      cards_.insert(d.id, card);
    }
    // A new card has index -1 and is inserted by the same branch. Going from A, B, C to C, A, B
    // moves only C, from 2 to 0; A and B then already stand at 1 and 2. A card waiting for
    // deletion still has its place in the layout: if A goes from A, B, then B moves from 1 to 0
    // and A ends up behind it.
    if (cardsLay_->indexOf(card) != i) {
      cardsLay_->removeWidget(card);
      cardsLay_->insertWidget(i, card);
    }
    // Filled before it is shown, so a new card does not appear empty; the explicit show is needed
    // because its parent may already be on screen.
    card->setDevice(d, *controller_);
    card->show();
  }
}

// Works like syncCards(), once for each of the two groups, each with its own hash and layout. A
// device that moves from fresh to mine therefore loses its old row and gets a new one.
void TrayFlyout::syncRows(QWidget*, QVBoxLayout* lay, QHash<QString, DeviceRow*>& rows,
                          const QList<ConnDevice>& devices) {
  QSet<QString> keep;
  for (const ConnDevice& d : devices) keep.insert(d.id);
  for (auto it = rows.begin(); it != rows.end();) {
    if (keep.contains(it.key())) {
      ++it;
      continue;
    }
    it.value()->hide();
    it.value()->deleteLater();
    it = rows.erase(it);
  }
  QPointer<TrayFlyout> self(this);
  for (int i = 0; i < devices.size(); ++i) {
    const ConnDevice& d = devices[i];
    DeviceRow* row = rows.value(d.id);
    if (!row) {
      DeviceRow::Hooks hooks;
      hooks.open = [self](const QString& id) {
        if (self) self->openDevice(id);
      };
      hooks.quick = [self](const QString& id) {
        if (!self || !self->controller_) return;
        // The device as it is now: one that has gone is left alone.
        const TrayFlyoutGroups g = TrayFlyoutModel::groups(*self->controller_, self->requests());
        for (const QList<ConnDevice>* list : {&g.mine, &g.fresh}) {
          for (const ConnDevice& now : *list) {
            if (now.id != id) continue;
            // Decided by the device's present state, not by the pill's label. A paired device with
            // a known address is connected from here; an unpaired one, or one without an address,
            // is opened in the main window with the request to connect.
            if (now.paired && now.address)
              self->connectHere(now);
            else
              self->openDevice(id, true);
            return;
          }
        }
        // The id is in neither list: the device has gone or has become connected since the row was
        // drawn. Redrawing removes the outdated row.
        self->refresh();
      };
      hooks.status = [self](const ConnDevice& dev) { return self ? self->statusOf(dev) : QString(); };
      row = new DeviceRow(d.id, controller_->clock(), std::move(hooks), lay->parentWidget());
      rows.insert(d.id, row);
    }
    if (lay->indexOf(row) != i) {
      lay->removeWidget(row);
      lay->insertWidget(i, row);
    }
    row->setDevice(d, connecting_ == d.id);
    row->show();
  }
}

void TrayFlyout::onVm() {
  if (!controller_) return;
  // A session with the awaited id means that the attempt has succeeded. The mark and its timeout
  // are cleared before refresh(), so the device is no longer drawn as connecting.
  if (connecting_) {
    for (const SessionInfo& s : controller_->sessions()) {
      if (s.id != *connecting_) continue;
      connecting_.reset();
      connectTimer_.reset();
      // The loop has to end here: connecting_ is now empty, and another round would read it.
      break;
    }
  }
  refresh();
}

// Starts a connection without leaving the flyout. There is one mark and one timer, so starting
// with a second device moves the connecting display to it and gives it the full timeout. Does
// nothing for a device without an address.
void TrayFlyout::connectHere(const ConnDevice& device) {
  if (!controller_ || !device.address) return;
  connectTimer_.reset();
  connecting_ = device.id;
  QPointer<TrayFlyout> self(this);
  // If no session for the device has appeared after kConnectMs, the mark is removed and the row
  // offers its quick button again. The timeout changes only what is shown; it does not tell the
  // controller to stop.
  connectTimer_ = controller_->clock().schedule(kConnectMs, false, [self] {
    if (!self) return;
    self->connectTimer_.reset();
    self->connecting_.reset();
    self->refresh();
  });
  // Shows the connecting state before the request goes out, so a quick answer from the controller
  // finds the mark already set. device is still read after this call, so the caller must pass one
  // that a refresh does not replace.
  refresh();
  controller_->requestConnectDevice(device.id, *device.address);
}

void TrayFlyout::openDevice(const QString& deviceId, bool connect) {
  if (!controller_) return;
  // A device that has gone is not opened.
  const TrayFlyoutGroups g = TrayFlyoutModel::groups(*controller_, requests());
  bool present = false;
  for (const QList<ConnDevice>* list : {&g.connected, &g.mine, &g.fresh})
    for (const ConnDevice& d : *list) present = present || d.id == deviceId;
  if (!present) {
    // Removes the outdated card or row that was tapped.
    refresh();
    return;
  }
  // Copied out together with the id and the flag, so the callback given to the shell needs nothing
  // from the flyout.
  auto device = actions_.device;
  // The shell may drop this flyout while it opens the main window: nothing of it is used after.
  app::spawn(shell_.openMain([device, deviceId, connect](QPointer<QWidget> context) {
    if (device) device(context, deviceId, connect);
  }));
}

void TrayFlyout::paintEvent(QPaintEvent*) {
  // The target colour is handed over at each paint, so a theme change is picked up here; current()
  // may still be on its way to it.
  fill_->setColor(QelColors::glassStrong());
  QPainter p(this);
  QColor fill = fill_->current();
  // The window under the flyout is not painted: the fill is laid over the base so nothing shows.
  p.fillRect(rect(), QelColors::bgBase());
  p.fillRect(rect(), fill);
}

void TrayFlyout::resizeEvent(QResizeEvent* e) {
  measure_->setGeometry(rect());
  QWidget::resizeEvent(e);
}

void TrayFlyout::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Focus is requested for the first show only; later shows leave it where it is.
  if (focusAsked_) return;
  focusAsked_ = true;
  // After the first frame, so that Escape works at once.
  QPointer<TrayFlyout> self(this);
  // With this as the timer's context the call is dropped if the flyout is destroyed first. The
  // visibility test covers a flyout hidden again before the event loop gets to it.
  QTimer::singleShot(0, this, [self] {
    if (self && self->isVisible()) self->setFocus(Qt::OtherFocusReason);
  });
}

void TrayFlyout::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    // Accepted before the shell is called, since closing may drop the flyout; after closeFlyout()
    // neither the event nor a member is touched.
    e->accept();
    shell_.closeFlyout();
    return;
  }
  QWidget::keyPressEvent(e);
}

// Replaces Qt's search for the next focus widget, which would run through the whole window. It
// collects the flyout's usable controls in focus order, finds the present one and steps forward or
// back with wrap-around.
bool TrayFlyout::focusNextPrevChild(bool next) {
  // Tab goes round the flyout's own controls only.
  QList<QWidget*> chain;
  // The focus chain is a ring through the window, so the walk starts after the flyout and ends on
  // coming back to it. Widgets outside it are passed over without stopping the walk.
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    if (!isAncestorOf(w)) continue;
    // isVisibleTo(this) leaves out controls in hidden sections, and isEnabled() those without an
    // action, such as a pending stream button.
    if (w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) chain << w;
  }
  // Returning true reports the key as handled, so focus stays in the flyout even when there is
  // nothing to move to.
  if (chain.isEmpty()) return true;
  QWidget* now = focusWidget();
  qsizetype at = now ? chain.indexOf(now) : -1;
  // No control in the chain has the focus, for example when the flyout itself holds it after
  // opening. Tab then starts at the first control and Shift+Tab at the last.
  if (at < 0)
    at = next ? 0 : chain.size() - 1;
  else
    at = (at + (next ? 1 : -1) + chain.size()) % chain.size();
  chain[at]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

}  // namespace app::ui
