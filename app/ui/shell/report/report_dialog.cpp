/*
 * Shows the problem report form and carries a report from the typed text to the code the server
 * returns. ReportDialog builds its edit, failed and done views up front; send() moves phase_ from
 * collecting through uploading to done or failed, and redraw() puts the state into the widgets and
 * hands the matching view to the size box, which glides to the new height. The built bundle is
 * kept between attempts, so a retry and saveZip() use the same data. Code that resumes after a
 * wait checks a QPointer before it touches the dialog, which may be gone by then.
 */
#include "app/ui/shell/report/report_dialog.h"

#include <QClipboard>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/common/async.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/services/desktop/shell/file_save_shell.h"
#include "app/services/web/service_settings.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/dialog_card.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {

// Device names and the server's code are outside text: one plain line of bounded length.
constexpr qsizetype kNameMaxChars = 64;
constexpr qsizetype kCodeMaxChars = 64;
constexpr qsizetype kPathMaxChars = 300;

Clock* uploadClock = nullptr;

QString rtr(const char* vi, const char* en) { return app::tr(QString::fromUtf8(vi), QString::fromUtf8(en)); }

QLabel* textLabel(const QString& text, const QelTextStyle& style, const QColor& colour, bool centred = false) {
  QLabel* label = plainTextLabel(text, style.font(), colour);
  if (centred) label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}


QWidget* centred(QWidget* w) {
  auto* box = new QWidget;
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  row->addWidget(w);
  row->addStretch(1);
  return box;
}

QString joinNames(const QStringList& names) {
  QStringList out;
  // Each name is cut by itself, so one very long name cannot push the others out of the line.
  for (const QString& n : names) out << app::logSafe(n, kNameMaxChars);
  return out.join(QStringLiteral(", "));
}

}  // namespace

// ---- size box ----

struct QelSizeBox::Motion {
  qint64 ms;
  // The share of the glide that is done: 0 at the height in from, 1 at the child's natural height.
  QelTween t{1};
  int from = 0;
  // -1 until a height has been taken, which tells glide() that there is nothing to glide from yet.
  int target = -1;
};

QelSizeBox::QelSizeBox(qint64 ms, QWidget* parent) : QWidget(parent), motion_(std::make_unique<Motion>()) {
  motion_->ms = ms;
  // Each step of the tween makes the parent layout ask for heightForWidth() again, which is what
  // moves the edge of the box.
  motion_->t.onChange([this] {
    updateGeometry();
    place();
  });
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Without this flag the parent layout would go by sizeHint() and not ask for the height at the
  // width it gives.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QelSizeBox::~QelSizeBox() {
  // The callback captures this, so it is taken off first; nothing that stop() sets off can then
  // reach a box that is being destroyed.
  motion_->t.onChange({});
  motion_->t.stop();
}

// Swaps the view on show. The old child is hidden but stays a child of the box, so it can be put
// back later.
void QelSizeBox::setChild(QWidget* child) {
  if (child == child_) return;
  if (child_) {
    child_->removeEventFilter(this);
    child_->hide();
  }
  child_ = child;
  if (child_) {
    child_->setParent(this);
    child_->installEventFilter(this);
    // setParent() hides a widget whose parent changes, so show() has to come after it.
    child_->show();
  }
  glide();
}

// The height the child wants at this width. Wrapped text grows taller as the width shrinks, so the
// size hint serves only a child whose height does not depend on the width.
int QelSizeBox::naturalHeight(int width) const {
  if (!child_) return 0;
  if (child_->hasHeightForWidth()) return child_->heightForWidth(width);
  if (QLayout* l = child_->layout(); l && l->hasHeightForWidth()) return l->totalHeightForWidth(width);
  return child_->sizeHint().height();
}

int QelSizeBox::targetHeight() const { return naturalHeight(width()); }

bool QelSizeBox::animating() const { return motion_->t.running(); }

