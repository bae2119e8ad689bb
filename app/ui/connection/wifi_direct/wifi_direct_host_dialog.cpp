/*
 * Draws the host card from its state object and the controller's sessions, and opens it on a modal
 * route. A change in either source reaches refresh(), which writes what would be shown as text
 * lines and calls build() only when they differ from the last ones; build() then replaces all
 * rows. Clicks go the other way: rows and buttons call the state, and its changed signal leads
 * back to refresh(). The static open pointer, the notifier and the client's dialog flag move
 * together in markOpen() and markClosed(). Opening marks the dialog first, then opens the route,
 * and starts the state last.
 */
#include "app/ui/connection/wifi_direct/wifi_direct_host_dialog.h"

#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/l10n/bidi.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/ui/connection/model/conn_model.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace app {
namespace {

// A rounded row box; a click anywhere on it runs its action. The failed target's row is outlined.
class RequestRow : public QWidget {
 public:
  // An empty action makes a passive row: it keeps the normal cursor and ignores clicks. Connected
  // rows and busy requests use this.
  RequestRow(std::function<void()> onTap, bool outlined) : onTap_(std::move(onTap)), outlined_(outlined) {
    if (onTap_) setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // Only a left press on a row that has an action arms it, so the release can test this flag
    // alone.
    down_ = onTap_ && e->button() == Qt::LeftButton;
    // Accepting the event keeps the press from travelling on to the parent widgets, even on a
    // passive row.
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The flag is cleared before the action runs, because the action can lead to a rebuild that
    // takes this very row out of the dialog. A release outside the row also clears it, so dragging
    // off cancels the click.
    const bool was = std::exchange(down_, false);
    if (was && rect().contains(e->position().toPoint())) onTap_();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(outlined_ ? QPen(QelColors::accentRed(), 1.5) : QPen(Qt::NoPen));
    p.setBrush(QelColors::blockBg());
    // The inset is half of the 1.5 pen, so the stroke stays inside the widget: in a row 300 wide
    // the box runs from 0.75 to 299.25 and the outline's outer edges fall on 0 and 300.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 12, 12);
  }

 private:
  std::function<void()> onTap_;
  bool outlined_;
  bool down_ = false;
};

// The failure banner's box: a red outline around a faint red fill.
class BannerBox : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = QelColors::accentRed();
    fill.setAlphaF(0.08);
    p.setPen(QPen(QelColors::accentRed(), 1));
    p.setBrush(fill);
    // Half of the 1 pixel pen again, so that the outline is not clipped at the widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }
};

// The technical details' toggle line.
class DetailsToggle : public QWidget {
 public:
  explicit DetailsToggle(std::function<void()> onTap) : onTap_(std::move(onTap)) { setCursor(Qt::PointingHandCursor); }

 protected:
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The action runs on release and only inside the line, so a press can still be taken back by
    // moving away. It comes last because it may rebuild the body this widget sits in.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) onTap_();
  }

 private:
  std::function<void()> onTap_;
};

ui::QelElidedText* text(const QString& s, qreal size, int weight, const QColor& colour, int lines = 1) {
  return new ui::QelElidedText(s, QelType::body(size, weight).font(), colour, lines);
}

// The returned widget has no parent yet; the layout it is added to gives it one. The two lines
// themselves become children of it through its own layout.
QWidget* twoLines(QWidget* first, QWidget* second) {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  col->addWidget(first);
  col->addWidget(second);
  return w;
}

// Installs itself as the layout of the box, so it is called once per box, before anything is added
// to the row.
QHBoxLayout* rowLayout(QWidget* box) {
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(10);
  return row;
}

// A round chip with a glyph, the leading mark of a row.
QWidget* leadGlyph(const QString& glyph, std::function<QColor()> colour) {
  auto* w = new QWidget;
  w->setFixedSize(36, 36);
  auto* lay = new QHBoxLayout(w);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(connGlyph(glyph, 20, std::move(colour)), 0, Qt::AlignCenter);
  return w;
}

