/*
 * Shows the state of AppUpdater as a settings row, a title bar pill and a dialog, and turns
 * presses on them into updater calls. The views keep no update state of their own: each listens to
 * the updater's changed signal and derives its texts and buttons again from what the updater
 * reports. A press starts a task, and its outcome comes back through that same signal. An install
 * passes through a callback that counts the connected sessions and, when there are some, asks the
 * user first. Rebuilding deletes the very widgets that were pressed or focused, so actions are
 * copied before they run and focus is restored by object name.
 */
#include "app/ui/shell/update/update_views.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/common/async.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/l10n/bidi.h"
#include "app/services/update/app_updater.h"
#include "app/services/update/update_manifest.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/surfaces/dialog_card.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {

namespace {

// Release texts come from the server: one line each, without control or direction characters,
// and of bounded length and number.
constexpr qsizetype kLabelMaxChars = 120;
constexpr qsizetype kDateMaxChars = 64;
constexpr qsizetype kNoteMaxChars = 400;
// Counts the notes that are kept; lines that turn out blank do not use up the quota.
constexpr qsizetype kNotesMax = 40;

// Picks the language when it is called, so a text already on screen keeps its language until its
// view is rebuilt. The literals hold UTF-8 bytes, hence the explicit conversion.
QString upd(const char* vi, const char* en) { return app::tr(QString::fromUtf8(vi), QString::fromUtf8(en)); }

// A label without wrapping gets a fixed height so that a taller row cannot stretch it. A wrapping
// one keeps its own policy, because its height depends on the width it is given.
QLabel* plainLabel(const QString& text, const QelTextStyle& style, const QColor& colour, bool wrap = false) {
  QLabel* label = plainTextLabel(text, style.font(), colour, wrap);
  if (!wrap) label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return label;
}

// The Ignored width policy makes the layout disregard the text's own width: a long text is elided
// in the space left over instead of pushing the buttons out. In a row it therefore needs a stretch
// factor to get any room.
QelElidedText* oneLine(const QString& text, const QelTextStyle& style, const QColor& colour) {
  auto* t = new QelElidedText(text, style.font(), colour, 1);
  t->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  return t;
}

// The strongest contrast to the theme: black in the light theme, white in the dark one. Filled
// pills use it as their background and put inverseInk() on top, so the two must stay opposites.
QColor lightInk() { return QelColors::light ? QColor(Qt::black) : QColor(Qt::white); }
QColor inverseInk() { return QelColors::light ? QColor(Qt::white) : QColor(Qt::black); }


// The red dot before a pending offer.
class RedDot : public QWidget {
 public:
  RedDot() { setFixedSize(7, 7); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QelColors::accentRed());
    p.drawEllipse(QRectF(rect()));
  }
};

// The kind decides background, ink and side inset together: filled swaps ink and background, glass
// has a translucent fill, and text has no fill, muted ink and a narrower inset.
enum class PillKind { filled, glass, text };

// The row's compact buttons: fully rounded pills at size 12, or a bare text at size 12.
class RowPill : public QWidget {
 public:
  static constexpr int kHeight = 28;
  static constexpr int kIcon = 13;

  // key becomes the object name, by which FocusKeeper finds the successor of a pill after a
  // rebuild. Keep it the same for the same action and distinct within the row.
  RowPill(const QString& key, const QString& label, PillKind kind, std::function<void()> onTap,
          std::optional<QString> glyph = std::nullopt)
      : label_(label), kind_(kind), onTap_(std::move(onTap)), glyph_(std::move(glyph)) {
    setObjectName(key);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    // Focus comes by the Tab key and not by a click, so pressing with the mouse does not bring up
    // the focus ring.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    new app::QelPress(this);
  }

