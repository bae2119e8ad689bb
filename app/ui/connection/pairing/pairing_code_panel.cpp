/*
 * Takes a six-digit pairing code from the user, as a bare panel or as a card in a dimmed dialog
 * over a window. An invisible line edit holds the typed text and PairCodeBoxes paints its digits.
 * submit passes the code to args_.onSubmit in a coroutine, whose result opens another try, shows a
 * failure or closes the panel. Methods that change the state fields call sync afterwards, which
 * derives the visible rows and the button actions from them. The panel ends through closeOnce,
 * which lets only the first reason to close take effect.
 */
#include "app/ui/connection/pairing/pairing_code_panel.h"

#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/l10n/bidi.h"
#include "app/ui/connection/model/conn_model.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QKeyEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace app {

QString pairEntryOutcomeText(PairEntryOutcome outcome) {
  switch (outcome) {
    case PairEntryOutcome::ok: return QStringLiteral("PairEntryOutcome.ok");
    case PairEntryOutcome::wrong: return QStringLiteral("PairEntryOutcome.wrong");
    case PairEntryOutcome::failed: return QStringLiteral("PairEntryOutcome.failed");
  }
  return {};
}

namespace {

constexpr int kBoxW = 38;
constexpr int kBoxH = 54;
constexpr int kBoxGap = 3;     // on each side of a box
constexpr int kGroupGap = 12;  // between the third and the fourth box
constexpr int kNameWidth = 260;

QFont styled(const QelTextStyle& style) { return style.font(); }

QLabel* plainLabel(const QString& text, const QelTextStyle& style, QWidget* parent) {
  auto* l = new QLabel(parent);
  // Set before the text goes in: by default a QLabel guesses the format, and a device name that
  // looks like markup would be rendered as such.
  l->setTextFormat(Qt::PlainText);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  l->setFont(styled(style));
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, style.color.isValid() ? style.color : QelColors::textBody());
  l->setPalette(pal);
  l->setText(text);
  return l;
}

// A shield glyph in a round chip. The circle is inset by half a pixel so that its 1 pixel outline
// stays inside the 44 pixel widget, and the 22 pixel glyph is centred with 11 on each side. If the
// glyph is not found, the empty circle is still drawn.
class ShieldBadge : public QWidget {
 public:
  explicit ShieldBadge(QWidget* parent) : QWidget(parent) { setFixedSize(44, 44); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QelColors::glassBorder(), 1));
    p.setBrush(QelColors::chipBg());
    p.drawEllipse(QRectF(0.5, 0.5, 43, 43));
    if (auto g = ui::QelGlyphs::glyph(QStringLiteral("shield")))
      ui::paintGlyph(p, QRectF(11, 11, 22, 22), *g, QelColors::textTitle(), ui::QelGlyphs::strokeWidthFor(22));
  }
};

}  // namespace

// The six digit boxes; the hidden input lies over them.
class PairCodeBoxes : public QWidget {
 public:
  PairCodeBoxes(PairCodeEntryPanel* panel, QWidget* parent) : QWidget(parent), panel_(panel) {
    // Gives 6 * 44 + 12 = 276 by 60 pixels. It has to agree with boxRect, whose last box ends at
    // 273 and leaves the 3 pixel gap.
    setFixedSize(6 * (kBoxW + 2 * kBoxGap) + kGroupGap, kBoxH + 2 * kBoxGap);
  }

  // The input's focus moves the caret box: drawn again on each change.
  bool eventFilter(QObject* watched, QEvent* e) override {
    // The event is only watched, not consumed, so the input still handles its own focus change.
    if (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut) update();
    return QWidget::eventFilter(watched, e);
  }