// Blends from the start height to the natural height while the tween runs: from 200 to 300 at a
// value of 0.25 gives 225. The natural height is worked out anew on each call, so a change of
// width during a glide is taken in.
int QelSizeBox::heightForWidth(int width) const {
  const int target = naturalHeight(width);
  if (!motion_->t.running()) return target;
  return int(std::lround(motion_->from + (target - motion_->from) * motion_->t.value()));
}

QSize QelSizeBox::sizeHint() const {
  const int w = child_ ? child_->sizeHint().width() : 0;
  // A box that has no width yet answers for the width its child would like.
  return {w, heightForWidth(width() > 0 ? width() : w)};
}

QSize QelSizeBox::minimumSizeHint() const { return {0, 0}; }

// Starts a move to the child's present natural height. Called on a swap of the child and after a
// layout request from it; when the target is the same, a running glide is left alone.
void QelSizeBox::glide() {
  const int target = targetHeight();
  if (target == motion_->target) {
    // The target may have been taken on a resize while the layout kept the old height.
    if (!motion_->t.running() && height() != target) updateGeometry();
    place();
    return;
  }
  const bool first = motion_->target < 0;
  motion_->target = target;
  // The height now, not the old target, so a glide that is cut short by a new one goes on from
  // where it stands without a jump.
  motion_->from = height();
  if (first) {
    // The first height is taken at once; only later changes glide.
    motion_->t.set(1);
  } else {
    // Back to 0 before the animation, so that heightForWidth() starts from the old height. With
    // reduced motion the duration is 0.
    motion_->t.set(0);
    motion_->t.animateTo(1, QelMotion::reduced() ? 0 : motion_->ms, QelCurves::standard);
  }
  updateGeometry();
  place();
}

bool QelSizeBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == child_ && event->type() == QEvent::LayoutRequest) {
    // The posted call may run after the box is destroyed, hence the guarded pointer in place of
    // this.
    QPointer<QelSizeBox> self(this);
    // After the child's own layout has settled.
    app::postToLoop(this, [self] {
      if (self) self->glide();
    });
  }
  return QWidget::eventFilter(watched, event);
}

void QelSizeBox::resizeEvent(QResizeEvent* e) {
  // A new width rewraps the text and so changes the natural height. It is taken as the target here
  // without a glide, so the box follows a resize directly, and a later glide() to the same height
  // finds nothing to start.
  if (e->oldSize().width() != e->size().width()) motion_->target = targetHeight();
  place();
}

void QelSizeBox::place() {
  if (!child_) return;
  // Anchored at the top centre: the child keeps its natural height and is cut by the box.
  child_->setGeometry(0, 0, width(), std::max(naturalHeight(width()), 0));
}

// ---- dialog ----

QString ReportDialog::failureText(ReportFailure failure) {
  switch (failure) {
    case ReportFailure::offline:
      return rtr("Không kết nối được máy chủ. Kiểm tra internet rồi thử lại.",
                 "Could not reach the server. Check your internet and try again.");
    case ReportFailure::rateLimited:
      return rtr("Bạn vừa gửi nhiều báo cáo. Đợi một phút rồi thử lại.",
                 "Too many reports just now. Wait a minute and try again.");
    case ReportFailure::tooLarge:
      return rtr("Báo cáo quá lớn để gửi. Hãy lưu file và gửi qua email.",
                 "The report is too large to send. Save the file and email it instead.");
    case ReportFailure::rejected:
    case ReportFailure::server:
      // Both share the general text after the switch, which sends the user to the zip file and
      // email.
      break;
  }
  return rtr("Máy chủ không nhận báo cáo. Hãy lưu file và gửi qua email.",
             "The server did not accept the report. Save the file and email it instead.");
}

// Only the pointer is kept, and it goes into the options of each later upload, so the clock has to
// outlive those uploads. Null leaves the options with a null clock.
void ReportDialog::useUploadClock(Clock* clock) { uploadClock = clock; }

