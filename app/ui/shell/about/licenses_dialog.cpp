/*
 * Shows third-party components as a list and swaps in one component's licence texts when its row
 * is tapped. Construction builds the header and a stack holding just the loading page, then starts
 * load(), which stores the groups and has showGroups() add the list page. From there openAt() and
 * back() move between the list and a detail page, and rebuildHeader() makes the header match.
 * open_ is the state that decides between the two, so it must be set or cleared before
 * rebuildHeader() runs. Row numbers, open_ and positions in groups_ are the same index.
 */
#include "app/ui/shell/about/licenses_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/glass_card.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "app/ui/shell/about/about_widgets.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

constexpr char32_t kInfoGlyph = 0xE33D;
constexpr char32_t kBackGlyph = 0xE15E;
constexpr char32_t kCloseGlyph = 0xE16A;
constexpr char32_t kChevronGlyph = 0xE15F;
// Space above and below the rule that separates two licence texts in the detail view.
constexpr int kRuleSpace = 14;

// Read once by load() as a dialog is built, so replacing it does not affect a dialog that already
// exists.
LicensesDialog::Loader gLoader;

// Chosen from the theme at the moment of the call; the header icons get the colour that applied
// when the dialog was built.
QColor ink() { return QelColors::light ? QColor(Qt::black) : QColor(Qt::white); }

// Ties showGroups(), which names the count label, to rowCount(), which looks it up by that name.
const char* const kCountName = "license-count";

}  // namespace

QString LicensesDialog::listTitle() {
  return app::tr(QStringLiteral("Giấy phép bên thứ ba"), QStringLiteral("Third-party licenses"));
}

QString LicensesDialog::introduction() {
  return app::tr(QStringLiteral("QEL dùng các thành phần mã nguồn mở dưới đây, mỗi thành phần theo giấy phép riêng của "
                                "tác giả. Bản đầy đủ cũng nằm trong thư mục licenses cạnh QEL.exe."),
                 QStringLiteral("QEL uses the open-source components below, each under its authors' own license. Full "
                                "texts are also in the licenses folder next to QEL.exe."));
}

QString LicensesDialog::loadingText() { return app::tr(QStringLiteral("Đang tải…"), QStringLiteral("Loading…")); }

// Centres a card that shrinks with the area. An area of 1000 x 700 gives 600 x 560 at (200, 70),
// as 700 - 80 = 620 is cut to kMaxHeight. At 500 x 300 the height 220 is raised to kMinHeight,
// giving 500 x 240 at (0, 30). The outer min keeps the minimum from overflowing a low area: at a
// height of 200 the card is 200 high, not 240.
QRect LicensesDialog::cardRect(QSize area) {
  const int w = std::min(kWidth, area.width());
  const int h = std::min(std::clamp(area.height() - kWindowMargin, kMinHeight, kMaxHeight), area.height());
  return QRect((area.width() - w) / 2, (area.height() - h) / 2, std::max(w, 0), std::max(h, 0));
}

// Handing the returned loader back to a second call restores the earlier state, null included.
LicensesDialog::Loader LicensesDialog::useLoader(Loader loader) {
  Loader was = std::move(gLoader);
  gLoader = std::move(loader);
  return was;
}

// Builds the parts that need no data. list_ and detail_ stay null until the groups arrive and a
// group is opened.
LicensesDialog::LicensesDialog(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("licenses-dialog"));
  card_ = new GlassPanel(18, this);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(card_);
  // The fixed height keeps the header from growing; the stack, added with stretch 1, takes the
  // remaining height.
  header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 8, 8, 8);
  row->setSpacing(0);
  // The icon sits in a slot of its own so that rebuildHeader() can hide it and show the back
  // button in its place.
  infoSlot_ = new QWidget(header);
  infoSlot_->setFixedSize(28, 32);
  auto* slotLay = new QHBoxLayout(infoSlot_);
  slotLay->setContentsMargins(0, 0, 0, 0);
  slotLay->addWidget(new QelIcon(StockIcon{kInfoGlyph}, 18, ink()), 0, Qt::AlignCenter);
  row->addWidget(infoSlot_);
  back_ = new HoverIconButton(StockIcon{kBackGlyph}, 18, ink(), [this] { back(); },
                              app::tr(QStringLiteral("Quay lại"), QStringLiteral("Back")), 32, header);
  back_->setObjectName(QStringLiteral("licenses-back"));
  row->addWidget(back_);
  row->addSpacing(8);
  const QelTextStyle heading = QelType::heading(15);
  title_ = new QelElidedText(listTitle(), heading.font(), heading.color, 1, header);
  title_->setObjectName(QStringLiteral("licenses-title"));
  row->addWidget(title_, 1);
  close_ = new HoverIconButton(
      StockIcon{kCloseGlyph}, 16, QelColors::textMuted(),
      [this] {
        // Outside a modal route there is nothing to pop, and the click does nothing.
        if (QelModalRoute* r = QelModalRoute::of(this)) r->pop();
      },
      app::tr(QStringLiteral("Đóng"), QStringLiteral("Close")), 32, header);
  close_->setObjectName(QStringLiteral("dialog-close"));
  row->addWidget(close_);
  column->addWidget(header);
  column->addWidget(new GlassRule(card_));

  stack_ = new QStackedWidget(card_);
  auto* loading = new QLabel(loadingText());
  loading->setTextFormat(Qt::PlainText);
  loading->setAlignment(Qt::AlignCenter);
  loading->setFont(QelType::body(13).font());
  QPalette pal = loading->palette();
  pal.setColor(QPalette::WindowText, QelColors::textMuted());
  loading->setPalette(pal);
  loading_ = loading;
  stack_->addWidget(loading_);
  column->addWidget(stack_, 1);

  // With open_ still empty this hides the back button and shows the list title.
  rebuildHeader();
  // Must stay last: a QCoro task starts running at the call, so a loader that finishes at once
  // reaches showGroups() before the constructor returns, and that needs stack_.
  spawn(load());
}