  // Box 0 starts at x = 3 and box 2 at 91. Box 3 starts at 147 rather than 135, since boxes from
  // the fourth on are moved by the group gap.
  static QRect boxRect(int i) {
    const int x = i * (kBoxW + 2 * kBoxGap) + kBoxGap + (i >= 3 ? kGroupGap : 0);
    return {x, kBoxGap, kBoxW, kBoxH};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QString code = panel_->code();
    const bool wrong = panel_->showsWrong() || panel_->failed();
    // It is -1 when no box should be marked, which matches no index in the loop. A wrong or failed
    // code turns the outline of all six boxes red instead.
    const int active = panel_->caretBox();
    QelTextStyle digitStyle = QelType::display(30, QelColors::textTitle());
    digitStyle.weight = 800;
    p.setFont(digitStyle.font());
    for (int i = 0; i < 6; ++i) {
      // The half pixel inset puts the middle of a 1 pixel line on pixel centres, which keeps it
      // sharp.
      const QRectF r = QRectF(boxRect(i)).adjusted(0.5, 0.5, -0.5, -0.5);
      QColor border = QelColors::glassBorder();
      if (wrong)
        border = QColor::fromRgba(0xFFD71921);
      else if (i == active)
        border = QelColors::glassBorderStrong();
      p.setPen(QPen(border, i == active || wrong ? 1.5 : 1));
      p.setBrush(QelColors::glassStrong());
      p.drawRoundedRect(r, 10, 10);
      if (i < code.size()) {
        p.setPen(QelColors::textTitle());
        p.drawText(r, Qt::AlignCenter, code.mid(i, 1));
      }
    }
  }

 private:
  PairCodeEntryPanel* panel_;
};

// Keeps ASCII digits only, so digits of other scripts are dropped as well, and stops at the sixth:
// "12-34 5678" gives "123456". Pasted codes with spaces or dashes therefore work.
QString PairCodeEntryPanel::sixDigits(const QString& text) {
  QString out;
  for (const QChar ch : text) {
    if (ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) out.append(ch);
    if (out.size() == 6) break;
  }
  return out;
}