  QString label() const { return label_; }
  // Must add up the same parts that paintEvent() lays out, or the label is cut. A filled pill with
  // a glyph and a text 40.3 wide gives 2 * 12 + 41 + (13 + 6) = 84; rounding the text up keeps its
  // last pixel.
  QSize sizeHint() const override {
    const int text = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(label_)));
    const int inset = kind_ == PillKind::text ? 8 : 12;
    return {2 * inset + text + (glyph_ ? kIcon + 6 : 0), kHeight};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Hides QWidget::font(), which is not virtual, so that sizeHint() and paintEvent() use the same
  // font. Code that holds the pill as a QWidget gets the widget's own font instead.
  QFont font() const {
    return kind_ == PillKind::filled ? QelType::body(12, 600).font() : QelType::body(12).font();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ink = QelColors::textTitle();
    if (kind_ == PillKind::filled) {
      p.setPen(Qt::NoPen);
      p.setBrush(lightInk());
      p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
      ink = inverseInk();
    } else if (kind_ == PillKind::glass) {
      p.setPen(Qt::NoPen);
      p.setBrush(QelColors::glassStrong());
      p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    } else {
      ink = QelColors::textMuted();
    }
    if (hasFocus()) {
      p.setPen(QPen(QelColors::glassBorderStrong(), 1));
      p.setBrush(Qt::NoBrush);
      // The half pixel inset puts the 1 pixel pen inside the widget; on the bare edge half of the
      // stroke would be clipped.
      p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
    }
    qreal x = kind_ == PillKind::text ? 8 : 12;
    if (glyph_) {
      if (auto g = QelGlyphs::glyph(*glyph_))
        paintGlyph(p, QRectF(x, (height() - kIcon) / 2.0, kIcon, kIcon), *g, ink, QelGlyphs::strokeWidthFor(kIcon));
      // Moves on even when the glyph name is unknown, because sizeHint() reserves the room for it
      // either way.
      x += kIcon + 6;
    }
    p.setFont(font());
    p.setPen(ink);
    p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, label_);
  }
  // Assigned on every press, so pressing another button during a left press calls off the tap.
  void mousePressEvent(QMouseEvent* e) override { down_ = e->button() == Qt::LeftButton; }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const bool was = down_;
    // Cleared before tap(), since the action may delete this pill. No member may be touched after
    // that call.
    down_ = false;
    if (was && rect().contains(e->position().toPoint())) tap();
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
      tap();
      return;
    }
    QWidget::keyPressEvent(e);
  }

 private:
  // Runs a copy of the action: deleting the pill destroys onTap_, and with it the captures of a
  // function that is still running. An empty action does nothing.
  void tap() {
    // The action may rebuild the row that holds this pill.
    if (auto fn = onTap_) fn();
  }

  QString label_;
  PillKind kind_;
  std::function<void()> onTap_;
  std::optional<QString> glyph_;
  bool down_ = false;
};

// Leaves out empty parts so that no separator stands alone: "45 MB", "" and "install cancelled"
// give "45 MB · install cancelled". With nothing to show the result is empty.
QString joinDot(const QStringList& parts) {
  QStringList kept;
  for (const QString& p : parts)
    if (!p.isEmpty()) kept << p;
  return kept.join(QStringLiteral(" · "));
}

QString offerDate(const UpdateManifest& m) { return app::logSafe(m.date, kDateMaxChars); }

// Gives the focus back to the dialog when a rebuild took it away from inside it.
class FocusKeeper {
 public:
  // Must be constructed before the old children are deleted. It keeps the name of the focused
  // widget rather than a pointer, because that widget will not survive the rebuild.
  explicit FocusKeeper(QWidget* holder) : holder_(holder) {
    QWidget* focus = holder->window()->focusWidget();
    inside_ = focus && holder->isAncestorOf(focus);
    if (inside_) key_ = focus->objectName();
  }
  // Runs when the rebuilding function returns, with the new children in place. Focus that is still
  // inside the holder is left alone; otherwise it goes to the widget with the old name, and
  // failing that to the dialog around the holder. After "update-go" starts a download there is no
  // such pill any more, so the dialog takes the keyboard. Outside a dialog that last step does
  // nothing.
  ~FocusKeeper() {
    if (!inside_ || !holder_) return;
    QWidget* focus = holder_->window()->focusWidget();
    if (focus && holder_->isAncestorOf(focus)) return;
    if (!key_.isEmpty()) {
      // A widget that is not yet visible is passed over, which is why UpdateRow::rebuild() shows
      // its new content before it returns.
      if (auto* same = holder_->findChild<QWidget*>(key_); same && same->isVisible() && same->isEnabled()) {
        same->setFocus(Qt::OtherFocusReason);
        return;
      }
    }
    if (QelModalRoute* route = QelModalRoute::of(holder_)) modal_keyboard::take(route);
  }