ReportDialog::ReportDialog(DashboardController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("report-dialog"));
  // Read once, before buildEdit(), which adds the row with the log switch only if there are names.
  // Devices that connect later do not show up in this dialog.
  peers_ = controller_.reportPeerNames();
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  box_ = new QelSizeBox(kResizeMs);
  box_->setObjectName(QStringLiteral("report-size-box"));
  fill->addWidget(box_);
  edit_ = buildEdit();
  failed_ = buildFailed();
  done_ = buildDone();
  for (QWidget* v : {edit_, failed_, done_}) {
    // The box owns all three views from the start and shows one at a time, so their widgets and
    // the typed text last through a failed attempt.
    v->setParent(box_);
    v->hide();
  }
  // Has to come after all three builders, since it looks up widgets in each view.
  redraw();
}

ReportDialog::~ReportDialog() = default;

bool ReportDialog::canSend() const {
  // Spaces and line breaks at the ends do not count towards the minimum length.
  return description_->toPlainText().trimmed().size() >= kMinDescriptionChars && !busy();
}

// A popped route may still exist for a while, so both are asked: that there is a route and that it
// has not been popped. send() uses this to drop results for a dialog the user has closed.
bool ReportDialog::shown() const {
  QelModalRoute* route = QelModalRoute::of(this);
  return route && !route->popped();
}

void ReportDialog::close() {
  if (closing_ || !shown()) return;
  // Set before the post, so a second tap cannot queue a second pop.
  closing_ = true;
  QPointer<ReportDialog> self(this);
  // Popping waits for the event loop, so the tap handler of the button that called this has
  // returned before the route goes.
  app::postToLoop(this, [self] {
    if (!self) return;
    if (QelModalRoute* route = QelModalRoute::of(self)) route->pop();
  });
}