PairCodeEntryPanel::PairCodeEntryPanel(PairCodeEntryArgs args, QWidget* parent)
    : QWidget(parent), args_(std::move(args)), clock_(args_.clock ? *args_.clock : Clock::system()) {
  // The initialisers above read the clock from args_ because args has been moved from by then.
  // This needs args_ to be declared before clock_, as members are set up in the order of their
  // declaration.
  setObjectName(QStringLiteral("pair-code-panel"));
  if (args_.framed) setFixedWidth(kCardWidth);

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(args_.framed ? QMargins(24, 24, 24, 20) : QMargins(0, 0, 0, 0));
  col->setSpacing(0);

  auto* badge = new ShieldBadge(this);
  col->addWidget(badge, 0, Qt::AlignHCenter);
  col->addSpacing(12);

  title_ = plainLabel(S::t(QStringLiteral("Ghép thiết bị"), QStringLiteral("Pair device")),
                      QelType::heading(18), this);
  title_->setAlignment(Qt::AlignHCenter);
  col->addWidget(title_);
  col->addSpacing(6);

  // The device's name is plain text, cleaned and cut, and elided to the card's width.
  const QelTextStyle subStyle = QelType::body(13, 400, QelColors::textMuted());
  QString name = ConnModel::displayName(args_.name, args_.deviceId);
  // displayName limits the number of characters, not their width: 64 wide letters can still exceed
  // the line. So the cleaned name is measured in the subtitle's font and elided as well.
  name = QFontMetrics(subStyle.font()).elidedText(name, Qt::ElideRight, kNameWidth);
  const QString quoted = QStringLiteral("\u201C") + app::isolated(name) + QStringLiteral("\u201D");
  subtitle_ = plainLabel(quoted + S::t(QStringLiteral(" muốn kết nối qua "), QStringLiteral(" wants to connect over ")) +
                             args_.routeName,
                         subStyle, this);
  subtitle_->setObjectName(QStringLiteral("pair-subtitle"));
  subtitle_->setAlignment(Qt::AlignHCenter);
  subtitle_->setWordWrap(true);
  col->addWidget(subtitle_);
  col->addSpacing(18);

  boxes_ = new PairCodeBoxes(this, this);
  col->addWidget(boxes_, 0, Qt::AlignHCenter);

  // A child of the boxes that covers them, so a click on any box puts the focus in the input.
  input_ = new QLineEdit(boxes_);
  input_->setObjectName(QStringLiteral("pair-code-input"));
  input_->setGeometry(boxes_->rect());
  input_->setInputMethodHints(Qt::ImhDigitsOnly);
  input_->setContextMenuPolicy(Qt::NoContextMenu);
  input_->setFrame(false);
  input_->setAttribute(Qt::WA_MacShowFocusRect, false);
  // Invisible but still takes keys and pastes: no text, cursor or selection is ever drawn.
  auto* hide = new QGraphicsOpacityEffect(input_);
  hide->setOpacity(0);
  input_->setGraphicsEffect(hide);
  connect(input_, &QLineEdit::textChanged, this, &PairCodeEntryPanel::onTyped);
  // A selection could not be seen, and the next key would replace it without warning, so it is
  // dropped and the cursor goes to the end. That change can emit the signal again, but with
  // nothing selected it does nothing.
  connect(input_, &QLineEdit::selectionChanged, this, [this] {
    if (input_->hasSelectedText()) input_->setCursorPosition(input_->text().size());
  });
  connect(input_, &QLineEdit::returnPressed, this, &PairCodeEntryPanel::submit);
  input_->installEventFilter(boxes_);

  col->addSpacing(14);
  auto* hint = plainLabel(S::t(QStringLiteral("Nhập mã 6 số đang hiện trên thiết bị đó."),
                             QStringLiteral("Enter the 6-digit code shown on that device.")),
                          QelType::body(13, 400, QelColors::textBody()), this);
  hint->setAlignment(Qt::AlignHCenter);
  hint->setWordWrap(true);
  col->addWidget(hint);
  col->addSpacing(4);
  auto* own = plainLabel(S::t(QStringLiteral("Không thấy mã trên thiết bị của bạn? Bấm Huỷ."),
                            QStringLiteral("No code on your own device? Press Cancel.")),
                         QelType::body(11, 400, QelColors::textMuted()), this);
  own->setAlignment(Qt::AlignHCenter);
  own->setWordWrap(true);
  col->addWidget(own);
  col->addSpacing(12);

  // Status line.
  expiredLine_ = plainLabel(S::t(QStringLiteral("⏱ Mã đã hết hạn"), QStringLiteral("⏱ Code expired")),
                            QelType::body(13, 600, QelColors::redText()), this);
  expiredLine_->setAlignment(Qt::AlignHCenter);
  col->addWidget(expiredLine_);

  // The text stays empty until showFailed sets a reason. This row and the others of the status
  // area all sit in the layout, and sync decides which of them are visible.
  failedLine_ = plainLabel(QString(), QelType::body(13, 600, QelColors::redText()), this);
  failedLine_->setObjectName(QStringLiteral("pair-failed"));
  failedLine_->setAlignment(Qt::AlignHCenter);
  failedLine_->setWordWrap(true);
  col->addWidget(failedLine_);

  checkingRow_ = new QWidget(this);
  auto* checkRow = new QHBoxLayout(checkingRow_);
  checkRow->setContentsMargins(0, 0, 0, 0);
  checkRow->setSpacing(6);
  spinner_ = new QelSpinner(QelColors::textMuted(), false, checkingRow_);
  spinner_->setFixedSize(18, 9);
  checkRow->addStretch();
  checkRow->addWidget(spinner_);
  checkRow->addWidget(plainLabel(S::t(QStringLiteral("Đang kiểm tra…"), QStringLiteral("Checking…")),
                                 QelType::body(13, 400, QelColors::textMuted()), checkingRow_));
  checkRow->addStretch();
  col->addWidget(checkingRow_);

  wrongLine_ = plainLabel(QString(), QelType::body(13, 600, QelColors::redText()), this);
  wrongLine_->setObjectName(QStringLiteral("pair-wrong"));
  wrongLine_->setAlignment(Qt::AlignHCenter);
  col->addWidget(wrongLine_);

  countRow_ = new QWidget(this);
  auto* cr = new QHBoxLayout(countRow_);
  cr->setContentsMargins(0, 0, 0, 0);
  cr->setSpacing(0);
  countWords_ = plainLabel(S::t(QStringLiteral("Hết hạn sau "), QStringLiteral("Expires in ")),
                           QelType::mono(11, QelColors::textMuted()), countRow_);
  countNumber_ = plainLabel(QStringLiteral("0"), QelType::display(14, QelColors::textTitle()), countRow_);
  countUnit_ = plainLabel(QStringLiteral("s"), QelType::mono(11, QelColors::textMuted()), countRow_);
  cr->addStretch();
  cr->addWidget(countWords_, 0, Qt::AlignBaseline);
  cr->addWidget(countNumber_, 0, Qt::AlignBaseline);
  cr->addWidget(countUnit_, 0, Qt::AlignBaseline);
  cr->addStretch();
  col->addWidget(countRow_);
  col->addSpacing(18);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(0);
  // The buttons get their actions from sync, which the constructor runs before it returns.
  block_ = new ui::QelButton(S::t(QStringLiteral("Chặn"), QStringLiteral("Block")), nullptr, ui::QelButtonKind::danger);
  block_->setObjectName(QStringLiteral("pair-block"));
  cancel_ = new ui::QelButton(S::t(QStringLiteral("Huỷ"), QStringLiteral("Cancel")), nullptr,
                              ui::QelButtonKind::secondary);
  cancel_->setObjectName(QStringLiteral("pair-cancel"));
  pair_ = new ui::QelButton(S::t(QStringLiteral("Ghép"), QStringLiteral("Pair")), nullptr, ui::QelButtonKind::primary);
  pair_->setObjectName(QStringLiteral("pair-submit"));
  buttons->addWidget(block_);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addSpacing(10);
  buttons->addWidget(pair_);
  // Adding the row to the panel's layout also makes the panel the parent of the buttons, which
  // then owns them.
  col->addLayout(buttons);

  if (args_.closeSignal) connect(args_.closeSignal.get(), &CloseNotifier::changed, this, &PairCodeEntryPanel::maybeClose);
  // Sets the seconds and the expired state before anything is shown. If the deadline has already
  // passed, this call starts the closing timer itself and no repeating tick is needed.
  tick();
  if (!expired_) tickTimer_ = clock_.schedule(kTickMs, true, [this] { tick(); });
  // Lets callers focus the panel as a whole and have the keys arrive in the hidden input.
  setFocusProxy(input_);
  sync();
  // The signal may have been set before the panel connected to it, in which case no change would
  // follow to report it.
  maybeClose();
}