LicensesDialog::~LicensesDialog() = default;

// Returns a reference, so the case before loading needs an empty vector that outlives the call;
// hence the static one.
const std::vector<LicenseGroup>& LicensesDialog::groups() const {
  static const std::vector<LicenseGroup> none;
  return groups_ ? *groups_ : none;
}

QString LicensesDialog::titleText() const { return title_->text(); }

// Empty for a null row and for a group with fewer than two texts, since showGroups() adds no count
// label there.
QString LicensesDialog::rowCount(PressRippleArea* row) {
  auto* count = row ? row->findChild<QLabel*>(QLatin1String(kCountName)) : nullptr;
  return count ? count->text() : QString();
}

QCoro::Task<void> LicensesDialog::load() {
  // The dialog can be deleted while the load is pending. The guarded pointer is tested after the
  // wait, before any member is touched.
  QPointer<LicensesDialog> self(this);
  // The copy lives in the coroutine's frame, so a loader's captured state survives until its task
  // ends even if useLoader() replaces gLoader meanwhile.
  Loader loader = gLoader;
  // A failed load leaves "Loading…" on; the failure goes to the debug output.
  auto loading = loader ? loader() : loadLicenseGroups();
  std::vector<LicenseGroup> groups = co_await std::move(loading);
  if (!self) co_return;
  groups_ = std::move(groups);
  showGroups();
}

// Needs groups_ to be set. It runs once per dialog, after the load; a second run would append to
// rows_ and add another list page.
void LicensesDialog::showGroups() {
  auto* column = new QWidget;
  auto* lay = new QVBoxLayout(column);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  auto* intro = new ParagraphText(introduction(), QelType::body(12).font(), QelColors::textMuted(), 1.45);
  lay->addWidget(intro);
  lay->addSpacing(8);
  const QelTextStyle nameStyle = QelType::body(13, 400, QelColors::textTitle());
  const QFont countFont = QelType::mono(11).font();
  for (size_t i = 0; i < groups_->size(); ++i) {
    const LicenseGroup& g = (*groups_)[i];
    auto* inner = new QWidget;
    auto* r = new QHBoxLayout(inner);
    r->setContentsMargins(0, 10, 0, 10);
    r->setSpacing(8);
    auto* name = new QelElidedText(g.packageName, nameStyle.font(), nameStyle.color, 1);
    name->setObjectName(QStringLiteral("license-name"));
    r->addWidget(name, 1);
    // A count appears from two texts on: a group with three shows "3", a group with one shows just
    // its name and the chevron.
    if (g.texts.size() > 1) {
      auto* count = new QLabel(QString::number(g.texts.size()));
      count->setObjectName(QLatin1String(kCountName));
      count->setTextFormat(Qt::PlainText);
      count->setFont(countFont);
      QPalette pal = count->palette();
      pal.setColor(QPalette::WindowText, QelColors::textMuted());
      count->setPalette(pal);
      r->addWidget(count);
    }
    r->addWidget(new QelIcon(StockIcon{kChevronGlyph}, 16, QelColors::textMuted()));
    auto* area = new PressRippleArea(inner);
    area->setObjectName(QStringLiteral("license-row"));
    // The index is captured by value and stays valid because groups_ is not changed after the
    // load. rows_ is filled in the same order, so rows_[i] opens group i.
    area->setOnTap([this, i] { openAt(int(i)); });
    rows_.push_back(area);
    lay->addWidget(area);
  }
  lay->addStretch(1);
  list_ = new QelScrollView(column, QelColors::textMuted(), QMargins(16, 12, 16, 12), 0, {}, QelMotion::clock());
  list_->setObjectName(QStringLiteral("licenses-list"));
  stack_->addWidget(list_);
  stack_->setCurrentWidget(list_);
}

