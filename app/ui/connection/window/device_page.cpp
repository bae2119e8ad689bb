#include "app/ui/connection/window/device_page.h"

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/l10n/bidi.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/connection/window/conn_rows.h"
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/kit/buttons/hold_button.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace app {

namespace {

constexpr char32_t kLinkOffIcon = 0xE381;

constexpr std::array<StreamFunction, 4> kFunctions = {StreamFunction::screen, StreamFunction::camera,
                                                      StreamFunction::mic, StreamFunction::audio};
constexpr std::array<TransportKind, 3> kRoutes = {TransportKind::usb, TransportKind::wifiDirect,
                                                  TransportKind::wifiLan};

int indexOf(StreamFunction f) {
  return int(std::find(kFunctions.begin(), kFunctions.end(), f) - kFunctions.begin());
}
int indexOf(TransportKind k) {
  return int(std::find(kRoutes.begin(), kRoutes.end(), k) - kRoutes.begin());
}

TransportKind asLan(TransportKind k) { return k == TransportKind::hotspot ? TransportKind::wifiLan : k; }

QString funcIcon(StreamFunction f) {
  switch (f) {
    case StreamFunction::screen: return QStringLiteral("monitor");
    case StreamFunction::camera: return QStringLiteral("video");
    case StreamFunction::audio: return QStringLiteral("vol");
    case StreamFunction::mic: return QStringLiteral("mic");
  }
  return {};
}

QString routeIcon(TransportKind k) {
  switch (k) {
    case TransportKind::usb: return QStringLiteral("usb");
    case TransportKind::wifiDirect: return QStringLiteral("tether");
    default: return QStringLiteral("wifi");
  }
}

QString routeTitle(TransportKind k) {
  switch (k) {
    case TransportKind::usb: return app::tr(QStringLiteral("Cáp USB"), QStringLiteral("USB cable"));
    case TransportKind::wifiDirect: return QStringLiteral("Wi-Fi Direct");
    default: return QStringLiteral("Wi-Fi");
  }
}

// A tooltip reads markup; a device name in it is shown as typed.
QString tipMarkup(const QString& text) { return QStringLiteral("<span>") + text.toHtmlEscaped() + QStringLiteral("</span>"); }

QColor mix(const QColor& a, const QColor& b, qreal t) {
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t),
                          float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

void setColour(QLabel* l, const QColor& c) {
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, c);
  l->setPalette(pal);
}

// A muted hint under a section; the text wraps.
QLabel* hint(const QString& text) {
  QLabel* l = wrappedLine(text, 11, QelColors::textMuted());
  return l;
}

// A section title with a side text at the end.
QWidget* sectionHead(const QString& title, QLabel** side) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 14, 0, 6);
  row->setSpacing(6);
  const QFont font = QelType::label(QelColors::textMuted()).font();
  auto* t = connLabel(title, 11, 400, QelColors::textMuted());
  t->setFont(font);
  row->addWidget(t);
  row->addStretch(1);
  if (side) {
    *side = connLabel(QString(), 11, 400, QelColors::textMuted());
    (*side)->setFont(font);
    row->addWidget(*side);
  }
  return w;
}

// A title with a second line under it, and an optional view before them.
QWidget* twoLines(QWidget* first, QWidget* second, QWidget* lead = nullptr) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  if (lead) row->addWidget(lead, 0, Qt::AlignVCenter);
  auto* col = new QVBoxLayout;
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  col->addWidget(first);
  if (second) col->addWidget(second);
  row->addLayout(col, 1);
  return w;
}

}  // namespace

// ---- facts ----

std::optional<QString> holderOf(const DashboardController& c, StreamFunction f) {
  switch (f) {
    case StreamFunction::screen: return c.screenHolderId();
    case StreamFunction::camera: return c.cameraHolderId();
    case StreamFunction::audio: return c.audioHolderId();
    case StreamFunction::mic: return c.micHolderId();
  }
  return std::nullopt;
}