PairCodeEntryPanel::~PairCodeEntryPanel() = default;

QString PairCodeEntryPanel::code() const { return input_->text(); }

bool PairCodeEntryPanel::canSubmit() const { return code().size() == 6 && !checking_ && !expired_; }

// True from a wrong answer, which empties the field, until the first digit of the next try. The
// red boxes end with that digit, while the line with the attempts left stays because it depends on
// attemptsLeft_ alone.
bool PairCodeEntryPanel::showsWrong() const { return attemptsLeft_.has_value() && code().isEmpty(); }

// The box the next digit goes into: two digits typed give 2, the third box. With six digits there
// is no next box and the result is -1.
int PairCodeEntryPanel::activeBox() const {
  if (expired_ || showsWrong()) return -1;
  const int at = static_cast<int>(code().size());
  return at < 6 ? at : -1;
}

// Narrows activeBox to the times when a key press would reach the input, so that no caret box is
// drawn without focus.
int PairCodeEntryPanel::caretBox() const {
  if (failed() || closed_ || !input_->hasFocus()) return -1;
  return activeBox();
}

// Follows the same priority as the rows in sync: failure, expiry, checking, then the countdown.
// After a wrong code with 2 attempts and 40 seconds left it gives "Wrong code — 2 attempts left",
// a line break and "Expires in 40s".
QString PairCodeEntryPanel::statusText() const {
  if (failedReason_) return *failedReason_;
  if (expired_) return expiredLine_->text();
  if (checking_) return S::t(QStringLiteral("Đang kiểm tra…"), QStringLiteral("Checking…"));
  QString s;
  if (attemptsLeft_) s = wrongLine_->text() + QLatin1Char('\n');
  return s + countWords_->text() + countNumber_->text() + countUnit_->text();
}

// Works out the time left from the deadline on each call instead of counting down, so a late tick
// does not make the display lag. Seconds are rounded up: 2,001 ms show 3 and the last millisecond
// still shows 1. Once expired, the repeating timer is gone, so the state is not turned back by a
// later tick.
void PairCodeEntryPanel::tick() {
  const qint64 leftMs = args_.expiresAtMs - clock_.wallMs();
  const int seconds = leftMs <= 0 ? 0 : static_cast<int>((leftMs + 999) / 1000);
  const bool justExpired = seconds <= 0 && !expired_;
  secondsLeft_ = seconds < 1 ? 0 : seconds;
  expired_ = seconds < 1;
  if (justExpired) {
    // Dropping the tick's handle inside its own callback is fine: the clock holds the function.
    tickTimer_.reset();
    // The delay leaves the expiry message on screen before the panel closes and onExpired runs.
    expireTimer_ = clock_.schedule(kExpiredCloseMs, false, [this] { closeOnce(args_.onExpired); });
  }
  sync();
}