 private:
  QPointer<QWidget> holder_;
  bool inside_ = false;
  QString key_;
};

// Answers whether the install may go on. It says yes without asking when the row is gone or
// hidden, the controller is disposed or no session is connected. The row is tested first, so the
// controller is not touched once the row is gone.
QCoro::Task<bool> confirmInstall(QPointer<UpdateRow> row, DashboardController* controller) {
  if (!row || !row->isVisible() || !controller || controller->isDisposed()) co_return true;
  const int count = int(controller->sessions().size());
  if (count == 0) co_return true;
  // Tasks are named before they are awaited: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto asking = showUpdateConfirmDialog(QPointer<QWidget>(row.data()), count);
  const std::optional<bool> answer = co_await std::move(asking);
  // A dialog closed without a choice counts as no.
  co_return answer.value_or(false);
}

// Waits until the route closes (or goes with its window) and hands over its result.
}  // namespace

// ---- texts ----

QString updatePercentText(double fraction) {
  // Rounded down, so 0.999 shows 99 % and 100 % appears only once everything is there.
  double pct = std::floor(fraction * 100.0);
  // Written as a negated comparison because every comparison with NaN is false. Both limits are
  // applied before the cast, as converting NaN or a value too large for int is undefined.
  if (!(pct >= 0)) pct = 0;  // NaN too
  pct = std::min(pct, 100.0);
  return QString::number(int(pct)) + QStringLiteral(" %");
}

QString updateSizeText(qint64 bytes) {
  // Counts in units of 1024 * 1024 bytes, rounded to the nearest: 47,500,000 bytes give 45.3 and
  // show as 45 MB. Anything under half a unit shows as 0 MB.
  const qint64 mb = std::llround(double(bytes) / 1048576.0);
  return QString::number(mb) + QStringLiteral(" MB");
}

QStringList updateNotes(const UpdateManifest& manifest) {
  QStringList out;
  // Blank lines are dropped after cleaning, so a line made up of removed characters disappears as
  // well. The row's tip and the dialog both read this list and therefore show the same notes.
  for (const QString& line : manifest.notes(!S::english)) {
    if (out.size() >= kNotesMax) break;
    const QString plain = app::logSafe(line, kNoteMaxChars);
    if (!plain.trimmed().isEmpty()) out << plain;
  }
  return out;
}

QString updateLabel(const UpdateManifest& manifest) { return app::logSafe(manifest.label, kLabelMaxChars); }

QString updateVersionText(const AppVersion& v) { return v.text(); }

QString updateErrorText(UpdateError error) {
  // Has no default, so a compiler's switch warning can point out an error added later. A value
  // without a case gives an empty text.
  switch (error) {
    case UpdateError::offline:
      return upd("Không kết nối được máy chủ", "Could not reach the server");
    case UpdateError::badSignature:
      return upd("Chữ ký bản cập nhật không hợp lệ — đã bỏ", "Invalid update signature — ignored");
    case UpdateError::badManifest:
      return upd("Thông tin bản cập nhật lỗi", "Bad update information");
    case UpdateError::badDownload:
      return upd("File tải về không khớp — thử lại", "Downloaded file did not match — try again");
    case UpdateError::launchFailed:
      return upd("Không chạy được bộ cài", "Could not start the installer");
    case UpdateError::cancelled:
      return upd("Đã huỷ", "Cancelled");
  }
  return {};
}

// Only the English text needs a singular: 1 gives "1 device connected", 2 gives "2 devices
// connected".
QString updateConfirmText(int count) {
  if (!S::english)
    return QStringLiteral("Đang có ") + QString::number(count) +
           QStringLiteral(" máy kết nối. QEL sẽ đóng trong khi cài (khoảng 1 phút) rồi tự mở lại; máy sẽ tự nối lại "
                          "sau đó.");
  return QString::number(count) + QStringLiteral(" ") +
         (count == 1 ? QStringLiteral("device") : QStringLiteral("devices")) +
         QStringLiteral(" connected. QEL closes while installing (about 1 minute) and reopens by itself; devices "
                        "reconnect afterwards.");
}

// ---- row ----

UpdateRow::UpdateRow(DashboardController& controller, QWidget* parent)
    : UpdateRow(AppUpdater::instance(), controller, parent) {}

