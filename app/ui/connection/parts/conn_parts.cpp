/*
 * Builds small connection widgets from the kit's buttons, glyphs, colours and text styles. The
 * avatar and the route lamps take their state in the constructor and have no setters, so a changed
 * state needs a new widget. Ticking suits that: on each timer tick it calls its builder again and
 * swaps the result in. RouteLamps reduces the available routes and the route in use to one list of
 * lamp states, and both the painting and the accessible text come from that list, so they agree.
 * Mouse events pass through the avatar and the lamps to the widget beneath.
 */
#include "app/ui/connection/parts/conn_parts.h"

#include "app/common/ui_language.h"
#include "app/ui/connection/model/conn_model.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace app {

namespace {

ui::QelButtonKind kitKind(ConnButtonKind kind) {
  switch (kind) {
    case ConnButtonKind::primary:
      return ui::QelButtonKind::primary;
    case ConnButtonKind::secondary:
      return ui::QelButtonKind::secondary;
    case ConnButtonKind::danger:
      return ui::QelButtonKind::danger;
  }
  // Reached only by a value outside the enumerators, such as a bad cast; each named kind has
  // returned by now.
  return ui::QelButtonKind::primary;
}


// The two arrays run in parallel: lamps() and describe() follow kLampOrder, and paintEvent() takes
// the glyph at the same index. The loops over the lamp states count to 3, as does the width in
// sizeHint(), so a new route needs all of them changed together.
const TransportKind kLampOrder[] = {TransportKind::usb, TransportKind::wifiDirect, TransportKind::wifiLan};
const char* const kLampGlyph[] = {"usb", "tether", "wifi"};

}  // namespace

QLabel* connLabel(const QString& text, qreal size, int weight, const QColor& colour, QWidget* parent) {
  auto* l = new QLabel(parent);
  // Set ahead of the text because a QLabel otherwise guesses the format and would render a name
  // holding tags as rich text.
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setFont(QelType::body(size, weight).font());
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, colour);
  l->setPalette(pal);
  return l;
}

QWidget* connGlyph(const QString& name, int side, std::function<QColor()> colour, QWidget* parent) {
  return new ui::QelGlyphBox(name, side, std::move(colour), parent);
}

// ---- button ----

ConnButton::ConnButton(const QString& label, std::function<void()> onPressed, ConnButtonKind kind,
                       std::optional<ui::StockIcon> icon, bool large, QWidget* parent)
    : ui::QelButton(label, std::move(onPressed), kitKind(kind), std::move(icon), large, parent) {
  setAccessibleName(label);
}

// ---- avatar ----

ConnAvatar::ConnAvatar(int size, bool busy, bool streaming, bool dim, QWidget* parent)
    : QWidget(parent), size_(size), busy_(busy), streaming_(streaming), dim_(dim) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (busy_) {
    spinner_ = new QelSpinner(QelColors::textBody(), true, this);
    // The spinner takes 55% of the side and is centred: for size 40 it is 22 pixels wide at offset
    // (40 - 22) / 2 = 9. The avatar has a fixed size, so this is worked out once and needs no
    // resize handling.
    const int s = int(std::lround(size * 0.55));
    spinner_->setGeometry((size - s) / 2, (size - s) / 2, s, s);
  }
}

void ConnAvatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QelColors::chipBg());
  p.drawEllipse(QRectF(0, 0, size_, size_));
  // While busy the centre is left empty for the spinner, a child widget that paints itself over
  // the circle.
  if (!busy_) {
    if (const auto g = ui::QelGlyphs::glyph(QStringLiteral("tablet"))) {
      const double s = size_ * 0.47;
      const QRectF box((size_ - s) / 2, (size_ - s) / 2, s, s);
      ui::paintGlyph(p, box, *g, dim_ ? QelColors::textMuted() : QelColors::textBody(),
                     ui::QelGlyphs::strokeWidthFor(s));
    }
  }
  if (showsDot()) {
    // A quarter of the side, but at least 6 pixels so that it stays visible on small avatars: size
    // 40 gives 10, size 16 gives 6 instead of 4. The outline in the surface colour sets the dot
    // apart from the circle.
    const double d = std::max(6.0, size_ * 0.25);
    p.setPen(QPen(QelColors::bgSurface(), 1.5));
    p.setBrush(QelColors::accentRed());
    p.drawEllipse(QRectF(size_ - d - 0.5, size_ - d - 0.5, d, d));
  }
}

// ---- route lamps ----

RouteLamps::RouteLamps(QSet<TransportKind> available, std::optional<TransportKind> inUse, int size, QWidget* parent)
    : QWidget(parent), available_(std::move(available)), inUse_(inUse), size_(size) {
  // Relies on size_ being initialised already. The default size 12 gives 3 * 12 + 2 * 3 = 42 by 12
  // pixels.
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(describe(available_, inUse_));
}