QString routeSub(const DashboardController& c, const ConnDevice& entry, TransportKind route) {
  route = asLan(route);
  if (entry.route() == route) return app::tr(QStringLiteral("Đang dùng"), QStringLiteral("In use"));
  if (entry.routes.contains(route)) return app::tr(QStringLiteral("Sẵn sàng"), QStringLiteral("Available"));
  switch (route) {
    case TransportKind::usb:
      return c.usbEnabled() ? app::tr(QStringLiteral("Chưa cắm cáp"), QStringLiteral("Cable not plugged in"))
                            : app::tr(QStringLiteral("Cáp USB đang tắt"), QStringLiteral("USB is off"));
    case TransportKind::wifiDirect:
      return c.wifiDirectEnabled()
                 ? app::tr(QStringLiteral("Chưa có kết nối Wi-Fi Direct"), QStringLiteral("No Wi-Fi Direct link yet"))
                 : app::tr(QStringLiteral("Wi-Fi Direct đang tắt"), QStringLiteral("Wi-Fi Direct is off"));
    default:
      return c.lanEnabled() ? app::tr(QStringLiteral("Không cùng mạng Wi-Fi"), QStringLiteral("Not on the same Wi-Fi"))
                            : app::tr(QStringLiteral("Wi-Fi đang tắt"), QStringLiteral("Wi-Fi is off"));
  }
}

// ---- function tile ----

FuncTile::FuncTile(StreamFunction function, QWidget* parent) : QAbstractButton(parent), function_(function) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setText(ConnModel::funcName(function));
  setAccessibleName(text());
  fill_.onChange([this] { update(); });
}

FuncTile::~FuncTile() = default;

void FuncTile::setState(bool here, bool pending, const QString& tip) {
  setText(ConnModel::funcName(function_));
  if (here != here_) {
    here_ = here;
    fill_.animateTo(here ? 1 : 0, QelMotion::reduced() ? 0 : kFillMs);
  }
  pending_ = pending;
  setEnabled(!pending);
  if (tip != tip_ && tipShown_)
    QToolTip::showText(mapToGlobal(QPoint(width() / 2, height())), tipMarkup(tip), this);
  tip_ = tip;
  setAccessibleDescription(tip);
  update();
}

QSize FuncTile::sizeHint() const { return {80, kHeight}; }
QSize FuncTile::minimumSizeHint() const { return {40, kHeight}; }

bool FuncTile::event(QEvent* e) {
  // The tile shows its tooltip itself, sooner than the platform would.
  if (e->type() == QEvent::ToolTip) return true;
  return QAbstractButton::event(e);
}

void FuncTile::enterEvent(QEnterEvent* e) {
  QAbstractButton::enterEvent(e);
  QPointer<FuncTile> self(this);
  tipTimer_ = QelMotion::clock().schedule(kTipMs, false, [self] {
    if (!self || self->tip_.isEmpty()) return;
    self->tipTimer_.reset();
    self->tipShown_ = true;
    QToolTip::showText(self->mapToGlobal(QPoint(self->width() / 2, self->height())), tipMarkup(self->tip_), self);
  });
}

void FuncTile::leaveEvent(QEvent* e) {
  tipTimer_.reset();
  if (std::exchange(tipShown_, false)) QToolTip::hideText();
  QAbstractButton::leaveEvent(e);
}

void FuncTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(paintOpacity());
  const qreal t = fill();
  const QColor bg = mix(QelColors::blockBg(), QelColors::accent(), t);
  const QColor fg = mix(QelColors::textTitle(), QelColors::onAccent(), t);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(hasFocus() ? QPen(QelColors::glassBorderStrong(), 1) : QPen(QelColors::hairline(), 1));
  p.setBrush(bg);
  p.drawRoundedRect(box, 12, 12);
  if (auto g = ui::QelGlyphs::glyph(funcIcon(function_)))
    ui::paintGlyph(p, QRectF((width() - 20) / 2.0, 9, 20, 20), *g, fg, ui::QelGlyphs::strokeWidthFor(20));
  QFont font = QelType::body(12, here_ ? 700 : 500).font();
  p.setFont(font);
  p.setPen(fg);
  const QRectF textBox(4, 34, width() - 8, 18);
  p.drawText(textBox, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
             QFontMetrics(font).elidedText(text(), Qt::ElideRight, int(textBox.width())));
}

// ---- tick row ----