// The row borrows the updater and the controller, and both must outlive it. The first rebuild() is
// called by hand because changed reports later changes only.
UpdateRow::UpdateRow(AppUpdater& updater, DashboardController& controller, QWidget* parent)
    : QWidget(parent), updater_(updater), controller_(controller) {
  setObjectName(QStringLiteral("update-row"));
  setMinimumHeight(kMinHeight);
  auto* fill = new QHBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  connect(&updater_, &AppUpdater::changed, this, &UpdateRow::rebuild);
  rebuild();
}

// The full text from the last rebuild, even where the screen shows it elided.
QString UpdateRow::statusText() const { return status_; }
QString UpdateRow::titleText() const { return title_; }

// The updater gets the question as a callback and calls it itself. The row is held weakly because
// it may be destroyed while the update runs. The lambda is no coroutine: confirmInstall() takes
// its arguments by value into its own frame, so it does not depend on the lambda's captures.
void UpdateRow::startUpdate() {
  QPointer<UpdateRow> self(this);
  DashboardController* controller = &controller_;
  app::spawn(updater_.update([self, controller] { return confirmInstall(self, controller); }));
}

void UpdateRow::rebuild() {
  // Has to stay the first statement: it notes the focus before the old pills are deleted and gives
  // it back after the new content has been shown.
  FocusKeeper keep(this);
  // Everything below is made anew from the updater's state.
  while (QLayoutItem* item = layout()->takeAt(0)) {
    // Deleted at once and not later, otherwise old and new pills would share object names and the
    // focus search could find the old one.
    delete item->widget();
    delete item;
  }
  auto* content = new QWidget;
  layout()->addWidget(content);
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  title_.clear();
  // Cleared here because some branches below leave it empty, such as the one for installing.
  status_.clear();

  const UpdateStage stage = updater_.stage();
  const std::optional<UpdateManifest>& offer = updater_.manifest();
  const QelTextStyle main = QelType::body(13, 500);
  const QString updates = upd("Cập nhật", "Updates");
  auto spinner = [] {
    auto* s = new app::QelSpinner(QelColors::textMuted(), false);
    s->setFixedSize(13, 13);
    return s;
  };

  // The stage alone is not enough, since the texts need the manifest. Without one, the row falls
  // through to the plain state with the Check pill.
  if (stage == UpdateStage::available && offer) {
    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    first->addWidget(new RedDot, 0, Qt::AlignVCenter);
    title_ = upd("Bản mới ", "New version ") + updateLabel(*offer);
    first->addWidget(oneLine(title_, main, QelColors::textTitle()), 1);
    const QStringList notes = updateNotes(*offer);
    if (!notes.isEmpty()) {
      QStringList lines;
      for (const QString& n : notes) lines << QStringLiteral("• ") + n;
      auto* tip = new QelInfoTip(upd("Có gì mới", "What's new") + QStringLiteral(":\n") + lines.join('\n'));
      tip->setObjectName(QStringLiteral("update-notes-tip"));
      first->addWidget(tip, 0, Qt::AlignVCenter);
    }
    left->addLayout(first);
    // A cancelled install leaves the offer standing, so it is noted beside the size and date
    // instead of taking the place of the offer as other errors do.
    const bool cancelled = updater_.error() == UpdateError::cancelled;
    status_ = joinDot({updater_.offerSize() ? updateSizeText(*updater_.offerSize()) : QString(), offerDate(*offer),
                       cancelled ? upd("đã huỷ cài", "install cancelled") : QString()});
    left->addWidget(oneLine(status_, QelType::body(11), QelColors::textMuted()));
    row->addLayout(left, 1);
    // Spawning lets the press handler return at once; the row changes when the updater next
    // signals.
    row->addWidget(new RowPill(QStringLiteral("update-skip"), upd("Bỏ qua", "Skip"), PillKind::text,
                               [this] { app::spawn(updater_.skip()); }));
    row->addWidget(new RowPill(QStringLiteral("update-go"), upd("Cập nhật", "Update"), PillKind::filled,
                               [this] { startUpdate(); }));
  } else if (stage == UpdateStage::downloading) {
    // The download can be shown without a manifest; the title then ends after the verb.
    title_ = upd("Đang tải ", "Downloading ") + (offer ? updateLabel(*offer) : QString());
    row->addWidget(oneLine(title_, main, QelColors::textTitle()), 1);
    // Progress arrives by the same signal, so the whole row, Cancel pill included, is made anew at
    // each step and FocusKeeper carries the keyboard focus over.
    status_ = updatePercentText(updater_.progress());
    auto* pct = plainLabel(status_, QelType::mono(12), QelColors::textBody());
    pct->setObjectName(QStringLiteral("update-percent"));
    row->addWidget(pct);
    row->addWidget(new RowPill(QStringLiteral("update-cancel"), upd("Huỷ", "Cancel"), PillKind::text,
                               [this] { updater_.cancelDownload(); }));
  } else if (stage == UpdateStage::installing) {
    // There is no pill in this stage: the next step is the user's answer to Windows.
    row->addWidget(spinner(), 0, Qt::AlignVCenter);
    title_ = upd("Chờ xác nhận cài đặt của Windows…", "Waiting for Windows to confirm the install…");
    row->addWidget(oneLine(title_, main, QelColors::textTitle()), 1);
  } else if (stage == UpdateStage::checking) {
    title_ = updates;
    row->addWidget(plainLabel(title_, main, QelColors::textTitle()));
    row->addWidget(spinner(), 0, Qt::AlignVCenter);
    status_ = upd("Đang kiểm tra…", "Checking…");
    row->addWidget(oneLine(status_, QelType::body(12), QelColors::textMuted()), 1);
  } else if (stage == UpdateStage::error) {
    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    title_ = updates;
    left->addWidget(plainLabel(title_, main, QelColors::textTitle()));
    status_ = updater_.error() ? updateErrorText(*updater_.error()) : QString();
    left->addWidget(oneLine(status_, QelType::body(11), QelColors::textBody()));
    row->addLayout(left, 1);
    // The manifest is looked up at the press, not when the pill is made. With an offer at hand the
    // update starts over, including the question about connected devices; without one there is
    // nothing to install, so a check comes first.
    row->addWidget(new RowPill(QStringLiteral("update-retry"), upd("Thử lại", "Retry"), PillKind::glass, [this] {
      if (updater_.manifest())
        startUpdate();
      else
        app::spawn(updater_.check(true));
    }));
  } else {
    title_ = updates;
    row->addWidget(plainLabel(title_, main, QelColors::textTitle()));
    QColor colour = QelColors::textMuted();
    // The result of an earlier install goes before "Up to date" and stays until Check clears it.
    if (const auto result = updater_.launchResult()) {
      if (result->succeeded) {
        status_ = upd("Đã cập nhật", "Updated");
      } else {
        status_ = upd("Cài bản mới chưa xong (mã ", "Update did not finish (code ") + QString::number(result->code) +
                  QStringLiteral(")");
        colour = QelColors::textBody();
      }
    } else if (stage == UpdateStage::upToDate) {
      status_ = upd("Đã là bản mới nhất", "Up to date");
    }
    // Either the status or an empty stretch fills the middle, which keeps the Check pill at the
    // right edge.
    if (!status_.isEmpty()) {
      auto* status = oneLine(status_, QelType::body(12), colour);
      status->setObjectName(QStringLiteral("update-status"));
      row->addWidget(status, 1);
    } else {
      row->addStretch(1);
    }
    row->addWidget(new RowPill(QStringLiteral("update-check"), upd("Kiểm tra", "Check"), PillKind::glass,
                               [this] {
                                 // Cleared before the check, or the old result would go on hiding
                                 // the outcome of the new one.
                                 updater_.clearLaunchResult();
                                 app::spawn(updater_.check(true));
                               },
                               QStringLiteral("sync")));
  }
  // Pills sit at the right whatever the left side holds.
  for (int i = 0; i < row->count(); ++i)
    if (auto* w = row->itemAt(i)->widget(); w && dynamic_cast<RowPill*>(w)) row->setAlignment(w, Qt::AlignVCenter);
  // Shown now rather than on a later turn, so the focus can be put back at once.
  content->show();
}