// Uses the same 36 pixel box and 20 pixel mark as leadGlyph, so the name beside it does not move
// sideways when a row changes from a glyph to a spinner.
QWidget* leadSpinner() {
  auto* w = new QWidget;
  w->setFixedSize(36, 36);
  auto* lay = new QHBoxLayout(w);
  lay->setContentsMargins(0, 0, 0, 0);
  auto* spinner = new QelSpinner(QelColors::textMuted(), true);
  spinner->setFixedSize(20, 20);
  lay->addWidget(spinner, 0, Qt::AlignCenter);
  return w;
}

QString shownName(const QString& name, const QString& id) { return ConnModel::displayName(name, id); }

}  // namespace

// ---- the dialog ----

WifiDirectHostDialog::WifiDirectHostDialog(WifiDirectHostEnv env, std::optional<QString> requestedId, QWidget* parent)
    : ui::ModalDialogFrame(QStringLiteral("tether"), QStringLiteral("Wi-Fi Direct"), new QWidget, kCardWidth, parent),
      env_(std::move(env)) {
  setObjectName(QStringLiteral("wd-host-dialog"));
  content_ = body();
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(8);
  // The state must exist before the connections and the first refresh below, which read it without
  // a null check.
  state_ = new WifiDirectHostDialogState(env_, std::move(requestedId), this);
  QPointer<WifiDirectHostDialog> self(this);
  // The state reaches the dialog only through these three callbacks: the widget to show things
  // over, closing the route, and taking the keyboard back. They hold a QPointer, so once the
  // dialog is gone the first returns null and the close does nothing.
  state_->setView({[self]() -> QWidget* { return self.data(); },
                   [self] {
                     if (!self) return;
                     if (auto* route = ui::QelModalRoute::of(self)) route->pop();
                   },
                   [self] {
                     // After the code dialog's barrier has gone from the focus chain.
                     QTimer::singleShot(0, self, [self] {
                       auto* route = self ? ui::QelModalRoute::of(self) : nullptr;
                       if (route && !route->popped()) ui::modal_keyboard::take(route);
                     });
                   }});
  // The state and the controller can both signal for one event. The second call then finds the
  // same lines in refresh() and leaves the widgets alone.
  connect(state_, &WifiDirectHostDialogState::changed, this, &WifiDirectHostDialog::refresh);
  if (env_.controller)
    connect(env_.controller.data(), &DashboardController::changed, this, &WifiDirectHostDialog::refresh);
  refresh();
}

WifiDirectHostDialog::~WifiDirectHostDialog() {
  // Covers a dialog that is destroyed without its route having reported a close. After a normal
  // close it does nothing, because the open pointer no longer points here.
  markClosed();
  // The state ends here, before the widgets it reads go.
  state_->dispose();
}

BoolNotifier& WifiDirectHostDialog::openNotifier() {
  // Held by pointer so that no static destructor runs at exit; a dialog destroyed late can still
  // set it.
  static BoolNotifier* notifier = new BoolNotifier;
  return *notifier;
}

void WifiDirectHostDialog::markOpen() {
  // The pointer is set before the notifier fires, so a listener that asks isOpen() already gets
  // true.
  open_ = this;
  openNotifier().set(true);
  if (env_.wifiDirect) {
    env_.wifiDirect->setDialogOpen(true);
    // Remembers that the client was told, so that closing takes back only a mark this dialog
    // really made.
    clientMarked_ = true;
  }
}

void WifiDirectHostDialog::markClosed() {
  // Makes the call repeatable: both the closed signal and the destructor come here, and only the
  // first one while this dialog is the open one has an effect. It also keeps an unopened dialog
  // from clearing another's mark.
  if (open_ != this) return;
  open_ = nullptr;
  if (std::exchange(clientMarked_, false) && env_.wifiDirect) env_.wifiDirect->setDialogOpen(false);
  // Listeners hear last, when the pointer is already null and the client has been told, so one of
  // them could open a new dialog from here without this call undoing its marks.
  openNotifier().set(false);
}

