/*
 * Builds two modal dialogs, a stream-switch question with a countdown and a notice about an
 * outdated device, and the coroutines that show them. For the question, the buttons and the
 * dismiss signal all end in close(), which pops the modal route once and then runs the answer if
 * there is one. A changed prompt may arrive while the question is open; if it is for the same
 * request, the texts, the countdown and the card's position are refreshed from it. The countdown
 * is display only: tick() closes nothing when it reaches zero.
 */
#include "app/ui/shell/dialogs/stream_switch_dialog.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/l10n/bidi.h"
#include "app/ui/connection/model/conn_model.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/dialog_card.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/dialogs/dialog_marks.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr int kMargin = 16;      // least space between the card and the window's edges
constexpr int kNameWidth = 200;  // the widest a device name is drawn inside a sentence
constexpr int kNoticeNameWidth = 300;

const QString kOpenQuote = QStringLiteral("\u201C");
const QString kCloseQuote = QStringLiteral("\u201D");

// Plain text format stops Qt from detecting rich text, so characters that look like markup are
// shown as they are. A style without a valid colour falls back to the body text colour.
QLabel* plainLabel(const QString& text, const QelTextStyle& style, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  l->setFont(style.font());
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, style.color.isValid() ? style.color : QelColors::textBody());
  l->setPalette(pal);
  l->setText(text);
  return l;
}

// A device's name made fit for a sentence: cleaned, cut, and no wider than width in font.
QString nameIn(const QString& name, const QString& id, const QFont& font, int width) {
  // The cut is measured in pixels with the given font, so callers must pass the font the sentence
  // is drawn in or the limit will not match what is seen.
  return QFontMetrics(font).elidedText(ConnModel::displayName(name, id), Qt::ElideRight, width);
}

// The card: surface fill, glass border, corner radius 18.
class SwitchCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QelColors::glassBorder(), 1));
    p.setBrush(QelColors::bgSurface());
    // Moving each edge in by half a pixel keeps the whole 1 px border inside the widget; on the
    // bare rect, half of it would be clipped.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
  }
};

// The 44 px ring round the function's icon.
class IconRing : public QWidget {
 public:
  IconRing(const QString& glyph, QWidget* parent) : QWidget(parent) {
    setFixedSize(44, 44);
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    icon_ = new QelGlyphBox(glyph, 22, [] { return QelColors::accent(); }, this);
    lay->addWidget(icon_, 0, Qt::AlignCenter);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QelColors::glassBorderStrong(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }

 private:
  QelGlyphBox* icon_;
};

}  // namespace

// The icon feeds the ring and the name goes into the middle of sentences, so a new function needs
// a case with both. Camera and mic use the same word in both languages and skip the translation.
StreamFunctionStyle streamFunctionStyle(StreamFunction function) {
  switch (function) {
    case StreamFunction::screen:
      return {QStringLiteral("monitor"), app::tr(QStringLiteral("màn hình"), QStringLiteral("screen"))};
    case StreamFunction::camera: return {QStringLiteral("video"), QStringLiteral("camera")};
    case StreamFunction::audio: return {QStringLiteral("vol"), app::tr(QStringLiteral("loa"), QStringLiteral("speaker"))};
    case StreamFunction::mic: return {QStringLiteral("mic"), QStringLiteral("mic")};
  }
  // Reached only by a value that matches none of the cases above; the caller then gets an empty
  // icon name and an empty word.
  return {};
}

// The holder, the names and the deadline are not compared: a prompt that differs only in those
// counts as an update of the same request, not as a new one.
bool sameSwitchRequest(const StreamSwitchPrompt& a, const StreamSwitchPrompt& b) {
  return a.requesterId == b.requesterId && a.function == b.function;
}

std::function<void(bool, bool)> streamSwitchAnswer(QPointer<DashboardController> controller,
                                                   StreamSwitchPrompt shown) {
  return [controller, shown = std::move(shown)](bool allow, bool dontAsk) {
    // The QPointer turns null when the controller is destroyed, so an answer given after that is
    // dropped.
    if (!controller || controller->isDisposed()) return;
    // The pending prompt is read when the answer is given, not when the dialog opened, because it
    // may have ended or been replaced in between.
    const auto now = controller->streamSwitchPrompt();
    if (!now || !sameSwitchRequest(*now, shown)) return;
    controller->answerStreamSwitch(allow, dontAsk);
  };
}

// ---- stream switch ----