// Builds the form once. Widgets that change later carry an object name, by which redraw() finds
// them; Cancel and Send get no handler here because redraw() sets theirs from the state.
QWidget* ReportDialog::buildEdit() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("report-edit"));
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  col->addWidget(textLabel(rtr("Mô tả lỗi: bạn đang làm gì, điều gì xảy ra, lần cuối chạy tốt là khi nào.",
                               "What were you doing, what went wrong, and when did it last work?"),
                           QelType::body(12), QelColors::textBody()));

  description_ = new QPlainTextEdit;
  description_->setObjectName(QStringLiteral("report-desc"));
  description_->setPlaceholderText(rtr("Ví dụ: nối USB thì màn hình tablet đen sau 2 phút…",
                                       "e.g. over USB the tablet screen goes black after 2 minutes…"));
  description_->setFont(QelType::body(13).font());
  // Tab moves on to the next field instead of typing a tab character.
  description_->setTabChangesFocus(true);
  description_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // The limit comes first, so the height is measured on the text that stays. Cutting the text
  // emits textChanged again; that inner run finds the length within the limit and cuts nothing, so
  // it ends there.
  connect(description_, &QPlainTextEdit::textChanged, this, [this] {
    limitDescription();
    fitDescription();
    redraw();
  });
  col->addWidget(description_);
  fitDescription();

  contact_ = new QLineEdit;
  contact_->setObjectName(QStringLiteral("report-contact"));
  contact_->setPlaceholderText(rtr("Email liên hệ (không bắt buộc)", "Contact email (optional)"));
  contact_->setMaxLength(kContactMaxChars);
  contact_->setFont(QelType::body(13).font());
  col->addWidget(contact_);

  if (!peers_.isEmpty()) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("report-peers"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* names = new QelElidedText(rtr("Kèm log của ", "Include logs from ") + joinNames(peers_),
                                    QelType::body(12.5).font(), QelColors::textTitle(), 2);
    // The width hint is ignored, so long names are elided instead of making the dialog wider.
    names->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(names, 1);
    auto* toggle = new QelSwitch(includePeers_, [this](bool on) {
      // send() reads includePeers_ when it begins to collect, so a change during the run would not
      // fit the bundle being built.
      if (busy()) return;
      includePeers_ = on;
      redraw();
    });
    toggle->setObjectName(QStringLiteral("report-peers-switch"));
    line->addWidget(toggle, 0, Qt::AlignVCenter);
    col->addWidget(row);
  }

  auto* what = new QWidget;
  auto* whatRow = new QHBoxLayout(what);
  whatRow->setContentsMargins(0, 2, 0, 2);
  whatRow->setSpacing(6);
  whatRow->addWidget(new QelGlyphBox(QStringLiteral("info"), 13, [] { return QelColors::textMuted(); }));
  auto* whatText = textLabel(rtr("Báo cáo gồm những gì?", "What is included?"), QelType::body(11.5),
                             QelColors::textMuted());
  whatText->setWordWrap(false);
  whatRow->addWidget(whatText);
  whatRow->addStretch(1);
  auto* whatTap = new PressRippleArea(what);
  whatTap->setObjectName(QStringLiteral("report-details-toggle"));
  // Reached by Tab but not by a click, so opening the details with the mouse leaves the caret in
  // the description.
  whatTap->setFocusPolicy(Qt::TabFocus);
  whatTap->setCursor(Qt::PointingHandCursor);
  whatTap->setOnTap([this] {
    showDetails_ = !showDetails_;
    redraw();
  });
  col->addWidget(whatTap);

  auto* details = textLabel(
      rtr("Nhật ký của app (phần mới nhất), phiên bản app, Windows, CPU / GPU / driver, trạng thái driver QEL và cài "
          "đặt stream. Không có hình màn hình, camera, âm thanh, mật khẩu hay khoá ghép máy. Nhật ký có ghi tên thiết "
          "bị và địa chỉ mạng nội bộ. Báo cáo lưu 90 ngày rồi tự xoá.",
          "The app logs (most recent part), app version, Windows, CPU / GPU / driver, QEL driver status and stream "
          "settings. No screen, camera or audio content, passwords or pairing keys. The logs include device names and "
          "local network addresses. Reports are kept for 90 days, then deleted."),
      QelType::body(11.5, 400, std::nullopt, 1.5), QelColors::textBody());
  details->setObjectName(QStringLiteral("report-details"));
  col->addWidget(details);

  auto* progress = new QWidget;
  progress->setObjectName(QStringLiteral("report-progress"));
  auto* progressRow = new QHBoxLayout(progress);
  progressRow->setContentsMargins(0, 0, 0, 0);
  progressRow->setSpacing(8);
  auto* spinner = new app::QelSpinner(QelColors::textMuted(), false);
  spinner->setFixedSize(13, 13);
  progressRow->addWidget(spinner);
  auto* progressText = textLabel(QString(), QelType::body(11.5), QelColors::textMuted());
  progressText->setObjectName(QStringLiteral("report-progress-text"));
  progressText->setWordWrap(false);
  progressRow->addWidget(progressText, 1);
  col->addWidget(progress);

  auto* cancel = new QelButton(rtr("Huỷ", "Cancel"), {}, QelButtonKind::secondary, std::nullopt, true);
  cancel->setObjectName(QStringLiteral("report-cancel"));
  auto* sendButton = new QelButton(rtr("Gửi", "Send"), {}, QelButtonKind::primary, std::nullopt, true);
  sendButton->setObjectName(QStringLiteral("report-send"));
  col->addSpacing(4);
  col->addWidget(new QelDialogActions({cancel, sendButton}));
  return view;
}