QStringList WifiDirectHostDialog::shownLines() const { return shown_; }

// Anything build() draws from changing data needs a line here, or its change stays unseen until
// something else differs. For example, a failure with the target "Tab A" and the reason "timeout"
// adds "banner=Tab A|timeout", so a new reason alone causes a rebuild.
void WifiDirectHostDialog::refresh() {
  // What the body would show; rebuilt only when it differs, so the widgets under the pointer
  // and the keyboard stay put between polls.
  QStringList lines;
  const WdPhase phase = state_->phase();
  lines << QStringLiteral("phase=") + wdPhaseName(phase);
  if (phase == WdPhase::failed) lines << QStringLiteral("banner=") + state_->targetName() + QLatin1Char('|') + state_->reason();
  if (DashboardController* c = env_.controller) {
    for (const SessionInfo& s : c->sessions())
      if (s.kind == TransportKind::wifiDirect) lines << QStringLiteral("session=") + s.id + QLatin1Char('|') + s.name;
  }
  lines << QStringLiteral("target=") + state_->target().value_or(QString()) + QLatin1Char('|') + state_->targetName();
  for (const WdPairingRequest& r : state_->pending()) lines << QStringLiteral("request=") + r.key() + QLatin1Char('|') + r.name;
  lines << QStringLiteral("advertising=") + (state_->advertising() ? QStringLiteral("1") : QStringLiteral("0"));
  lines << QStringLiteral("details=") + (state_->detailsExpanded() ? QStringLiteral("open") : QStringLiteral("-"));
  // The texts are chosen while the rows are built, so a language switch has to count as a
  // difference too.
  lines << QStringLiteral("lang=") + (S::english ? QStringLiteral("en") : QStringLiteral("vi"));
  // The status line changes with every poll: only its text is set.
  if (statusLine_) statusLine_->setText(state_->status().isEmpty() ? QStringLiteral("…") : state_->status());
  // The phase line is there in every case, so the list is never empty and the first call from the
  // constructor always builds.
  if (lines == shown_) return;
  shown_ = lines;
  build();
}