int StreamSwitchDialog::secondsUntil(const QDateTime& deadline, qint64 nowWallMs) {
  if (!deadline.isValid()) return 0;
  const qint64 ms = deadline.toMSecsSinceEpoch() - nowWallMs;
  if (ms <= 0) return 0;
  // Adding 999 before the integer division rounds up: 1 ms left gives 1000 / 1000 = 1, 1000 ms
  // gives 1999 / 1000 = 1, and 1001 ms gives 2000 / 1000 = 2. The display therefore reaches 0 only
  // at the deadline itself.
  return static_cast<int>((ms + 999) / 1000);
}

StreamSwitchDialog::StreamSwitchDialog(QPointer<DismissSignal> dismiss, Answer answer, StreamSwitchPrompt prompt,
                                       Clock& clock, QWidget* parent)
    : QWidget(parent), dismiss_(std::move(dismiss)), answer_(std::move(answer)), prompt_(std::move(prompt)),
      clock_(clock) {
  setObjectName(QStringLiteral("stream-switch-dialog"));
  // The card is a plain child and the dialog has no layout of its own; place() sets the card's
  // geometry by hand.
  card_ = new SwitchCard(this);
  card_->setObjectName(QStringLiteral("stream-switch-card"));
  auto* col = new QVBoxLayout(card_);
  col->setContentsMargins(24, 24, 24, 20);
  col->setSpacing(0);

  ring_ = new IconRing(streamFunctionStyle(prompt_.function).icon, card_);
  col->addWidget(ring_, 0, Qt::AlignHCenter);
  col->addSpacing(12);
  auto* title = new QelElidedText(app::tr(QStringLiteral("Chuyển luồng stream?"), QStringLiteral("Switch stream?")),
                                  QelType::body(15, 700).font(), QelColors::textTitle(), 2, card_);
  title->setAlignment(Qt::AlignHCenter);
  col->addWidget(title);
  col->addSpacing(8);
  // Created empty, like the line below it, because showTexts() needs the label's own font to cut
  // the device name.
  ask_ = new QelElidedText(QString(), QelType::body(12.5).font(), QelColors::textBody(), 3, card_);
  ask_->setObjectName(QStringLiteral("stream-switch-ask"));
  ask_->setAlignment(Qt::AlignHCenter);
  col->addWidget(ask_);
  col->addSpacing(4);
  stop_ = new QelElidedText(QString(), QelType::body(11.5).font(), QelColors::textMuted(), 3, card_);
  stop_->setObjectName(QStringLiteral("stream-switch-stop"));
  stop_->setAlignment(Qt::AlignHCenter);
  col->addWidget(stop_);
  col->addSpacing(14);

  dontAskRow_ = new QelTickRow(
      app::tr(QStringLiteral("Không hiện lại thông báo này"), QStringLiteral("Don't show this again")),
      QelType::body(11.5).font(), QelColors::textBody(), [this] {
        // The tap only flips the remembered choice and its mark. close() hands the choice on with
        // either answer, so it counts for Cancel as well as for Switch.
        dontAsk_ = !dontAsk_;
        dontAskRow_->setTicked(dontAsk_);
      },
      card_);
  dontAskRow_->box()->setObjectName(QStringLiteral("stream-switch-dont-ask"));
  col->addWidget(dontAskRow_, 0, Qt::AlignHCenter);
  col->addSpacing(10);

  // The countdown is three labels so that the number can have its own font; aligning them on the
  // baseline makes them read as one line.
  auto* countRow = new QWidget(card_);
  auto* cr = new QHBoxLayout(countRow);
  cr->setContentsMargins(0, 0, 0, 0);
  cr->setSpacing(0);
  countWords_ = plainLabel(app::tr(QStringLiteral("Tự huỷ sau "), QStringLiteral("Auto-cancels in ")),
                           QelType::mono(11, QelColors::textMuted()), countRow);
  countNumber_ = plainLabel(QStringLiteral("0"), QelType::display(14, QelColors::textTitle()), countRow);
  countNumber_->setObjectName(QStringLiteral("stream-switch-seconds"));
  countUnit_ = plainLabel(QStringLiteral("s"), QelType::mono(11, QelColors::textMuted()), countRow);
  cr->addStretch();
  cr->addWidget(countWords_, 0, Qt::AlignBaseline);
  cr->addWidget(countNumber_, 0, Qt::AlignBaseline);
  cr->addWidget(countUnit_, 0, Qt::AlignBaseline);
  cr->addStretch();
  col->addWidget(countRow);
  col->addSpacing(18);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  cancel_ = new QelButton(app::tr(QStringLiteral("Huỷ"), QStringLiteral("Cancel")), [this] { close(false); },
                          QelButtonKind::secondary, std::nullopt, true, card_);
  cancel_->setObjectName(QStringLiteral("stream-switch-cancel"));
  switch_ = new QelButton(app::tr(QStringLiteral("Chuyển"), QStringLiteral("Switch")), [this] { close(true); },
                          QelButtonKind::primary, std::nullopt, true, card_);
  switch_->setObjectName(QStringLiteral("stream-switch-allow"));
  buttons->addWidget(cancel_, 1);
  buttons->addWidget(switch_, 1);
  col->addLayout(buttons);

  // Needs ask_ and stop_ to exist already, since it measures the names with their fonts.
  showTexts();
  if (dismiss_) {
    // Only later changes are heard here. A signal that is already true is caught by
    // showStreamSwitchDialog() before the dialog is built.
    connect(dismiss_, &DismissSignal::changed, this, [this](bool on) {
      if (on) close(std::nullopt);
    });
    connect(dismiss_, &DismissSignal::promptUpdated, this, &StreamSwitchDialog::onPromptUpdated);
  }
  // Replaces the placeholder 0 at once; otherwise it would stand there until the first timer call
  // a second later.
  tick();
  // The callback captures this, so the dialog owns the handle, and close() drops it.
  tickTimer_ = clock_.schedule(kTickMs, true, [this] { tick(); });
}