// Builds the view for a failed attempt with empty labels. redraw() fills them in and gives Save
// and Try again their handlers; Close needs no state and has its own from the start.
QWidget* ReportDialog::buildFailed() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("report-failed"));
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 4, 0, 0);
  col->setSpacing(10);
  col->addWidget(centred(new QelGlyphBox(QStringLiteral("err"), 28, [] { return QelColors::textTitle(); })));
  auto* text = textLabel(QString(), QelType::body(12.5, 400, std::nullopt, 1.5), QelColors::textTitle(), true);
  text->setObjectName(QStringLiteral("report-failure"));
  col->addWidget(text);
  auto* saved = textLabel(QString(), QelType::body(11.5), QelColors::textMuted(), true);
  saved->setObjectName(QStringLiteral("report-saved"));
  col->addWidget(saved);
  auto* saveError = textLabel(QString(), QelType::body(11.5), QelColors::redText(), true);
  saveError->setObjectName(QStringLiteral("report-save-error"));
  col->addWidget(saveError);
  auto* save = new QelButton(rtr("Lưu file zip", "Save zip file"), {}, QelButtonKind::secondary, std::nullopt, true);
  save->setObjectName(QStringLiteral("report-save"));
  auto* retry = new QelButton(rtr("Thử lại", "Try again"), {}, QelButtonKind::primary, std::nullopt, true);
  retry->setObjectName(QStringLiteral("report-retry"));
  col->addSpacing(4);
  col->addWidget(new QelDialogActions({save, retry}));
  auto* closeButton = new QelButton(rtr("Đóng", "Close"), [this] { close(); }, QelButtonKind::secondary,
                                    std::nullopt, true);
  closeButton->setObjectName(QStringLiteral("report-failed-close"));
  col->addWidget(closeButton);
  return view;
}

QWidget* ReportDialog::buildDone() {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("report-done"));
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 4, 0, 0);
  col->setSpacing(10);
  col->addWidget(centred(new QelGlyphBox(QStringLiteral("check-circle"), 30,
                                   [] { return QelColors::light ? QColor(Qt::black) : QColor(Qt::white); })));
  col->addWidget(textLabel(rtr("Đã gửi báo cáo. Cảm ơn bạn!", "Report sent. Thank you!"), QelType::body(14, 700),
                           QelColors::textTitle(), true));
  auto* codeRow = new QWidget;
  auto* line = new QHBoxLayout(codeRow);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addStretch(1);
  auto* code = textLabel(QString(), QelType::display(22), QelColors::textTitle());
  code->setWordWrap(false);
  code->setObjectName(QStringLiteral("report-code"));
  // The code can also be selected and copied by hand, with the mouse or the keyboard.
  code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  line->addWidget(code);
  auto* copy = new HoverIconButton(StockIcon{0xE190}, 16, QelColors::textMuted(), [this] { copyCode(); },
                                   rtr("Chép mã", "Copy code"), 28);
  copy->setObjectName(QStringLiteral("report-copy"));
  line->addWidget(copy, 0, Qt::AlignVCenter);
  line->addStretch(1);
  col->addWidget(codeRow);
  auto* hint = textLabel(QString(), QelType::body(11.5), QelColors::textMuted(), true);
  hint->setObjectName(QStringLiteral("report-code-hint"));
  col->addWidget(hint);
  auto* missing = textLabel(QString(), QelType::body(12), QelColors::textBody(), true);
  missing->setObjectName(QStringLiteral("report-missing"));
  col->addWidget(missing);
  auto* closeButton = new QelButton(rtr("Đóng", "Close"), [this] { close(); }, QelButtonKind::primary, std::nullopt,
                                    true);
  closeButton->setObjectName(QStringLiteral("report-done-close"));
  col->addSpacing(4);
  col->addWidget(closeButton);
  return view;
}

// Cuts text beyond the limit, whether typed or pasted, at the end of the document.
void ReportDialog::limitDescription() {
  const QString text = description_->toPlainText();
  if (text.size() <= kDescriptionMaxChars) return;
  qsizetype keep = kDescriptionMaxChars;
  // The limit counts UTF-16 units, and an emoji takes two. If the last unit kept were the first
  // half of a pair, the cut would leave a broken character, so one unit less is kept.
  if (text.at(keep - 1).isHighSurrogate()) --keep;
  // Editing through a cursor keeps the undo history, which setPlainText() would clear. A line
  // break counts as one position both in the plain text and in the document, so the index fits
  // both.
  QTextCursor cut(description_->document());
  cut.setPosition(int(keep));
  cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cut.removeSelectedText();
}