void PairCodeEntryPanel::onTyped(const QString& text) {
  const QString digits = sixDigits(text);
  // Setting the text emits textChanged and runs this method again from the inside, so the outer
  // call must stop here. It ends after one round because cleaned text passes sixDigits unchanged.
  if (digits != text) {
    input_->setText(digits);  // comes back here with the clean text
    return;
  }
  // The boxes fill from left to right, so the next digit always belongs at the end.
  input_->setCursorPosition(static_cast<int>(digits.size()));
  sync();
}

// Runs once from the constructor and on each change of closeSignal. It does nothing while the
// signal is unset or false.
void PairCodeEntryPanel::maybeClose() {
  if (!args_.closeSignal || !args_.closeSignal->value() || closed_) return;
  // Closing already, once the reason has been read.
  if (failed()) return;
  if (checking_) {
    // The pairing ended with the code in flight: its outcome tells why, unless it never comes.
    closeAsked_ = true;
    // Created only once, so further signals do not lengthen the wait. closeAsked_ makes runSubmit
    // close on a wrong code too, since there is no pairing left to try again with.
    if (!outcomeWait_) outcomeWait_ = clock_.schedule(kOutcomeWaitMs, false, [this] { closeOnce(nullptr); });
    return;
  }
  closeOnce(nullptr);
}

void PairCodeEntryPanel::submit() {
  // The Return key comes here directly, whatever the state of the Pair button, so all conditions
  // are tested again. With four digits typed, Return does nothing.
  if (checking_ || expired_ || closed_ || code().size() != 6) return;
  // Set before the coroutine starts, so a second submit while the code is in flight stops at the
  // test above.
  checking_ = true;
  sync();
  runSubmit(code());
}

QCoro::Task<> PairCodeEntryPanel::runSubmit(QString typed) {
  // The panel can be deleted while the coroutine is suspended. The code is taken by value and
  // onSubmit is copied to a local, so both outlive the panel, and after the wait members are
  // reached only through the guarded pointer.
  QPointer<PairCodeEntryPanel> self(this);
  auto judge = args_.onSubmit;
  PairEntryResult result;
  if (judge) result = co_await judge(std::move(typed));
  // A panel that has begun to close, for example through expiry, ignores a late result.
  if (!self || self->closed_) co_return;
  self->outcomeWait_.reset();
  if (result.outcome == PairEntryOutcome::failed) {
    self->showFailed(result.noAttemptsLeft);
    co_return;
  }
  // Another try is offered only if closing was not asked for in the meantime. The focus is set
  // after sync because the input was disabled during the check, and a disabled widget cannot take
  // it.
  if (result.outcome == PairEntryOutcome::wrong && !self->closeAsked_) {
    self->input_->clear();
    self->checking_ = false;
    self->attemptsLeft_ = result.attemptsLeft;
    self->sync();
    self->input_->setFocus();
    co_return;
  }
  // Reached by a correct code, and by a wrong one after the pairing has ended. Neither has a
  // follow-up to run.
  self->closeOnce(nullptr);
}

void PairCodeEntryPanel::showFailed(bool noAttemptsLeft) {
  checking_ = false;
  failedReason_ = noAttemptsLeft ? S::t(QStringLiteral("Sai mã quá nhiều lần — đã dừng ghép."),
                                        QStringLiteral("Too many wrong codes — pairing stopped."))
                                 : S::t(QStringLiteral("Đã dừng ghép — thiết bị không còn chờ mã."),
                                        QStringLiteral("Pairing stopped — the device no longer waits for a code."));
  // Both timers stop so that expiry can neither replace the reason on screen nor call onExpired.
  // The new timer closes the panel once the reason has been shown for a while.
  tickTimer_.reset();
  expireTimer_.reset();
  failedTimer_ = clock_.schedule(kFailedCloseMs, false, [this] { closeOnce(nullptr); });
  sync();
}