void WifiDirectHostDialog::build() {
  // Focus is noted before the old rows go, since hiding a focused widget moves the focus
  // elsewhere. Only the object name is kept, because the widget itself will not survive.
  QWidget* focus = window() ? window()->focusWidget() : nullptr;
  const bool hadFocus = focus && content_->isAncestorOf(focus);
  const QString focusName = hadFocus ? focus->objectName() : QString();

  // The old rows leave the dialog now (a click may still be running in one of them) and are
  // deleted on a later turn.
  statusLine_ = nullptr;
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      // Taking the parent away at once also keeps the old widgets out of the name lookup at the
      // end, which would otherwise find them before the new ones.
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt hands over the layout item, and deleting it does not delete the widget it holds.
    delete item;
  }

  const WdPhase phase = state_->phase();
  if (phase == WdPhase::failed) column_->addWidget(failBanner());

  // Connected over Wi-Fi Direct.
  column_->addWidget(new ConnSection(S::t(QStringLiteral("Đã kết nối"), QStringLiteral("Connected")), std::nullopt,
                                     std::nullopt, 4));
  QStringList sessionNames;
  QList<QPair<QString, QString>> connected;
  if (DashboardController* c = env_.controller) {
    for (const SessionInfo& s : c->sessions()) {
      if (s.kind != TransportKind::wifiDirect) continue;
      connected << qMakePair(s.id, s.name);
      sessionNames << s.name;
    }
  }
  // The state can reach the connected phase before the controller lists the session. The target
  // then gets its own row, unless a session already has that name: with the sessions "A" and the
  // target "B" two rows appear, with the target "A" just one.
  if (phase == WdPhase::connected && !state_->targetName().isEmpty() && !sessionNames.contains(state_->targetName()))
    connected << qMakePair(state_->target().value_or(QString()), state_->targetName());
  for (const auto& [id, name] : connected) {
    auto* box = new RequestRow({}, false);
    box->setObjectName(QStringLiteral("wd-connected-row"));
    auto* row = rowLayout(box);
    row->addWidget(leadGlyph(QStringLiteral("tablet"), [] { return QelColors::textBody(); }));
    auto* label = text(shownName(name, id), 13, 600, QelColors::textTitle());
    label->setObjectName(QStringLiteral("wd-connected-name"));
    row->addWidget(label, 1);
    row->addWidget(connGlyph(QStringLiteral("check"), 18, [] { return QelColors::textTitle(); }));
    column_->addWidget(box);
  }
  if (connected.isEmpty()) {
    auto* empty = text(S::t(QStringLiteral("Chưa có thiết bị Wi-Fi Direct."), QStringLiteral("No Wi-Fi Direct device.")),
                       13, 400, QelColors::textMuted(), 2);
    empty->setObjectName(QStringLiteral("wd-connected-empty"));
    column_->addWidget(empty);
  }

  // Tablets asking over Bluetooth.
  column_->addWidget(new ConnSection(S::t(QStringLiteral("Quanh đây (qua Bluetooth)"), QStringLiteral("Nearby (via Bluetooth)"))));
  int rows = 0;
  for (const WdPairingRequest& r : state_->pending()) {
    // The connected target is left out here so that it does not appear in both groups.
    if (phase == WdPhase::connected && state_->target() == r.id) continue;
    column_->addWidget(pendingRow(r));
    ++rows;
  }
  // Counts the rows really added, not the pending requests: when the only request belongs to the
  // connected target, the hint is still shown.
  if (rows == 0) {
    auto* empty = text(state_->advertising()
                           ? S::t(QStringLiteral("Đang tìm… mở QEL trên máy tính bảng → Kết nối để ghép."),
                                  QStringLiteral("Searching… open QEL on the tablet → Connection to pair."))
                           : S::t(QStringLiteral("Đang bật Wi-Fi Direct…"), QStringLiteral("Starting Wi-Fi Direct…")),
                       13, 400, QelColors::textMuted(), 3);
    empty->setObjectName(QStringLiteral("wd-nearby-empty"));
    column_->addWidget(empty);
  }

  // Technical details.
  QPointer<WifiDirectHostDialogState> state = state_;
  auto* toggle = new DetailsToggle([state] {
    if (state) state->toggleDetails();
  });
  toggle->setObjectName(QStringLiteral("wd-details"));
  auto* toggleRow = new QHBoxLayout(toggle);
  toggleRow->setContentsMargins(0, 10, 0, 0);
  toggleRow->setSpacing(4);
  toggleRow->addWidget(text(S::t(QStringLiteral("Chi tiết kỹ thuật"), QStringLiteral("Technical details")), 12, 500,
                            QelColors::textMuted()),
                       1);
  toggleRow->addWidget(connGlyph(state_->detailsExpanded() ? QStringLiteral("chev-u") : QStringLiteral("chev-d"), 16,
                                 [] { return QelColors::textMuted(); }));
  column_->addWidget(toggle);
  if (state_->detailsExpanded()) {
    const QString status = state_->status().isEmpty() ? QStringLiteral("…") : state_->status();
    auto* line = new ui::QelElidedText(status, QelType::mono(11, QelColors::textBody()).font(), QelColors::textBody(), 4);
    line->setObjectName(QStringLiteral("wd-status"));
    column_->addWidget(line);
    // From here on refresh() updates this line in place until the next build.
    statusLine_ = line;
  }

  content_->updateGeometry();
  // Focus is restored only if it was inside the body before. It is looked up by object name; a
  // widget without a name, or one that has no successor, leaves the keyboard to the route, so that
  // keys do not end up outside the dialog.
  if (hadFocus) {
    QWidget* again = focusName.isEmpty() ? nullptr : content_->findChild<QWidget*>(focusName);
    if (again && again->isVisibleTo(this)) {
      again->setFocus(Qt::OtherFocusReason);
    } else if (auto* route = ui::QelModalRoute::of(this)) {
      ui::modal_keyboard::take(route);
    }
  }
}