void ReportDialog::fitDescription() {
  // Five lines high, growing to eight, then it scrolls.
  const int lineHeight = QFontMetrics(description_->font()).lineSpacing();
  // The layout of a QPlainTextEdit gives the document height in lines, not pixels, and counts
  // wrapped lines. So 2 lines give 5, 6 give 6, and 12 give 8.
  const int lines = std::clamp(int(std::ceil(description_->document()->size().height())), 5, 8);
  // What the field needs besides the text: frame and document margin at top and bottom, and the
  // content margins. Left out, the last line would be partly cut.
  const int frame = 2 * description_->frameWidth() + int(2 * description_->document()->documentMargin()) +
                    description_->contentsMargins().top() + description_->contentsMargins().bottom();
  description_->setFixedHeight(lines * lineHeight + frame);
}

// Brings all three views in line with the state fields; whoever changes such a field calls this
// afterwards. It can run at any time and as often as needed, since it sets each widget from the
// state and not from its last look. The object names used here have to match those given in the
// builders.
void ReportDialog::redraw() {
  // Noted before anything is disabled or hidden below, because Qt moves the focus away from such a
  // widget at once.
  QWidget* focus = window() ? window()->focusWidget() : nullptr;
  const bool focusInside = focus && isAncestorOf(focus);
  const bool isBusy = busy();

  // Edit view. The fields take the palette in force.
  for (QWidget* field : {static_cast<QWidget*>(description_), static_cast<QWidget*>(contact_)}) {
    QPalette pal = field->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
      pal.setColor(group, QPalette::Base, QelColors::blockBg());
      pal.setColor(group, QPalette::Text, QelColors::textTitle());
      pal.setColor(group, QPalette::PlaceholderText, QelColors::textMuted());
    }
    // The disabled colours are set too, as the fields are disabled during a send: the ground stays
    // the same and only the text fades.
    pal.setColor(QPalette::Disabled, QPalette::Base, QelColors::blockBg());
    pal.setColor(QPalette::Disabled, QPalette::Text, QelColors::textMuted());
    field->setPalette(pal);
  }
  description_->setEnabled(!isBusy && phase_ == Phase::edit);
  contact_->setEnabled(!isBusy && phase_ == Phase::edit);
  // There is no switch when no device was connected at the start.
  if (auto* toggle = edit_->findChild<QelSwitch*>(QStringLiteral("report-peers-switch"))) {
    toggle->setValue(includePeers_);
  }
  edit_->findChild<QLabel*>(QStringLiteral("report-details"))->setVisible(showDetails_);
  auto* progress = edit_->findChild<QWidget*>(QStringLiteral("report-progress"));
  progress->setVisible(isBusy);
  QString progressText;
  if (phase_ == Phase::collecting)
    progressText = includePeers_ && !peers_.isEmpty() ? rtr("Đang gom log PC và tablet…", "Collecting PC and tablet logs…")
                                                      : rtr("Đang gom log…", "Collecting logs…");
  else if (phase_ == Phase::uploading)
    progressText = rtr("Đang gửi… ", "Sending… ") + QString::number(std::lround(std::clamp(progress_, 0.0, 1.0) * 100)) +
                   QStringLiteral("%");
  edit_->findChild<QLabel*>(QStringLiteral("report-progress-text"))->setText(progressText);
  edit_->findChild<QelButton*>(QStringLiteral("report-cancel"))
      ->setOnTap(isBusy ? std::function<void()>() : [this] { close(); });
  edit_->findChild<QelButton*>(QStringLiteral("report-send"))
      ->setOnTap(canSend() ? [this] { app::spawn(send()); } : std::function<void()>());

  // Failed view.
  failed_->findChild<QLabel*>(QStringLiteral("report-failure"))
      ->setText(failure_ ? failureText(*failure_) : QString());
  auto* saved = failed_->findChild<QLabel*>(QStringLiteral("report-saved"));
  saved->setVisible(savedPath_.has_value());
  if (savedPath_) {
    saved->setText(rtr("Đã lưu: ", "Saved: ") + app::logSafe(*savedPath_, kPathMaxChars) +
                   rtr(" — gửi file này tới ", " — email this file to ") + supportEmail_ + QStringLiteral("."));
  }
  auto* saveError = failed_->findChild<QLabel*>(QStringLiteral("report-save-error"));
  saveError->setVisible(saveError_.has_value());
  if (saveError_)
    saveError->setText(rtr("Không lưu được file: ", "Could not save the file: ") + app::logSafe(*saveError_));
  failed_->findChild<QelButton*>(QStringLiteral("report-save"))
      ->setOnTap(bundle_ && !saving_ ? [this] { app::spawn(saveZip()); } : std::function<void()>());
  // send() itself tells the cases apart: with a bundle it uploads that again, without one it
  // collects anew.
  failed_->findChild<QelButton*>(QStringLiteral("report-retry"))->setOnTap([this] { app::spawn(send()); });

  // Done view.
  done_->findChild<QLabel*>(QStringLiteral("report-code"))->setText(code_ ? app::logSafe(*code_, kCodeMaxChars) : QString());
  done_->findChild<QLabel*>(QStringLiteral("report-code-hint"))
      ->setText(copied_ ? rtr("Đã chép mã.", "Code copied.")
                        : rtr("Ghi lại mã này nếu bạn liên hệ hỗ trợ.", "Mention this code if you contact support."));
  auto* missing = done_->findChild<QLabel*>(QStringLiteral("report-missing"));
  // The bundle names the devices whose logs could not be had; the report was sent without them.
  const bool anyMissing = bundle_ && !bundle_->missingPeers.isEmpty();
  missing->setVisible(anyMissing);
  if (anyMissing)
    missing->setText(rtr("Không lấy được log của ", "Could not get logs from ") + joinNames(bundle_->missingPeers) +
                     rtr(" (app cũ hoặc vừa rớt kết nối).", " (older app or connection dropped)."));

  // Collecting and uploading stay on the edit view, which then shows the progress row. For an
  // unchanged view setChild() does nothing, and a change in its height reaches the box through the
  // layout request.
  QWidget* view = phase_ == Phase::done ? done_ : phase_ == Phase::failed ? failed_ : edit_;
  box_->setChild(view);

  // A view that went away or a field that was disabled took the focus with it: the dialog keeps it.
  if (focusInside) {
    QWidget* now = window()->focusWidget();
    // The focus is taken back only if it was inside before and is now nowhere, outside the dialog
    // or on a hidden widget, so a field the user is typing in keeps it.
    if (!now || !isAncestorOf(now) || !now->isVisible()) {
      if (QelModalRoute* route = QelModalRoute::of(this)) modal_keyboard::take(route);
    }
  }
}