// The first caller wins. closed_ is set at once, so if Cancel is tapped and the expiry timer is
// due right after, only onCancel runs. The timers are dropped here for the same reason.
void PairCodeEntryPanel::closeOnce(std::function<void()> followUp) {
  if (closed_) return;
  closed_ = true;
  tickTimer_.reset();
  expireTimer_.reset();
  failedTimer_.reset();
  outcomeWait_.reset();
  sync();
  // Closing waits for the next turn of the event loop, because the caller may be a button or a
  // timer of this very panel, which must not be deleted inside its own callback. With the panel as
  // context, the call is dropped if the panel is destroyed first, and then neither callback runs.
  QTimer::singleShot(0, this, [this, followUp = std::move(followUp)] {
    // onClose may delete this panel: everything needed afterwards is copied first.
    auto onClose = args_.onClose;
    auto then = followUp;
    // The panel is closed before the follow-up runs, so whatever the follow-up opens does not meet
    // the old dialog.
    if (onClose) onClose();
    if (then) then();
  });
}

// Computes everything from the current fields and keeps nothing of its own, so it can be called at
// any time and must be called after a change of state.
void PairCodeEntryPanel::sync() {
  const bool over = failed();
  input_->setEnabled(!expired_ && !checking_ && !closed_ && !over);
  // The kit's buttons are enabled exactly while they have an action.
  const auto action = [this](bool on, std::function<void()> fn) { return on ? fn : std::function<void()>(); };
  // Block and Cancel do not depend on expiry and still work while the expiry message is shown.
  // They are off while a code is being checked, and Pair also needs six digits and time left.
  block_->setOnTap(action(!checking_ && !over, [this] { closeOnce(args_.onBlock); }));
  cancel_->setOnTap(action(!checking_ && !over, [this] { closeOnce(args_.onCancel); }));
  pair_->setOnTap(action(canSubmit() && !closed_ && !over, [this] { submit(); }));

  failedLine_->setVisible(over);
  failedLine_->setText(failedReason_.value_or(QString()));
  expiredLine_->setVisible(expired_ && !over);
  // Expiry outranks checking: if the time runs out with a code in flight, the expiry line takes
  // the place of this row.
  checkingRow_->setVisible(!expired_ && checking_);
  if (checking_ && !expired_) spinner_->refresh();
  const bool normal = !expired_ && !checking_ && !over;
  wrongLine_->setVisible(normal && attemptsLeft_.has_value());
  if (attemptsLeft_) {
    const QString n = QString::number(*attemptsLeft_);
    wrongLine_->setText(S::t(QStringLiteral("Sai mã — còn ") + n + QStringLiteral(" lần thử"),
                           QStringLiteral("Wrong code — ") + n + QStringLiteral(" attempts left")));
  }
  countRow_->setVisible(normal);
  countNumber_->setText(QString::number(secondsLeft_));
  boxes_->update();
}

void PairCodeEntryPanel::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Spontaneous show events come from the window system, for example when a minimised window is
  // restored, and must not move the focus.
  if (!e->spontaneous() && input_->isEnabled()) input_->setFocus(Qt::OtherFocusReason);
}

void PairCodeEntryPanel::paintEvent(QPaintEvent* e) {
  if (!args_.framed) return QWidget::paintEvent(e);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QelColors::glassBorder(), 1));
  p.setBrush(QelColors::bgSurface());
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
}

namespace {

// The dimmed barrier over the whole window that holds the framed panel. Clicks on it are
// taken and ignored.
class PairCodeDialog : public QWidget {
 public:
  PairCodeDialog(QWidget* host, std::function<void()> onGone) : QWidget(host), onGone_(std::move(onGone)) {
    setObjectName(QStringLiteral("pair-code-dialog"));
    setAttribute(Qt::WA_NoMousePropagation);
    // With a host the dialog is a child that covers it and follows its size through the event
    // filter. Without one it is a window of its own and needs a size.
    if (host) {
      host->installEventFilter(this);
      setGeometry(host->rect());
    } else {
      resize(480, 560);
    }
  }
  ~PairCodeDialog() override {
    // The callback is taken out of onGone_ before it is called, so it runs once even when dismiss
    // came first or the callback leads back here. The call in the destructor serves a dialog that
    // is destroyed together with its host, without dismiss.
    if (onGone_) std::exchange(onGone_, nullptr)();
  }