TickRow::TickRow(const QString& icon, const QString& title, bool radio, QWidget* parent)
    : QAbstractButton(parent), radio_(radio) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  setText(title);
  setAccessibleName(title);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 12 + kMark + 10, 8);
  row->setSpacing(10);
  auto* badge = new QWidget(this);
  badge->setFixedSize(kBadge, kBadge);
  badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* badgeLay = new QHBoxLayout(badge);
  badgeLay->setContentsMargins(0, 0, 0, 0);
  badgeLay->addWidget(connGlyph(icon, 18, [] { return QelColors::textBody(); }), 0, Qt::AlignCenter);
  row->addWidget(badge, 0, Qt::AlignVCenter);
  title_ = elidedLine(title, 13, 500, QelColors::textTitle());
  title_->setObjectName(QStringLiteral("tick-title"));
  sub_ = wrappedLine(QString(), 11, QelColors::textMuted());
  sub_->setObjectName(QStringLiteral("tick-sub"));
  sub_->setMaximumHeight(2 * sub_->fontMetrics().lineSpacing() + 2);
  auto* lines = twoLines(title_, sub_);
  lines->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(lines, 1);
  fade_ = new QGraphicsOpacityEffect(this);
  fade_->setOpacity(1);
  fade_->setEnabled(false);
  setGraphicsEffect(fade_);
}

QString TickRow::title() const { return title_->fullText(); }
QString TickRow::sub() const { return sub_->text(); }