// Carries one attempt from collecting to done or failed. The dialog can be closed or destroyed
// during each wait, so after each one it checks that the dialog still exists before using members,
// and that it is shown before going on.
QCoro::Task<void> ReportDialog::send() {
  // A kept bundle is enough for a retry; otherwise the description has to be long enough.
  if (busy() || !(canSend() || bundle_)) co_return;
  phase_ = Phase::collecting;
  // Cleared before the redraw, so a retry starts without the last failure text and at 0%.
  failure_.reset();
  progress_ = 0;
  redraw();
  QPointer<ReportDialog> self(this);

  if (!bundle_) {
    const QString contact = contact_->text().trimmed();
    const QString description = description_->toPlainText().trimmed();
    // Logs of other devices are asked for only if the switch is on and there were devices when the
    // dialog opened.
    const bool gather = includePeers_ && !peers_.isEmpty();
    std::optional<BugReportBundle> built;
    try {
      // Named first: GCC 12 destroys temporaries of a co_await expression twice.
      auto building = controller_.buildBugReport(contact, description, gather);
      built = co_await std::move(building);
    } catch (...) {
    }
    if (!self) co_return;
    // An exception while building leaves built empty and ends up here. No bundle is kept, so Try
    // again collects from the start.
    if (!built) {
      if (!shown()) co_return;
      failure_ = ReportFailure::server;
      phase_ = Phase::failed;
      redraw();
      co_return;
    }
    // Kept for a retry, which sends the same bundle.
    bundle_ = std::move(built);
  }
  // A dialog closed while the logs were being collected uploads nothing.
  if (!shown()) co_return;
  phase_ = Phase::uploading;
  redraw();

  std::optional<QString> code;
  std::optional<ReportFailure> failure;
  try {
    // Holds the guarded pointer and not this, since progress may be reported after the dialog has
    // been closed or destroyed.
    std::function<void(double)> onProgress = [self](double fraction) {
      if (!self || !self->shown()) return;
      self->progress_ = fraction;
      self->redraw();
    };
    ReportUploadOptions options;
    auto reading = ServiceSettings::loadOffLoop();
    options.settings = co_await std::move(reading);
    // Checked again before supportEmail_ and bundle_ are used, as loading the settings was another
    // wait.
    if (!self || !shown()) co_return;
    // Named in the line shown after the bundle is saved.
    supportEmail_ = app::logSafe(options.settings.supportEmail, kNameMaxChars);
    options.clock = uploadClock;
    auto sending = uploadReport(bundle_->zip, bundle_->meta, std::move(onProgress), std::move(options));
    code = co_await std::move(sending);
  } catch (const ReportUploadException& e) {
    // The upload's own exception says what went wrong and so picks the text; anything else thrown
    // counts as a server failure.
    failure = e.failure;
  } catch (...) {
    failure = ReportFailure::server;
  }
  if (!self || !shown()) co_return;
  if (code) {
    // Only a returned code leads to the done view; without one the attempt counts as failed, by
    // default as a server failure.
    code_ = code;
    phase_ = Phase::done;
  } else {
    failure_ = failure.value_or(ReportFailure::server);
    phase_ = Phase::failed;
  }
  redraw();
}