  // Hides now and is deleted on the next turn of the loop.
  void dismiss() {
    hide();
    if (onGone_) std::exchange(onGone_, nullptr)();
    deleteLater();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == parentWidget() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QelColors::overlayDim());
  }
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  bool focusNextPrevChild(bool next) override {
    // Tab goes to modal_keyboard::move first. Qt's own focus order is used only when that returns
    // false.
    if (ui::modal_keyboard::move(this, next)) return true;
    return QWidget::focusNextPrevChild(next);
  }
  // Keys the panel did not take end here, not in the window behind.
  void keyPressEvent(QKeyEvent* e) override { e->accept(); }

 private:
  std::function<void()> onGone_;
};

}  // namespace

QWidget* showPairCodeEntryDialog(QWidget* context, PairCodeDialogArgs args) {
  // The dialog goes over the whole top-level window, not just the widget that asked. Without a
  // context it has no parent, and dismiss is what deletes it.
  QWidget* host = context ? context->window() : nullptr;
  auto* dialog = new PairCodeDialog(host, std::move(args.onGone));
  auto* lay = new QVBoxLayout(dialog);
  lay->setContentsMargins(16, 16, 16, 16);

  PairCodeEntryArgs p;
  QPointer<PairCodeDialog> guard(dialog);
  // The guard covers a dialog that was destroyed before the panel's closing call arrives.
  p.onClose = [guard] {
    if (guard) guard->dismiss();
  };
  p.framed = true;
  p.name = args.name;
  p.deviceId = args.deviceId;
  p.routeName = args.routeName;
  p.expiresAtMs = args.expiresAtMs;
  p.onSubmit = std::move(args.onSubmit);
  // Copied rather than moved, because the next line may need it again: without an onExpired of its
  // own, an expired code is handled like a cancel.
  p.onCancel = args.onCancel;
  p.onExpired = args.onExpired ? std::move(args.onExpired) : args.onCancel;
  p.onBlock = std::move(args.onBlock);
  p.closeSignal = std::move(args.closeSignal);
  p.clock = args.clock;
  auto* panel = new PairCodeEntryPanel(std::move(p), dialog);
  lay->addWidget(panel, 0, Qt::AlignCenter);

  dialog->show();
  dialog->raise();
  panel->setFocus();
  ui::modal_keyboard::take(dialog);
  return dialog;
}

QCoro::Task<PairEntryResult> submitPairCode(DashboardController* controller, QString code) {
  QPointer<DashboardController> c(controller);
  // Read before the code is sent, because a failed pairing may leave no prompt to ask afterwards.
  // The controller must exist at the call. After the wait it is reached only through the QPointer,
  // as it may be gone by then.
  const auto before = controller->pairingPrompt();
  const PairSubmitResult r = co_await controller->submitPairingCode(std::move(code));
  PairEntryResult out;
  out.outcome = r == PairSubmitResult::ok      ? PairEntryOutcome::ok
                : r == PairSubmitResult::wrong ? PairEntryOutcome::wrong
                                               : PairEntryOutcome::failed;
  const auto prompt = c ? c->pairingPrompt() : std::nullopt;
  // Taken from the prompt as it stands after the answer, and 0 when there is none. A failure with
  // 1 attempt left beforehand is reported as too many wrong codes, while one with 3 left is not.
  out.attemptsLeft = prompt ? prompt->attemptsLeft : 0;
  // The code was judged, wrong, with one attempt left: the pairing stopped for the attempts.
  out.noAttemptsLeft = r == PairSubmitResult::failed && before && before->attemptsLeft <= 1;
  co_return out;
}

// Unlike routeShort, this names a hotspot apart from Wi-Fi.
QString pairRouteName(TransportKind kind) {
  switch (kind) {
    case TransportKind::wifiLan: return QStringLiteral("Wi-Fi");
    case TransportKind::wifiDirect: return QStringLiteral("Wi-Fi Direct");
    case TransportKind::hotspot: return S::t(QStringLiteral("điểm phát Wi-Fi"), QStringLiteral("Wi-Fi hotspot"));
    case TransportKind::usb: return QStringLiteral("USB");
  }
  return QStringLiteral("Wi-Fi");
}

}  // namespace app