// ---- title pill ----

UpdateTitleButton::UpdateTitleButton(std::function<void()> onTap, QWidget* parent)
    : UpdateTitleButton(AppUpdater::instance(), std::move(onTap), parent) {}

// Borrows the updater, which must outlive the button. onTap may be empty; a press then does
// nothing.
UpdateTitleButton::UpdateTitleButton(AppUpdater& updater, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), updater_(updater), onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("titlebar-update"));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  new app::QelPress(this);
  connect(&updater_, &AppUpdater::changed, this, &UpdateTitleButton::refresh);
  refresh();
}

// Hiding is done through shown_ and not through the widget's visibility: it brings the size hint
// to zero and turns off painting, focus and presses together.
void UpdateTitleButton::refresh() {
  shown_ = updater_.badge();
  const std::optional<UpdateManifest>& offer = updater_.manifest();
  // A badge without a manifest counts as nothing to show, as the tooltip needs the release's
  // label.
  if (!shown_ || !offer) {
    shown_ = false;
    text_.clear();
    setToolTip({});
  } else {
    const UpdateStage stage = updater_.stage();
    if (stage == UpdateStage::downloading)
      text_ = updatePercentText(updater_.progress());
    else if (stage == UpdateStage::installing)
      text_ = upd("Đang cài…", "Installing…");
    else
      text_ = upd("Cập nhật", "Update");
    const QString label = updateLabel(*offer);
    setToolTip(upd("Có bản mới ", "New version ") + app::isolated(label) +
               upd(" — bấm để xem và cập nhật", " — click to review and update"));
  }
  setAccessibleName(text_);
  // Without this the Tab key would stop on a pill of no size.
  setFocusPolicy(shown_ ? Qt::TabFocus : Qt::NoFocus);
  // The size hint follows the text, which grows from "9 %" to "10 %" during a download, so the
  // layout has to ask again. The repaint covers a new text of the same width.
  updateGeometry();
  update();
}