// Asks for a place and writes the kept zip there. saving_ covers both the file dialog and the
// write, and each way out that still has a dialog clears it; otherwise Save would stay without a
// handler.
QCoro::Task<void> ReportDialog::saveZip() {
  if (!bundle_ || saving_) co_return;
  saving_ = true;
  redraw();
  QPointer<ReportDialog> self(this);
  // Held in the coroutine, so the write does not depend on the dialog living on. QByteArray shares
  // its data, so this does not copy the zip.
  const QByteArray zip = bundle_->zip;
  const QString name = QStringLiteral("QEL-report-") + diagStamp(QDateTime::currentDateTime()) + QStringLiteral(".zip");
  auto picking = FileSaveShell::current().pickSavePath(name, QStringLiteral("Zip (*.zip)"));
  const FileSavePick pick = co_await std::move(picking);
  if (!self) co_return;
  if (!pick.ok || !pick.path) {
    // A cancelled dialog changes nothing; one that could not be shown says so.
    saving_ = false;
    // A cancelled choice is ok without a path, so an earlier error or saved path stays on show.
    if (!pick.ok) saveError_ = pick.error;
    redraw();
    co_return;
  }
  auto writing = writeFileOffLoop(*pick.path, zip);
  const FileSaveResult written = co_await std::move(writing);
  if (!self) co_return;
  saving_ = false;
  if (written.ok) {
    savedPath_ = *pick.path;
    // A save that worked removes the error of an earlier try. A failed one leaves savedPath_
    // alone, as the file saved before is still named rightly.
    saveError_.reset();
  } else {
    saveError_ = written.error;
  }
  redraw();
}

void ReportDialog::copyCode() {
  if (!code_) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(*code_);
  // Stays set, so the hint keeps saying that the code was copied.
  copied_ = true;
  redraw();
}

// Opens the dialog over the window that holds the context widget and ends when its route does. The
// dialog keeps a reference to the controller, which therefore has to outlive it.
QCoro::Task<void> showQelReportDialog(QPointer<QWidget> context, DashboardController& controller) {
  if (!context) co_return;
  auto* frame = new ModalDialogFrame(QStringLiteral("bug"), rtr("Báo lỗi", "Report a problem"),
                                     new ReportDialog(controller), 420);
  auto shown = QelModalRoute::showAndWait(context->window(), frame, false);
  co_await std::move(shown);
}

}  // namespace app::ui