QList<RouteLamps::Lamp> RouteLamps::lamps(const QSet<TransportKind>& available, std::optional<TransportKind> inUse) {
  std::optional<TransportKind> used = inUse;
  // Hotspot has no lamp of its own and lights the Wi-Fi one. With hotspot in use and only USB
  // available, the result is available, unavailable, inUse. The route in use is tested first, so
  // it is lit even when the available set lacks it.
  if (used == TransportKind::hotspot) used = TransportKind::wifiLan;
  QList<Lamp> out;
  for (TransportKind k : kLampOrder) {
    if (used == k)
      out << Lamp::inUse;
    else if (available.contains(k))
      out << Lamp::available;
    else
      out << Lamp::unavailable;
  }
  return out;
}

QString RouteLamps::describe(const QSet<TransportKind>& available, std::optional<TransportKind> inUse) {
  const QList<Lamp> states = lamps(available, inUse);
  QStringList parts;
  for (int i = 0; i < 3; ++i) {
    QString state;
    switch (states[i]) {
      case Lamp::inUse:
        state = app::tr(QStringLiteral("đang dùng"), QStringLiteral("in use"));
        break;
      case Lamp::available:
        state = app::tr(QStringLiteral("có"), QStringLiteral("available"));
        break;
      case Lamp::unavailable:
        state = app::tr(QStringLiteral("không có"), QStringLiteral("unavailable"));
        break;
    }
    parts << routeShort(kLampOrder[i]) + QStringLiteral(": ") + state;
  }
  return parts.join(QStringLiteral(", "));
}

QSize RouteLamps::sizeHint() const { return {3 * size_ + 2 * kGap, size_}; }

void RouteLamps::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QList<Lamp> states = lamps();
  for (int i = 0; i < 3; ++i) {
    const auto g = ui::QelGlyphs::glyph(QString::fromLatin1(kLampGlyph[i]));
    // The position comes from the index, so a missing glyph leaves a gap and the other lamps keep
    // their places.
    if (!g) continue;
    const QColor strong = QelColors::light ? QColor(Qt::black) : QColor(Qt::white);
    p.setOpacity(states[i] == Lamp::unavailable ? kUnavailableOpacity : 1.0);
    ui::paintGlyph(p, QRectF(i * (size_ + kGap), 0, size_, size_), *g,
                   states[i] == Lamp::inUse ? strong : QelColors::textMuted(), ui::QelGlyphs::strokeWidthFor(size_));
  }
}

// ---- section ----

ConnSection::ConnSection(const QString& title, std::optional<int> count, std::optional<QString> trailing, int top,
                         QWidget* parent)
    : QWidget(parent), title_(title) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, top, 0, 6);
  row->setSpacing(6);
  const QelTextStyle label = QelType::label(QelColors::textMuted());
  auto* t = new QLabel(this);
  t->setTextFormat(Qt::PlainText);
  t->setText(title);
  t->setFont(label.font());
  QPalette pal = t->palette();
  pal.setColor(QPalette::WindowText, QelColors::textMuted());
  t->setPalette(pal);
  row->addWidget(t);
  // A count of 0 or less is treated like no count, which leaves count_ null.
  if (count && *count > 0) {
    count_ = new QLabel(QString::number(*count), this);
    count_->setObjectName(QStringLiteral("conn-section-count"));
    count_->setFont(QelType::mono(11).font());
    count_->setPalette(pal);
    row->addWidget(count_);
  }
  row->addStretch(1);
  if (trailing) {
    auto* side = new QLabel(this);
    side->setTextFormat(Qt::PlainText);
    side->setText(*trailing);
    side->setFont(label.font());
    side->setPalette(pal);
    row->addWidget(side);
  }
}

// ---- ticking ----

Ticking::Ticking(std::function<QWidget*()> builder, bool ticking, Clock& clock, QWidget* parent)
    : QWidget(parent), builder_(std::move(builder)), clock_(clock) {
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  // Builds once right away, so there is content before the first tick and also when ticking is
  // off.
  rebuild();
  setTicking(ticking);
}

// The timer's callback captures this, so the timer is dropped before the rest of the widget is
// torn down.
Ticking::~Ticking() { timer_.reset(); }

void Ticking::setTicking(bool on) {
  // Turning it on twice keeps the running timer, so repeated calls neither restart the period nor
  // add a second timer.
  if (!on) {
    timer_.reset();
  } else if (!timer_) {
    timer_ = clock_.schedule(kPeriodMs, true, [this] { rebuild(); });
  }
}

void Ticking::rebuild() {
  // The builder runs while the old content still exists. It has to return a new widget on each
  // call, because the previous one is deleted below; null leaves the view empty.
  QWidget* next = builder_ ? builder_() : nullptr;
  if (content_) {
    // Deletion waits for the event loop, so a rebuild started from inside the old content does not
    // destroy it under its own handler. Hiding it first takes it off the screen and out of the
    // layout's reckoning until then.
    content_->hide();
    content_->deleteLater();
  }
  content_ = next;
  if (next) layout()->addWidget(next);
}

}  // namespace app