// An index out of range, or a call before the groups have loaded, changes nothing. Opening another
// group while one is open replaces its view directly, without passing through the list.
void LicensesDialog::openAt(int index) {
  if (!groups_ || index < 0 || index >= int(groups_->size())) return;
  open_ = index;
  // A new view for each group, so each one opens at its top.
  if (detail_) {
    // removeWidget() takes the page out of the stack but does not delete it, so the old view is
    // released separately.
    stack_->removeWidget(detail_);
    detail_->deleteLater();
  }
  auto* view = new QTextEdit;
  view->setObjectName(QStringLiteral("licenses-detail"));
  view->setReadOnly(true);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view->setFrameShape(QFrame::NoFrame);
  view->setLineWrapMode(QTextEdit::WidgetWidth);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->viewport()->setAutoFillBackground(false);
  view->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
  QPalette pal = view->palette();
  pal.setColor(QPalette::Text, QelColors::textBody());
  // Qt's text layout draws the horizontal rule between the texts in the palette's Dark colour.
  pal.setColor(QPalette::Dark, QelColors::glassBorder());
  view->setPalette(pal);
  QTextDocument* doc = view->document();
  doc->setDefaultFont(QelType::mono(11, QelColors::textBody(), 400).font());
  doc->setDocumentMargin(16);
  // Switched off before the texts go in, so the insertions are not kept as undo steps.
  doc->setUndoRedoEnabled(false);
  QTextCursor c(doc);
  const QStringList& texts = (*groups_)[size_t(index)].texts;
  for (qsizetype t = 0; t < texts.size(); ++t) {
    // The rule goes between texts, so three texts get two rules and a single text gets none.
    if (t > 0) {
      QTextBlockFormat rule;
      rule.setTopMargin(kRuleSpace);
      rule.setBottomMargin(kRuleSpace);
      rule.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth, QTextLength(QTextLength::PercentageLength, 100));
      c.insertBlock(rule);
      // Starts a plain block for the text. Without it the text would go into the ruler block, and
      // the blocks made by its line breaks would inherit the rule.
      c.insertBlock(QTextBlockFormat());
    }
    // Inserted as plain text: markup in a notice stays as it is written.
    c.insertText(texts[t]);
  }
  QelScrollBehavior::apply(view, Qt::Vertical, QelColors::textMuted(), QelMotion::clock());
  // Inserting through c also carries the view's own cursor to the end of the text, so it is put
  // back at the start along with the scroll bar.
  view->moveCursor(QTextCursor::Start);
  view->verticalScrollBar()->setValue(0);
  detail_ = view;
  stack_->addWidget(detail_);
  stack_->setCurrentWidget(detail_);
  rebuildHeader();
}

// Drops the detail view but keeps the list page, which therefore comes back with its rows and
// scroll position as they were. Does nothing while the list is shown.
void LicensesDialog::back() {
  if (!open_) return;
  open_.reset();
  if (detail_) {
    stack_->removeWidget(detail_);
    detail_->deleteLater();
    detail_ = nullptr;
  }
  if (list_) stack_->setCurrentWidget(list_);
  rebuildHeader();
}

// Reads groups_ without a check when open_ has a value; that holds because openAt() sets open_
// only after checking the groups and the index.
void LicensesDialog::rebuildHeader() {
  const bool inGroup = open_.has_value();
  infoSlot_->setVisible(!inGroup);
  back_->setVisible(inGroup);
  title_->setText(inGroup ? (*groups_)[size_t(*open_)].packageName : listTitle());
}

// The dialog has no layout of its own, so the card is placed by hand at each change of size.
void LicensesDialog::resizeEvent(QResizeEvent*) { card_->setGeometry(cardRect(size())); }

void LicensesDialog::mousePressEvent(QMouseEvent* e) {
  // Presses outside the card fall through to the barrier, which closes the dialog.
  if (card_->geometry().contains(e->position().toPoint())) {
    // An accepted press is not passed on to the parent widget.
    e->accept();
    return;
  }
  e->ignore();
}

QCoro::Task<void> showQelLicensesDialog(QPointer<QWidget> context) {
  // Tested before the dialog is created, so a context that is already gone leaves no widget
  // behind.
  if (!context) co_return;
  auto* dialog = new LicensesDialog;
  auto shown = QelModalRoute::showAndWait(context->window(), dialog, true);
  co_await std::move(shown);
}

}  // namespace app::ui