QWidget* WifiDirectHostDialog::failBanner() {
  auto* banner = new BannerBox;
  banner->setObjectName(QStringLiteral("wd-fail-banner"));
  auto* col = new QVBoxLayout(banner);
  col->setContentsMargins(12, 10, 12, 12);
  col->setSpacing(6);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  head->addWidget(connGlyph(QStringLiteral("err"), 18, [] { return QelColors::accentRed(); }));
  // The name is cut so that the line still says what failed.
  const QString before = S::t(QStringLiteral("Ghép "), QStringLiteral("Pairing "));
  const QString after = S::t(QStringLiteral(" không thành công"), QStringLiteral(" failed"));
  const QFont titleFont = QelType::body(13, 600).font();
  const QFontMetrics metrics(titleFont);
  // The width left for the name: 388 less the body margins, the banner's side margins (12 + 12),
  // the glyph (18), the gap after it (8), 4 to spare and the fixed words. That is 334 less the two
  // body margins and the words, so a change to the layout above must be made here too.
  const int room = kCardWidth - 2 * kBodyMargin - 24 - 18 - 8 - metrics.horizontalAdvance(before + after) - 4;
  const QString name = metrics.elidedText(shownName(state_->targetName(), state_->target().value_or(QString())),
                                          Qt::ElideRight, std::max(room, 40));
  // The name is isolated so that one written right to left does not reorder the words around it.
  auto* title = text(before + app::isolated(name) + after, 13, 600, QelColors::textTitle());
  title->setObjectName(QStringLiteral("wd-fail-title"));
  head->addWidget(title, 1);
  col->addLayout(head);
  auto* reason = text(state_->reason(), 12, 400, QelColors::textBody(), 4);
  reason->setObjectName(QStringLiteral("wd-fail-reason"));
  col->addWidget(reason);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch();
  QPointer<WifiDirectHostDialogState> state = state_;
  auto* close = new ConnButton(S::t(QStringLiteral("Đóng"), QStringLiteral("Close")),
                               [state] {
                                 if (state) state->closeSelf();
                               },
                               ConnButtonKind::secondary);
  close->setObjectName(QStringLiteral("wd-fail-close"));
  auto* retry = new ConnButton(S::t(QStringLiteral("Thử lại"), QStringLiteral("Retry")),
                               [state] {
                                 if (state) state->retryFromPc();
                               },
                               ConnButtonKind::primary);
  retry->setObjectName(QStringLiteral("wd-fail-retry"));
  buttons->addWidget(close);
  buttons->addWidget(retry);
  col->addLayout(buttons);
  return banner;
}