void TickRow::setState(const QString& sub, bool ticked, bool dim, bool tappable) {
  if (sub_->text() != sub) sub_->setText(sub);
  setColour(title_, QelColors::textTitle());
  setColour(sub_, QelColors::textMuted());
  setChecked(ticked);
  dim_ = dim;
  fade_->setOpacity(dim ? kDimOpacity : 1.0);
  fade_->setEnabled(dim);
  // A row that cannot be tapped keeps its colours (a disabled widget would grey them) and
  // takes no press, key or focus.
  tappable_ = tappable;
  setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
  if (!tappable && hasFocus()) clearFocus();
  setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

bool TickRow::event(QEvent* e) {
  if (!tappable_) {
    switch (e->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        e->accept();
        return true;
      default:
        break;
    }
  }
  return QAbstractButton::event(e);
}

void TickRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(hasFocus() ? QPen(QelColors::glassBorderStrong(), 1) : Qt::NoPen);
  p.setBrush(QelColors::blockBg());
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  // The badge behind the icon.
  p.setPen(Qt::NoPen);
  p.setBrush(QelColors::chipBg());
  const qreal badgeY = (height() - kBadge) / 2.0;
  p.drawEllipse(QRectF(12, badgeY, kBadge, kBadge));
  const QRectF mark(width() - 12 - kMark, (height() - kMark) / 2.0, kMark, kMark);
  const bool on = isChecked();
  if (radio_) {
    p.setPen(QPen(on ? QelColors::accent() : QelColors::textMuted(), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(mark.adjusted(1, 1, -1, -1));
    if (on) {
      p.setPen(Qt::NoPen);
      p.setBrush(QelColors::accent());
      p.drawEllipse(mark.adjusted(5.5, 5.5, -5.5, -5.5));
    }
    return;
  }
  if (on) {
    p.setPen(Qt::NoPen);
    p.setBrush(QelColors::accent());
    p.drawRoundedRect(mark, 5, 5);
    if (auto g = ui::QelGlyphs::glyph(QStringLiteral("check")))
      ui::paintGlyph(p, mark.adjusted(3, 3, -3, -3), *g, QelColors::onAccent(), 2.4);
  } else {
    p.setPen(QPen(QelColors::textMuted(), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(mark.adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
  }
}

// ---- page ----

DevicePage::DevicePage(DashboardController* controller, ConnectionWindow* window, const QString& deviceId,
                       QWidget* parent)
    : QWidget(parent), controller_(controller), window_(window), id_(deviceId) {
  setObjectName(QStringLiteral("conn-device-") + deviceId);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 10, 0, 0);
  col->setSpacing(0);

  // Header: avatar, then the name and the status behind the route lamps.
  auto* head = new QWidget(this);
  head->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  headRow_ = new QHBoxLayout(head);
  headRow_->setContentsMargins(0, 0, 0, 4);
  headRow_->setSpacing(12);
  lines_ = new Ticking(
      [this] {
        auto* name = elidedLine(entry_.name, 15, 600, QelColors::textTitle());
        name->setObjectName(QStringLiteral("conn-name"));
        auto* status = elidedLine(controller_ ? ConnModel::status(*controller_, entry_, calling_) : QString(), 12, 400,
                                  QelColors::textMuted());
        status->setObjectName(QStringLiteral("conn-status"));
        auto* second = new QWidget;
        auto* line2 = new QHBoxLayout(second);
        line2->setContentsMargins(0, 0, 0, 0);
        line2->setSpacing(6);
        if (entry_.seen()) line2->addWidget(new RouteLamps(entry_.routes, entry_.route(), 12));
        line2->addWidget(status, 1);
        return twoLines(name, second);
      },
      false, controller ? controller->clock() : Clock::system(), head);
  headRow_->addWidget(lines_, 1);
  col->addWidget(head);

  // Functions.
  funcs_ = new QWidget(this);
  auto* funcCol = new QVBoxLayout(funcs_);
  funcCol->setContentsMargins(0, 0, 0, 0);
  funcCol->setSpacing(0);
  funcCol->addWidget(sectionHead(app::tr(QStringLiteral("Phát sang máy này"), QStringLiteral("Send to this device")),
                                 nullptr));
  auto* tileRow = new QHBoxLayout;
  tileRow->setContentsMargins(0, 0, 0, 0);
  tileRow->setSpacing(8);
  for (StreamFunction f : kFunctions) {
    auto* tile = new FuncTile(f, funcs_);
    tile->setObjectName(QStringLiteral("conn-func-") + streamFunctionName(f) + QLatin1Char('-') + id_);
    connect(tile, &QAbstractButton::clicked, this, [this, f] { tap(f); });
    tiles_[size_t(indexOf(f))] = tile;
    tileRow->addWidget(tile, 1);
  }
  funcCol->addLayout(tileRow);
  funcCol->addSpacing(8);
  funcCol->addWidget(hint(app::tr(QStringLiteral("Mỗi chức năng phát cho một máy một lúc; bấm ở máy khác là chuyển sang."),
                                  QStringLiteral("Each function goes to one device at a time; click it on another "
                                                 "device to move it."))));
  funcNote_ = wrappedLine(QString(), 12, QelColors::redText());
  funcNote_->setObjectName(QStringLiteral("conn-func-note-") + id_);
  funcNote_->hide();
  funcCol->addSpacing(4);
  funcCol->addWidget(funcNote_);
  col->addWidget(funcs_);

  // Routes, with the allowed-route set.
  routes_ = new QWidget(this);
  auto* routeCol = new QVBoxLayout(routes_);
  routeCol->setContentsMargins(0, 0, 0, 0);
  routeCol->setSpacing(6);
  routeCol->addWidget(sectionHead(app::tr(QStringLiteral("Đường truyền"), QStringLiteral("Connection route")), &routeSide_));
  routeSide_->setObjectName(QStringLiteral("conn-route-side"));
  for (TransportKind k : kRoutes) {
    auto* row = new TickRow(routeIcon(k), routeTitle(k), false, routes_);
    row->setObjectName(QStringLiteral("conn-route-") + transportKindName(k) + QLatin1Char('-') + id_);
    connect(row, &QAbstractButton::clicked, this, [this, k] { toggleRoute(k); });
    ticks_[size_t(indexOf(k))] = row;
    routeCol->addWidget(row);
  }
  tickHint_ = hint(app::tr(QStringLiteral("Tick nhiều đường: QEL tự chọn đường tốt nhất. Tick một: chỉ dùng đường đó."),
                           QStringLiteral("Tick several: QEL picks the best one. Tick one: use only that route.")));
  useAll_ = new ui::QelButton(app::tr(QStringLiteral("Dùng cả ba đường"), QStringLiteral("Use all three")),
                              [this] { allRoutes(); }, ui::QelButtonKind::text);
  useAll_->setObjectName(QStringLiteral("conn-route-auto-") + id_);
  // The hint wraps beside the button: the page keeps to the card's height.
  auto* hintRow = new QHBoxLayout;
  hintRow->setContentsMargins(0, 0, 0, 0);
  hintRow->setSpacing(8);
  hintRow->addWidget(tickHint_, 1, Qt::AlignVCenter);
  hintRow->addWidget(useAll_, 0, Qt::AlignVCenter);
  routeCol->addLayout(hintRow);
  col->addWidget(routes_);

  // Routes, for an app too old to report its set.
  legacy_ = new QWidget(this);
  auto* legacyCol = new QVBoxLayout(legacy_);
  legacyCol->setContentsMargins(0, 0, 0, 0);
  legacyCol->setSpacing(6);
  legacyCol->addWidget(sectionHead(app::tr(QStringLiteral("Đường truyền"), QStringLiteral("Connection route")), nullptr));
  for (TransportKind k : kRoutes) {
    auto* row = new TickRow(routeIcon(k), routeTitle(k), true, legacy_);
    row->setObjectName(QStringLiteral("conn-route-") + transportKindName(k) + QLatin1Char('-') + id_);
    connect(row, &QAbstractButton::clicked, this, [this, k] { switchRoute(k); });
    radios_[size_t(indexOf(k))] = row;
    legacyCol->addWidget(row);
  }
  legacyCol->addWidget(hint(app::tr(
      QStringLiteral("QEL trên máy tính bảng này là bản cũ: chỉ đổi được sang một đường. Cập nhật để chọn nhiều đường."),
      QStringLiteral("QEL on this tablet is an older version: it can only switch to one route. Update it to pick "
                     "several."))));
  col->addWidget(legacy_);
  col->addStretch(1);
}

bool DevicePage::event(QEvent* e) {
  const bool done = QWidget::event(e);
  // The switcher holding the page learns of a new height only through its own child.
  if (e->type() == QEvent::LayoutRequest && parentWidget()) parentWidget()->updateGeometry();
  return done;
}

FuncTile* DevicePage::tile(StreamFunction f) const { return tiles_[size_t(indexOf(f))]; }

TickRow* DevicePage::routeRow(TransportKind k, bool legacy) const {
  return (legacy ? radios_ : ticks_)[size_t(indexOf(asLan(k)))];
}

QString DevicePage::routeSide() const { return routeSide_->text(); }
QString DevicePage::funcNote() const { return funcNote_->isHidden() ? QString() : funcNote_->text(); }

void DevicePage::setFuncNote(const QString& text) {
  funcNote_->setText(text);
  funcNote_->setVisible(!text.isEmpty());
}

void DevicePage::refresh(const ConnDevice& entry, bool calling) {
  if (!controller_) return;
  const DashboardController& c = *controller_;
  entry_ = entry;
  calling_ = calling;

  const bool busy = calling || entry.reconnectBy.has_value();
  const bool streams = !ConnModel::heldBy(c, entry.id).isEmpty();
  const bool dim = !entry.seen();
  if (!avatar_ || avatar_->busy() != busy || avatar_->streaming() != streams || avatar_->dim() != dim) {
    delete avatar_;
    avatar_ = new ConnAvatar(44, busy, streams, dim);
    avatar_->setObjectName(QStringLiteral("conn-avatar"));
    headRow_->insertWidget(0, avatar_, 0, Qt::AlignVCenter);
  }
  lines_->setTicking(entry.reconnectBy.has_value());
  lines_->rebuild();

  const bool live = entry.session && !entry.reconnectBy;
  funcs_->setVisible(live);
  const std::optional<QSet<TransportKind>> reported = live ? c.routesAllowedOf(entry.id) : std::nullopt;
  routes_->setVisible(live && reported.has_value());
  legacy_->setVisible(live && !reported.has_value());
  if (!live) return;

  const QList<SessionInfo> sessions = c.sessions();
  for (StreamFunction f : kFunctions) {
    const std::optional<QString> holder = holderOf(c, f);
    const bool here = holder == entry.id;
    const bool pending = c.pendingOf(f).has_value();
    const QString label = ConnModel::funcName(f);
    const SessionInfo* holderSession = nullptr;
    for (const SessionInfo& s : sessions)
      if (holder && s.id == *holder) holderSession = &s;
    QString tip;
    if (here) {
      tip = app::tr(QStringLiteral("Tắt ") + label, QStringLiteral("Turn off ") + label);
    } else if (!holderSession) {
      tip = app::tr(QStringLiteral("Bật ") + label, QStringLiteral("Turn on ") + label);
    } else {
      const QString from = app::isolated(ConnModel::displayName(holderSession->name, holderSession->id));
      tip = app::tr(QStringLiteral("Chuyển ") + label + QStringLiteral(" từ ") + from + QStringLiteral(" sang máy này"),
                    QStringLiteral("Move ") + label + QStringLiteral(" from ") + from +
                        QStringLiteral(" to this device"));
    }
    tile(f)->setState(here, pending, tip);
  }

  const std::optional<TransportKind> current = entry.route();
  if (reported) {
    QSet<TransportKind> allowed;
    for (TransportKind k : *reported) allowed.insert(asLan(k));
    routeSide_->setText(allowed.size() < 2
                            ? app::tr(QStringLiteral("Chỉ dùng một đường"), QStringLiteral("One route only"))
                            : app::tr(QStringLiteral("Tự chọn · đang dùng "), QStringLiteral("Automatic · using ")) +
                                  (current ? routeShort(*current) : QString()));
    for (TransportKind k : kRoutes) {
      const bool ticked = allowed.contains(k);
      const bool onlyOne = ticked && allowed.size() == 1;
      ticks_[size_t(indexOf(k))]->setState(routeSub(c, entry, k), ticked,
                                           !entry.routes.contains(k) && current != k, !onlyOne);
    }
    useAll_->setVisible(allowed.size() < 3);
  } else {
    for (TransportKind k : kRoutes) {
      const bool available = entry.routes.contains(k);
      radios_[size_t(indexOf(k))]->setState(routeSub(c, entry, k), current == k, !available && current != k,
                                            available && current != k);
    }
  }
}

std::optional<ConnDevice> DevicePage::live() const {
  if (!window_ || !controller_) return std::nullopt;
  auto entry = window_->entryOf(id_);
  if (!entry || !entry->session || entry->reconnectBy) return std::nullopt;
  return entry;
}

void DevicePage::tap(StreamFunction f) {
  if (!live() || controller_->pendingOf(f)) return;
  const bool here = holderOf(*controller_, f) == id_;
  setFuncNote({});
  spawn(change(f, here ? std::nullopt : std::optional<QString>(id_)));
}

QCoro::Task<void> DevicePage::change(StreamFunction f, std::optional<QString> to) {
  QPointer<DashboardController> c = controller_;
  QPointer<DevicePage> self(this);
  // What the controller says while it works tells why a change did not happen.
  const QString lastLog = c->logs().value(0);
  const std::optional<Notice> noticeBefore = c->notice();
  switch (f) {
    case StreamFunction::screen: co_await c->setScreenDevice(to); break;
    case StreamFunction::camera: co_await c->setCameraDevice(to); break;
    case StreamFunction::audio: co_await c->setAudioDevice(to); break;
    case StreamFunction::mic: co_await c->setMicDevice(to); break;
  }
  if (!c || !self || c->isDisposed()) co_return;
  // Done, or still under way with the device.
  if (holderOf(*c, f) == to || c->pendingOf(f)) co_return;
  QString reason;
  const std::optional<Notice> notice = c->notice();
  if (notice && (!noticeBefore || noticeBefore->text != notice->text)) {
    reason = notice->text;
  } else {
    const QStringList logs = c->logs();
    if (!logs.isEmpty() && logs.first() != lastLog) reason = logs.first();
  }
  const QString label = ConnModel::funcName(f);
  QString text = to ? app::tr(QStringLiteral("Không bật được ") + label, QStringLiteral("Could not turn on ") + label)
                    : app::tr(QStringLiteral("Không tắt được ") + label, QStringLiteral("Could not turn off ") + label);
  if (!reason.isEmpty()) text += QStringLiteral(": ") + reason;
  self->setFuncNote(text);
}

void DevicePage::toggleRoute(TransportKind k) {
  const auto entry = live();
  if (!entry) return;
  const auto reported = controller_->routesAllowedOf(id_);
  if (!reported) return;
  QSet<TransportKind> allowed;
  for (TransportKind r : *reported) allowed.insert(asLan(r));
  if (allowed.contains(k)) {
    if (allowed.size() == 1) return;
    allowed.remove(k);
  } else {
    allowed.insert(k);
  }
  controller_->setRoutesAllowed(id_, allowed);
}

void DevicePage::allRoutes() {
  if (!live()) return;
  controller_->setRoutesAllowed(id_, {TransportKind::usb, TransportKind::wifiDirect, TransportKind::wifiLan});
}

void DevicePage::switchRoute(TransportKind k) {
  const auto entry = live();
  if (!entry || !entry->routes.contains(k) || entry->route() == k) return;
  controller_->requestRouteSwitch(id_, k);
}

// ---- foot ----

DeviceFoot::DeviceFoot(DashboardController* controller, ConnectionWindow* window, const QString& deviceId,
                       QWidget* parent)
    : QWidget(parent), controller_(controller), window_(window), id_(deviceId) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  buttons_ = new QGridLayout;
  buttons_->setContentsMargins(0, 0, 0, 0);
  buttons_->setSpacing(8);
  col->addLayout(buttons_);
  button_ = new ConnButton(QString(), {}, ConnButtonKind::primary, std::nullopt, true);
  note_ = wrappedLine(QString(), 11, QelColors::textMuted());
  note_->setObjectName(QStringLiteral("conn-foot-note-") + id_);
  col->addWidget(note_);
  forget_ = new ui::QelHoldButton(
      app::tr(QStringLiteral("Giữ để quên thiết bị"), QStringLiteral("Hold to forget device")), {},
      app::tr(QStringLiteral("Nhấn giữ 1 giây để quên thiết bị"), QStringLiteral("Press and hold 1 second to forget the device")),
      kHoldMs);
  forget_->setObjectName(QStringLiteral("conn-forget-") + id_);
  forget_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  arrange(false);
  forgetNote_ = wrappedLine(QString(), 11, QelColors::textMuted());
  forgetNote_->setObjectName(QStringLiteral("conn-forget-note-") + id_);
  col->addWidget(forgetNote_);
}

void DeviceFoot::arrange(bool sideBySide) {
  if (buttons_->count() && sideBySide == sideBySide_) return;
  sideBySide_ = sideBySide;
  buttons_->removeWidget(button_);
  buttons_->removeWidget(forget_);
  buttons_->addWidget(button_, 0, 0);
  buttons_->addWidget(forget_, sideBySide ? 0 : 1, sideBySide ? 1 : 0);
  buttons_->setColumnStretch(1, sideBySide ? 1 : 0);
  buttons_->setColumnStretch(0, 1);
}

QString DeviceFoot::note() const { return note_->isHidden() ? QString() : note_->text(); }
QString DeviceFoot::forgetNote() const { return forgetNote_->isHidden() ? QString() : forgetNote_->text(); }

void DeviceFoot::refresh(const ConnDevice& entry, bool calling) {
  if (!controller_) return;
  QString label, note, key;
  ui::QelButtonKind kind = ui::QelButtonKind::primary;
  std::optional<ui::StockIcon> icon;
  bool enabled = true;
  if (entry.reconnectBy) {
    label = app::tr(QStringLiteral("Dừng chờ, đóng phiên"), QStringLiteral("Stop waiting, end session"));
    kind = ui::QelButtonKind::secondary;
    key = QStringLiteral("conn-stopwait-");
  } else if (entry.session) {
    label = app::tr(QStringLiteral("Ngắt kết nối"), QStringLiteral("Disconnect"));
    kind = ui::QelButtonKind::danger;
    icon = ui::StockIcon{kLinkOffIcon};
    key = QStringLiteral("conn-disconnect-");
  } else if (calling) {
    label = entry.paired ? app::tr(QStringLiteral("Đang gọi máy tính bảng…"), QStringLiteral("Calling the tablet…"))
                         : app::tr(QStringLiteral("Chờ bấm Ghép trên máy tính bảng…"),
                                   QStringLiteral("Waiting for Pair on the tablet…"));
    enabled = false;
  } else {
    label = entry.paired ? app::tr(QStringLiteral("Kết nối"), QStringLiteral("Connect"))
                         : app::tr(QStringLiteral("Ghép"), QStringLiteral("Pair"));
    key = QStringLiteral("conn-connect-");
    enabled = !entry.paired || entry.seen();
    if (!entry.paired)
      note = app::tr(QStringLiteral("Máy tính bảng sẽ hiện mã 6 số, bạn gõ mã đó ở đây."),
                     QStringLiteral("The tablet shows a 6-digit code; type it here."));
    else if (!entry.seen())
      note = app::tr(QStringLiteral("Máy chưa ở gần. Mở QEL trên máy tính bảng này."),
                     QStringLiteral("Not nearby. Open QEL on this tablet."));
  }
  button_->setObjectName(key.isEmpty() ? QString() : key + id_);
  button_->setLabel(label);
  button_->setAccessibleName(label);
  button_->setKind(kind);
  button_->setIcon(icon);
  // The tap is replaced only when it turns on or off: a press that changes the device's state
  // refreshes the foot from inside its own tap.
  if (enabled != buttonOn_) {
    buttonOn_ = enabled;
    button_->setOnTap(enabled ? std::function<void()>([this] { pressed(); }) : std::function<void()>());
  }
  note_->setText(note);
  note_->setVisible(!note.isEmpty());
  setColour(note_, QelColors::textMuted());

  // With a session the page above is at its tallest: both buttons share one line, their labels
  // being short then.
  arrange(entry.paired && entry.session && !entry.reconnectBy);
  forget_->setVisible(entry.paired);
  forgetNote_->setVisible(entry.paired);
  if (!entry.paired) return;
  const bool blocked = entry.session.has_value() || entry.reconnectBy.has_value();
  const bool on = !blocked && !forgetting_;
  if (forget_->active() != on) {
    QPointer<DeviceFoot> self(this);
    forget_->setAction(on ? std::function<void()>([self] {
                              if (self) spawn(self->forgetNow());
                            })
                          : std::function<void()>());
  }
  if (blocked) forgetFailure_.clear();
  QString text = blocked ? app::tr(QStringLiteral("Ngắt kết nối trước khi quên."), QStringLiteral("Disconnect before forgetting."))
                         : app::tr(QStringLiteral("Nhấn giữ 1 giây. Lần sau phải ghép lại (gõ mã hoặc cắm cáp USB)."),
                                   QStringLiteral("Hold 1 second. Next time you will need to pair again (code or USB "
                                                  "cable)."));
  if (!forgetFailure_.isEmpty()) text = forgetFailure_;
  forgetNote_->setText(text);
  setColour(forgetNote_, forgetFailure_.isEmpty() ? QelColors::textMuted() : QelColors::redText());
}

void DeviceFoot::pressed() {
  // What the press acts on is taken first: acting refreshes this foot.
  QPointer<DashboardController> c = controller_;
  QPointer<ConnectionWindow> w = window_;
  const QString id = id_;
  if (!c || !w) return;
  const auto entry = w->entryOf(id);
  if (!entry) return;
  if (entry->reconnectBy) {
    c->stopReconnectWait(id);
  } else if (entry->session) {
    spawn(c->disconnectDevice(id));
  } else if (w->calling() != id && (!entry->paired || entry->seen())) {
    w->connectTo(*entry);
  }
}

QCoro::Task<void> DeviceFoot::forgetNow() {
  QPointer<DeviceFoot> self(this);
  QPointer<DashboardController> c = controller_;
  QPointer<ConnectionWindow> w = window_;
  const QString id = id_;
  if (!c || !w) co_return;
  // Only a paired device without a session and not waiting to reconnect is forgotten.
  const auto entry = w->entryOf(id);
  if (!entry || !entry->paired || entry->session || entry->reconnectBy) co_return;
  forgetting_ = true;
  forgetFailure_.clear();
  refresh(*entry, w->calling() == id);
  const std::optional<Notice> noticeBefore = c->notice();
  co_await c->forgetDevice(id);
  if (!c || c->isDisposed()) co_return;
  const QList<PairedDevice> paired = c->pairedDevices();
  const bool still = std::any_of(paired.begin(), paired.end(), [&](const PairedDevice& p) { return p.id == id; });
  if (!still) {
    if (self) self->forgetting_ = false;
    // Gone from the trusted list: the page closes, unless the window moved on meanwhile.
    if (w && w->stack().last() == ConnPage{ConnPageKind::device, id}) w->back();
    co_return;
  }
  if (!self) co_return;
  self->forgetting_ = false;
  const std::optional<Notice> notice = c->notice();
  self->forgetFailure_ = notice && (!noticeBefore || noticeBefore->text != notice->text)
                             ? notice->text
                             : app::tr(QStringLiteral("Không quên được thiết bị."), QStringLiteral("Could not forget the device."));
  if (w) {
    if (const auto now = w->entryOf(id)) self->refresh(*now, w->calling() == id);
  }
}

}  // namespace app