// Left inset 10, icon 14, gap 6, the text, right inset 12. A text 50 wide gives 92. paintEvent()
// starts the text at 30, the sum of the first three, so change both together.
QSize UpdateTitleButton::sizeHint() const {
  if (!shown_) return {0, 0};
  const QFont f = QelType::body(12, 600).font();
  const int text = int(std::ceil(QFontMetricsF(f).horizontalAdvance(text_)));
  return {10 + 14 + 6 + text + 12, kHeight};
}

void UpdateTitleButton::paintEvent(QPaintEvent*) {
  if (!shown_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(lightInk());
  p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  if (auto g = QelGlyphs::glyph(QStringLiteral("download")))
    paintGlyph(p, QRectF(10, (height() - 14) / 2.0, 14, 14), *g, inverseInk(), QelGlyphs::strokeWidthFor(14));
  p.setFont(QelType::body(12, 600).font());
  p.setPen(inverseInk());
  p.drawText(QRectF(30, 0, width() - 30, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
}

void UpdateTitleButton::mousePressEvent(QMouseEvent* e) { down_ = shown_ && e->button() == Qt::LeftButton; }

void UpdateTitleButton::mouseReleaseEvent(QMouseEvent* e) {
  const bool was = down_;
  down_ = false;
  // shown_ is tested again because the offer may have gone between press and release.
  if (was && shown_ && rect().contains(e->position().toPoint()) && onTap_) onTap_();
}

void UpdateTitleButton::keyPressEvent(QKeyEvent* e) {
  if (shown_ && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space)) {
    if (onTap_) onTap_();
    return;
  }
  QWidget::keyPressEvent(e);
}

// ---- update dialog ----

namespace {

// Only the part that describes the offer is replaced on a change. The UpdateRow below it is made
// once and rebuilds itself from the same signal.
class UpdateDialogBody : public QWidget {
 public:
  UpdateDialogBody(AppUpdater& updater, DashboardController& controller) : updater_(updater) {
    setObjectName(QStringLiteral("update-dialog"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    offer_ = new QWidget;
    col->addWidget(offer_);
    auto* row = new UpdateRow(updater, controller);
    card_ = new GlassCard(row, QMargins(12, 4, 12, 4), 12, QelColors::bgSurface());
    card_->setObjectName(QStringLiteral("update-row-card"));
    col->addWidget(card_);
    connect(&updater_, &AppUpdater::changed, this, [this] { rebuild(); });
    rebuild();
  }

  // The frame sizes the body by its height for the width; wrapped texts at their narrowest
  // would ask for more.
  QSize minimumSizeHint() const override { return {0, 0}; }

 private:
  void rebuild() {
    FocusKeeper keep(this);
    auto* fresh = new QWidget;
    auto* col = new QVBoxLayout(fresh);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    const std::optional<UpdateManifest>& offer = updater_.manifest();
    if (offer) {
      auto* label = plainLabel(updateLabel(*offer), QelType::heading(20), QelColors::textTitle(), true);
      label->setObjectName(QStringLiteral("update-dialog-label"));
      col->addWidget(label);
      // The running version may be unknown; joinDot() then leaves that part out.
      const auto current = updater_.currentVersion();
      auto* meta = plainLabel(joinDot({updater_.offerSize() ? updateSizeText(*updater_.offerSize()) : QString(),
                                       offerDate(*offer),
                                       current ? upd("đang dùng ", "current ") + updateVersionText(*current)
                                               : QString()}),
                              QelType::body(12), QelColors::textMuted(), true);
      meta->setObjectName(QStringLiteral("update-dialog-meta"));
      col->addWidget(meta);
      const QStringList notes = updateNotes(*offer);
      if (!notes.isEmpty()) {
        col->addSpacing(4);
        col->addWidget(plainLabel(upd("Có gì mới", "What's new"), QelType::label(QelColors::textMuted(), 11),
                                  QelColors::textMuted()));
        auto* list = new QWidget;
        list->setObjectName(QStringLiteral("update-dialog-notes"));
        auto* lines = new QVBoxLayout(list);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(4);
        for (const QString& n : notes) {
          auto* line = new QHBoxLayout;
          line->setSpacing(0);
          // The bullet is a label of its own, so wrapped lines of the note align with its text and
          // not with the bullet.
          line->addWidget(plainLabel(QStringLiteral("•  "), QelType::body(13), QelColors::textMuted()), 0,
                          Qt::AlignTop);
          auto* text = plainLabel(n, QelType::body(13), QelColors::textBody(), true);
          QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
          // A new size policy starts without this flag. Without it the layout would not ask for
          // the height at the real width, and wrapped lines could be cut.
          policy.setHeightForWidth(true);
          text->setSizePolicy(policy);
          text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
          line->addWidget(text, 1);
          lines->addLayout(line);
        }
        col->addWidget(list);
      }
      col->addSpacing(4);
      col->addWidget(plainLabel(upd("QEL sẽ đóng trong lúc cài (khoảng 1 phút) rồi tự mở lại. Windows hỏi quyền quản "
                                    "trị (UAC) một lần.",
                                    "QEL closes while installing (about 1 minute) and reopens by itself. Windows asks "
                                    "for administrator permission (UAC) once."),
                                QelType::body(12), QelColors::textMuted(), true));
    }
    // replaceWidget() hands back the old layout item, which the caller has to delete. The old
    // widget is not deleted with it and goes on the next line.
    delete layout()->replaceWidget(offer_, fresh);
    delete offer_;
    offer_ = fresh;
    // A child added to a parent that is already visible stays hidden until it is shown. With no
    // offer, hiding the part also removes its space from the layout.
    offer_->setVisible(offer.has_value());

    // Nothing left to offer after a skip or a check that found nothing newer: the dialog goes.
    if (!offer && updater_.stage() == UpdateStage::upToDate) {
      // The closing waits for a later turn of the event loop, so the dialog is not taken down
      // while the updater is still signalling. By then it may be gone or already closing, hence
      // the weak pointer and the test for popped().
      QPointer<UpdateDialogBody> self(this);
      app::postToLoop(this, [self] {
        if (!self) return;
        QelModalRoute* route = QelModalRoute::of(self);
        if (route && !route->popped() && route->isVisible()) route->pop();
      });
    }
  }

  AppUpdater& updater_;
  QWidget* offer_;
  GlassCard* card_;
};

// A panel in the surface colour with the glass border; presses on it stay on it.
class SurfacePanel : public QWidget {
 public:
  explicit SurfacePanel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintCardBox(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), QelColors::bgSurface(), QelColors::glassBorder(),
                 18);
  }
  // Without accepting it, the press would go on to ConfirmPanel, which passes presses to the
  // barrier.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
};

// The confirmation's panel, centred in the route.
class ConfirmPanel : public QWidget {
 public:
  static constexpr int kWidth = 360;

  explicit ConfirmPanel(int count) {
    setObjectName(QStringLiteral("update-confirm-dialog"));
    // Placed by hand in place() and not by a layout, because its height follows from its width and
    // it has to stay centred.
    panel_ = new SurfacePanel(this);
    panel_->setObjectName(QStringLiteral("update-confirm-panel"));
    auto* col = new QVBoxLayout(panel_);
    col->setContentsMargins(20, 20, 20, 20);
    col->setSpacing(10);
    auto* title = plainLabel(upd("Cài bản mới ngay?", "Install the update now?"), QelType::body(15, 700),
                             QelColors::textTitle(), true);
    title->setAlignment(Qt::AlignHCenter);
    col->addWidget(title);
    auto* text = plainLabel(updateConfirmText(count), QelType::body(13), QelColors::textBody(), true);
    text->setObjectName(QStringLiteral("update-confirm-text"));
    text->setAlignment(Qt::AlignHCenter);
    col->addWidget(text);
    col->addSpacing(6);
    auto* later = new QelButton(upd("Để sau", "Later"), [this] { close(false); }, QelButtonKind::secondary,
                                std::nullopt, true);
    later->setObjectName(QStringLiteral("update-later"));
    later->setFixedHeight(40);
    auto* install = new QelButton(upd("Cài ngay", "Install"), [this] { close(true); }, QelButtonKind::primary,
                                  std::nullopt, true);
    install->setObjectName(QStringLiteral("update-confirm"));
    install->setFixedHeight(40);
    auto* actions = new QelDialogActions({later, install});
    actions->setFixedHeight(40);
    col->addWidget(actions);
  }

  QWidget* panel() const { return panel_; }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  bool event(QEvent* e) override {
    // With no layout around the panel, Qt reports a change in its content's size to the parent as
    // this event; without handling it the panel would keep its old height.
    if (e->type() == QEvent::LayoutRequest) place();
    return QWidget::event(e);
  }

 private:
  // Centres the panel at up to 360 wide. In a route of 1000 by 700 a panel 220 high lands at (320,
  // 240). A narrower route shrinks it to the full width, and one lower than the panel pins it to
  // the top so the title stays in view.
  void place() {
    const int w = std::min(kWidth, width());
    const int h = panel_->layout()->hasHeightForWidth() ? panel_->layout()->totalHeightForWidth(w)
                                                        : panel_->sizeHint().height();
    panel_->setGeometry((width() - w) / 2, std::max(0, (height() - h) / 2), w, h);
  }
  // Wraps the choice in a QVariant, so that "Later" arrives as a valid false and differs from a
  // dialog closed without a choice.
  void close(bool value) {
    if (QelModalRoute* route = QelModalRoute::of(this)) route->pop(QVariant(value));
  }
  // Presses outside the panel reach the route (the barrier); the panel keeps its own.
  void mousePressEvent(QMouseEvent* e) override { e->ignore(); }

  QWidget* panel_;
};

}  // namespace

QCoro::Task<void> showUpdateDialog(QPointer<QWidget> context, DashboardController& controller) {
  auto shown = showUpdateDialog(std::move(context), controller, AppUpdater::instance());
  co_await std::move(shown);
}

// Returns at once when the context is gone, otherwise once the dialog has closed. controller and
// updater are references kept across the wait, so both must outlive the dialog.
QCoro::Task<void> showUpdateDialog(QPointer<QWidget> context, DashboardController& controller, AppUpdater& updater) {
  if (!context) co_return;
  auto* frame = new ModalDialogFrame(QStringLiteral("download"), upd("Cập nhật QEL", "Update QEL"),
                                     new UpdateDialogBody(updater, controller), 400);
  auto closed = QelModalRoute::showAndWait(context->window(), frame, true);
  co_await std::move(closed);
}

// Gives true for "Install", false for "Later" and no value when the context is gone or the dialog
// closed without a choice. The caller decides what no answer means.
QCoro::Task<std::optional<bool>> showUpdateConfirmDialog(QPointer<QWidget> context, int count) {
  if (!context) co_return std::nullopt;
  auto* panel = new ConfirmPanel(count);
  auto closed = QelModalRoute::showAndWait(context->window(), panel, true);
  const QVariant result = co_await std::move(closed);
  if (!result.isValid()) co_return std::nullopt;
  co_return result.toBool();
}

}  // namespace app::ui