StreamSwitchDialog::~StreamSwitchDialog() = default;

QString StreamSwitchDialog::countdownText() const {
  return countWords_->text() + countNumber_->text() + countUnit_->text();
}

// Rebuilds both sentences from prompt_, so it must run again whenever the prompt changes. Each
// name is cut in the font of its own line and isolated inside the quotes, so that a right-to-left
// name does not disturb the order of the words around it.
void StreamSwitchDialog::showTexts() {
  const QString fn = streamFunctionStyle(prompt_.function).name;
  const QString requester =
      kOpenQuote + app::isolated(nameIn(prompt_.requesterName, prompt_.requesterId, ask_->textFont(), kNameWidth)) + kCloseQuote;
  const QString holder =
      kOpenQuote + app::isolated(nameIn(prompt_.holderName, prompt_.holderId, stop_->textFont(), kNameWidth)) + kCloseQuote;
  ask_->setText(app::tr(requester + QStringLiteral(" muốn dùng ") + fn + QStringLiteral("."),
                        requester + QStringLiteral(" wants to use the ") + fn + QStringLiteral(".")));
  stop_->setText(app::tr(QStringLiteral("Đồng ý sẽ ngắt ") + fn + QStringLiteral(" đang stream trên ") + holder +
                             QStringLiteral("."),
                         QStringLiteral("Accepting stops the ") + fn + QStringLiteral(" streaming on ") + holder +
                             QStringLiteral(".")));
}

// Works out the time left from the deadline instead of subtracting one per call, so a late tick or
// a deadline changed by an update still gives the right number.
void StreamSwitchDialog::tick() {
  if (closed_) return;
  secondsLeft_ = secondsUntil(prompt_.deadline, clock_.wallMs());
  countNumber_->setText(QString::number(secondsLeft_));
}

void StreamSwitchDialog::onPromptUpdated(const StreamSwitchPrompt& prompt) {
  if (closed_ || !sameSwitchRequest(prompt, prompt_)) return;
  prompt_ = prompt;
  showTexts();
  tick();
  // Other names can wrap to a different number of lines, so the card's height is worked out again.
  place();
}

// The single way out: true for Switch, false for Cancel, empty for a dismissal without an answer.
// The first call that gets through sets closed_, and later ones return at once, so two quick taps
// give one answer.
void StreamSwitchDialog::close(std::optional<bool> answer) {
  if (closed_) return;
  QelModalRoute* route = QelModalRoute::of(this);
  // closed_ is still false here, so a call that comes before the dialog is mounted has no effect
  // and leaves it able to close later.
  if (!route || route->popped()) return;  // not mounted
  // Set before pop(), so that a call arriving while the route closes finds the dialog already
  // closed.
  closed_ = true;
  tickTimer_.reset();
  // The route deletes this dialog later; what the answer needs is copied before it closes.
  const Answer then = answer_;
  const bool dontAsk = dontAsk_;
  route->pop();
  // The first test asks whether an answer is present, not whether it is true: Cancel's false still
  // runs the callback, and only the empty value skips it.
  if (answer && then) then(*answer, dontAsk);
}

void StreamSwitchDialog::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

bool StreamSwitchDialog::event(QEvent* e) {
  // With no layout in the dialog, this event is the sign that the card's content wants another
  // size, and the card has to be refitted by hand.
  if (e->type() == QEvent::LayoutRequest) place();
  return QWidget::event(e);
}