QWidget* WifiDirectHostDialog::pendingRow(const WdPairingRequest& r) {
  const WdPhase phase = state_->phase();
  const bool isTarget = state_->target() == r.id;
  // Other rows are blocked only while the target is authenticating or connecting. After a failure
  // they can be clicked again, so the user may turn to another tablet.
  const bool otherBusy = !isTarget && state_->target() && (phase == WdPhase::authing || phase == WdPhase::connecting);
  QPointer<WifiDirectHostDialogState> state = state_;
  // The click handler keeps the key instead of the request, since it outlives the reference passed
  // in here.
  const QString key = r.key();
  std::function<void()> pick = [state, key] {
    if (state) state->pickRequest(key);
  };

  QWidget* lead = nullptr;
  QString subtitle;
  QString action;
  bool clickable = false;
  bool outlined = false;
  // The order matters: the three target cases come first, then the blocked rows, and the last
  // branch takes what is left, including a target in a phase not named above.
  if (isTarget && phase == WdPhase::authing) {
    lead = leadSpinner();
    subtitle = S::t(QStringLiteral("Đang xác thực…"), QStringLiteral("Authenticating…"));
  } else if (isTarget && phase == WdPhase::connecting) {
    lead = leadSpinner();
    subtitle = S::t(QStringLiteral("Đang kết nối… bấm \"Kết nối\" trên máy tính bảng nếu được hỏi"),
                    QStringLiteral("Connecting… tap \"Connect\" on the tablet if asked"));
  } else if (isTarget && phase == WdPhase::failed) {
    lead = leadGlyph(QStringLiteral("err"), [] { return QelColors::accentRed(); });
    subtitle = state_->reason();
    action = S::t(QStringLiteral("Thử lại"), QStringLiteral("Retry"));
    clickable = true;
    outlined = true;
  } else if (otherBusy) {
    lead = leadGlyph(QStringLiteral("phone"), [] { return QelColors::textBody(); });
    subtitle = S::t(QStringLiteral("Đang ghép máy khác…"), QStringLiteral("Pairing another device…"));
  } else {
    lead = leadGlyph(QStringLiteral("phone"), [] { return QelColors::textBody(); });
    subtitle = S::t(QStringLiteral("Bấm để ghép qua Wi-Fi Direct"), QStringLiteral("Click to pair over Wi-Fi Direct"));
    action = S::t(QStringLiteral("Ghép"), QStringLiteral("Pair"));
    clickable = true;
  }

  // The whole row and the button in it run the same action. A row that must not be clicked gets an
  // empty function and also no button, as its action text stays empty.
  auto* box = new RequestRow(clickable ? pick : std::function<void()>(), outlined);
  box->setObjectName(QStringLiteral("wd-req-") + r.id);
  auto* row = rowLayout(box);
  row->addWidget(lead);
  auto* name = text(shownName(r.name, r.id), 13, 600, QelColors::textTitle());
  name->setObjectName(QStringLiteral("wd-req-name"));
  auto* sub = text(subtitle, 11, 400, QelColors::textMuted());
  sub->setObjectName(QStringLiteral("wd-req-subtitle"));
  row->addWidget(twoLines(name, sub), 1);
  if (!action.isEmpty()) {
    auto* button = new ConnButton(action, pick, ConnButtonKind::primary);
    button->setObjectName(QStringLiteral("wd-req-action"));
    row->addWidget(button);
  }
  if (otherBusy) {
    // The effect fades the row with all its children; the row itself takes ownership of it.
    auto* faded = new QGraphicsOpacityEffect(box);
    faded->setOpacity(0.5);
    box->setGraphicsEffect(faded);
  }
  return box;
}

// ---- opening ----

ui::QelModalRoute* showWifiDirectHostDialog(QWidget* context, WifiDirectHostEnv env, std::optional<QString> deviceId) {
  // These checks come before the dialog is made, so a refused call leaves no marks behind. The
  // environment is tested here because it is moved away on the next line.
  if (WifiDirectHostDialog::isOpen() || !context || !context->window() || !env.usable()) return nullptr;
  auto* dialog = new WifiDirectHostDialog(std::move(env), std::move(deviceId));
  // Marked before the route opens, so a second request arriving meanwhile is already refused.
  dialog->markOpen();
  ui::QelModalRoute* route = ui::QelModalRoute::open(context->window(), dialog, true);
  QPointer<WifiDirectHostDialog> guard(dialog);
  // The marks are cleared before the state hears of the close, so whatever it does there already
  // sees no dialog open. With the dialog as context, the connection ends when the dialog does.
  QObject::connect(route, &ui::QelModalRoute::closed, dialog, [guard] {
    if (!guard) return;
    guard->markClosed();
    guard->state()->onClosed();
  });
  // Started last, when the close handler is in place and the route exists for the state's
  // callbacks to find.
  dialog->state()->start();
  return route;
}

ui::QelModalRoute* showWifiDirectHostDialog(QWidget* context, DashboardController* controller,
                                            std::optional<QString> deviceId) {
  // The controller is dereferenced below, so null is turned away here in the same manner as the
  // other refusals.
  if (!controller) return nullptr;
  return showWifiDirectHostDialog(context, WifiDirectHostEnv::of(*controller), std::move(deviceId));
}

}  // namespace app