// Centred, 388 wide when there is room, as high as the content at that width.
void StreamSwitchDialog::place() {
  // A window 400 wide leaves 400 - 32 = 368 for the card, and from 420 on it gets the full 388.
  // Below 32 the difference is negative and is held at 0.
  const int w = std::max(0, std::min(kCardWidth, width() - 2 * kMargin));
  QLayout* lay = card_->layout();
  // The sentences wrap, so the height depends on the width and has to be asked for at w; the plain
  // size hint is used only when the layout has no such dependence.
  const int h = lay->hasHeightForWidth() ? lay->totalHeightForWidth(w) : lay->totalSizeHint().height();
  // The top never goes above the margin: for a window 300 high and content 400 high, centring
  // gives -50 and 16 is used, so the icon and title stay in view and the bottom overflows.
  card_->setGeometry((width() - w) / 2, std::max(kMargin, (height() - h) / 2), w, h);
}

// An accepted press stops here, while an ignored one travels on to the parent widget.
void StreamSwitchDialog::mousePressEvent(QMouseEvent* e) {
  if (card_->geometry().contains(e->position().toPoint())) {
    e->accept();
    return;
  }
  e->ignore();
}

// The parameters are taken by value so that they live in the coroutine frame during the wait. Both
// early returns complete the task without calling answer.
QCoro::Task<void> showStreamSwitchDialog(QPointer<QWidget> context, QPointer<DismissSignal> dismiss,
                                         std::function<void(bool allow, bool dontAsk)> answer,
                                         StreamSwitchPrompt prompt, Clock* clock) {
  if (!context) co_return;
  if (dismiss && dismiss->value()) co_return;  // ended before it could show
  // The dialog keeps the clock by reference, so a clock passed in must outlive the dialog.
  auto* dialog = new StreamSwitchDialog(std::move(dismiss), std::move(answer), std::move(prompt),
                                        clock ? *clock : QelMotion::clock());
  auto shown = QelModalRoute::showAndWait(context->window(), dialog, false);
  co_await std::move(shown);
}

// ---- outdated device ----

QString OutdatedDeviceDialog::shownName(const QString& deviceName) {
  // No device id is known here, so an empty one is passed along with the name.
  return nameIn(deviceName, QString(), QelType::body(13).font(), kNoticeNameWidth);
}

// Expects a name already shortened by shownName() and does no cutting itself.
QString OutdatedDeviceDialog::message(const QString& shownName) {
  const QString quoted = kOpenQuote + app::isolated(shownName) + kCloseQuote;
  return app::tr(quoted + QStringLiteral(" đang chạy bản QEL cũ, không nối được với bản trên máy tính này. Cập nhật "
                                         "QEL trên máy tính bảng đó (Google Play) rồi nối lại."),
                 quoted + QStringLiteral(" runs an older QEL that cannot connect to this PC. Update QEL on that "
                                         "tablet (Google Play), then connect again."));
}

OutdatedDeviceDialog::OutdatedDeviceDialog(const QString& deviceName, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("outdated-device-dialog"));
  // The button must exist before the card, which receives it in its list of buttons.
  ok_ = new QelButton(app::tr(QStringLiteral("Đã hiểu"), QStringLiteral("OK")),
                      [this] {
                        // The route is looked up at the tap because the dialog is not yet in one
                        // while it is being constructed.
                        if (auto* route = QelModalRoute::of(this)) route->pop();
                      },
                      QelButtonKind::primary);
  ok_->setObjectName(QStringLiteral("outdated-ok"));
  card_ = new QelDialogCard(app::tr(QStringLiteral("Cần cập nhật QEL"), QStringLiteral("QEL update needed")),
                            message(shownName(deviceName)), nullptr, StockIcon{0xF02A0}, {ok_}, 420);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(card_);
}

void OutdatedDeviceDialog::mousePressEvent(QMouseEvent* e) {
  QWidget* card = card_->card();
  // card_ fills the whole dialog, so its own rectangle would match every press. The test uses the
  // inner card instead, with its corner mapped into the dialog's coordinates.
  if (card && QRect(card->mapTo(this, QPoint(0, 0)), card->size()).contains(e->position().toPoint())) {
    e->accept();
    return;
  }
  e->ignore();
}

QCoro::Task<void> showOutdatedDeviceDialog(QPointer<QWidget> context, QString deviceName) {
  if (!context) co_return;
  auto* dialog = new OutdatedDeviceDialog(deviceName);
  // The last argument is true here and false for the question above: a click on the barrier may
  // close this notice, which has no answer to lose.
  auto shown = QelModalRoute::showAndWait(context->window(), dialog, true);
  co_await std::move(shown);
}

}  // namespace app::ui
