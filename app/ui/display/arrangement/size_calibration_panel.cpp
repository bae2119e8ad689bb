/*
 * Builds the table in which the physical size of displays is typed, stepped or reset. A row holds
 * one number, the diagonal in inches; width and height are worked out from it through the
 * proportions the source reports. Input runs from a line edit or the event filter through a range
 * check into set(), which stores the diagonal, rewrites the fields and tells the source. The
 * source's changed signal comes back through external(), which touches the fields only if the
 * diagonal really differs. The panel matches rows to displays by object name, so a rebuild reuses
 * the rows that are still wanted.
 */
#include "app/ui/display/arrangement/size_calibration_panel.h"

#include "app/common/ui_language.h"
#include "app/ui/display/arrangement/arrangement_geometry.h"
#include "app/ui/display/arrangement/arrangement_parts.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/glyph_icons.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace app::ui {

namespace {

constexpr char32_t kRulerIcon = 0xE5F5;
constexpr char32_t kCheckIcon = 0xE156;
constexpr char32_t kTuneIcon = 0xE683;
constexpr char32_t kResetIcon = 0xE531;
// Height of a row whose physical size is known; a row without one is set to 0, which the panel's
// height sum relies on.
constexpr int kRowHeight = 44;

// A number field: a rounded box with the text centred and a suffix at the right.
class FieldBox : public QWidget {
 public:
  // The line edit is a direct child of the box: CalibRow keeps only the edit and reaches the box
  // through parentWidget() to repaint it.
  FieldBox(const QString& key, const QString& suffix, QWidget* parent) : QWidget(parent) {
    setFixedSize(CalibRow::kFieldWidth, 32);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(2);
    edit = new QLineEdit(this);
    edit->setObjectName(key);
    edit->setFrame(false);
    edit->setAlignment(Qt::AlignCenter);
    edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    edit->setFont(QelType::mono(12).font());
    edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; }")
                            .arg(QelColors::textTitle().name(QColor::HexArgb)));
    row->addWidget(edit, 1);
    auto* tail = new QLabel(suffix, this);
    tail->setFont(QelType::body(11).font());
    QPalette pal = tail->palette();
    pal.setColor(QPalette::WindowText, QelColors::textMuted());
    tail->setPalette(pal);
    row->addWidget(tail);
  }
  QLineEdit* edit;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isEnabled() ? 1.0 : 0.55);
    p.setPen(QPen(edit->hasFocus() ? QelColors::accent() : QelColors::glassBorder(), 1));
    p.setBrush(QelColors::blockBg());
    // The half-pixel inset centres the 1-pixel border on whole pixels. A 118 × 32 box is stroked
    // from 0.5 to 117.5 across, so the line stays inside the widget and is not cut at its edges.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

// Safe to call on every refresh: an effect is created only if none is set, and setting a null
// effect makes Qt delete the old one.
void dim(QWidget* w, bool enabled) {
  w->setEnabled(enabled);
  if (enabled) {
    w->setGraphicsEffect(nullptr);
  } else if (!w->graphicsEffect()) {
    auto* fade = new QGraphicsOpacityEffect(w);
    fade->setOpacity(0.38);
    w->setGraphicsEffect(fade);
  }
}

}  // namespace

CalibRow::CalibRow(ArrangementSource& source, const DisplayInfo& display, const QString& label, bool editing,
                   QWidget* parent)
    : QWidget(parent), source_(source), display_(display), label_(label), editing_(editing) {
  // SizeCalibrationPanel::rebuild() finds an existing row by this name, so the prefix must be the
  // same in both places.
  setObjectName(QStringLiteral("calib-row:") + display.gdiName);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  content_ = new QWidget(this);
  content_->setFixedHeight(kRowHeight);
  outer->addWidget(content_);
  auto* row = new QHBoxLayout(content_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kGap);

  auto* names = new QWidget(content_);
  names->setFixedWidth(kNameWidth);
  auto* col = new QVBoxLayout(names);
  col->setContentsMargins(0, 2, 0, 2);
  col->setSpacing(1);
  name_ = new QelElidedText(QString(), QelType::body(12, 500).font(), QelColors::textTitle(), 1, names);
  detail_ = new QelElidedText(QString(), QelType::body(11).font(), QelColors::textMuted(), 1, names);
  name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  detail_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  col->addWidget(name_);
  col->addWidget(detail_);
  row->addWidget(names);

  const QString gdi = display.gdiName;
  auto* fd = new FieldBox(QStringLiteral("calib-d:") + gdi, QStringLiteral("″"), content_);
  auto* fw = new FieldBox(QStringLiteral("calib-w:") + gdi, QStringLiteral("mm"), content_);
  auto* fh = new FieldBox(QStringLiteral("calib-h:") + gdi, QStringLiteral("mm"), content_);
  d_ = fd->edit;
  w_ = fw->edit;
  h_ = fh->edit;
  row->addWidget(fd);
  row->addWidget(fw);
  row->addWidget(fh);
  const std::pair<QLineEdit*, Field> fields[] = {{d_, Field::diagonal}, {w_, Field::width}, {h_, Field::height}};
  for (const auto& [edit, f] : fields) {
    // A plain copy for the lambdas, since C++17 does not let them capture a structured binding.
    const Field which = f;
    // textEdited fires for the user's edits but not for setText(), so the values writeAll() puts
    // into the linked fields do not come back here as typing.
    connect(edit, &QLineEdit::textEdited, this, [this, which] { typed(which); });
    connect(edit, &QLineEdit::returnPressed, this, [this, which] { submitted(which); });
    edit->installEventFilter(this);
  }

  // Sending no value drops the manual diagonal. The row leaves its own fields alone here; they
  // follow when the source emits changed and external() reads the size again.
  reset_ = new HoverIconButton(StockIcon{kResetIcon}, 16, QelColors::textBody(),
                               [this] { source_.setDisplayDiagonal(display_.gdiName, std::nullopt); },
                               S::t(QStringLiteral("Mặc định nhà sản xuất — bỏ số chỉnh tay của màn này, dùng lại kích "
                                                   "thước EDID / tablet báo."),
                                    QStringLiteral("Manufacturer default — discard this display's manual value and use "
                                                   "the EDID / tablet-reported size.")),
                               kResetWidth, content_);
  reset_->setObjectName(QStringLiteral("calib-reset:") + gdi);
  row->addWidget(reset_);
  row->addStretch(1);

  // The diagonal comes from the two sides, at 25.4 mm to the inch: 400 × 300 mm gives 500 mm, or
  // 19.69 inches. It must be set before writeAll(), which derives all three fields from it.
  if (const auto p = phys()) diagonal_ = std::hypot(p->sizeMm.width, p->sizeMm.height) / 25.4;
  writeAll();
  refreshLabels();
  listen_ = connect(&source_, &ArrangementSource::changed, this, [this] { external(); });
}

// Disconnected by hand because Qt would do it only in the QObject destructor, when the members
// external() uses are already gone.
CalibRow::~CalibRow() { disconnect(listen_); }

// Leaves diagonal_ and the field texts alone, so a rebuild in the middle of typing loses nothing.
// New sizes arrive through external() instead.
void CalibRow::refresh(const DisplayInfo& display, const QString& label, bool editing) {
  display_ = display;
  label_ = label;
  editing_ = editing;
  refreshLabels();
}

QLineEdit* CalibRow::field(Field f) const {
  switch (f) {
    case Field::diagonal: return d_;
    case Field::width: return w_;
    case Field::height: break;
  }
  return h_;
}

QString CalibRow::nameText() const { return name_->text(); }
QString CalibRow::detailText() const { return detail_->text(); }

// Looked up again on each call and not kept, so the row follows the source. An empty result means
// the size is unknown, and the editing methods then do nothing.
std::optional<DisplayPhysical> CalibRow::phys() const {
  const auto all = source_.displayPhysical();
  const auto it = all.constFind(display_.gdiName);
  if (it == all.cend()) return std::nullopt;
  return *it;
}

// Gives a default PhysSize when the size is unknown; callers that divide by a side check first
// that it is above zero.
PhysSize CalibRow::mmFor(double inches) const {
  const auto p = phys();
  return p ? p->sizeForDiagonal(inches) : PhysSize{};
}

// Takes care of everything but the numbers: whether the row is shown, its texts, and which
// controls can be used. Without a physical size the content is hidden and the row shrinks to no
// height.
void CalibRow::refreshLabels() {
  const auto p = phys();
  content_->setVisible(p.has_value());
  setFixedHeight(p ? kRowHeight : 0);
  name_->setText(label_ + (display_.isPrimary ? S::t(QStringLiteral(" (chính)"), QStringLiteral(" (main)")) : QString()));
  if (p) {
    detail_->setText(QString::number(display_.width) + QStringLiteral("×") + QString::number(display_.height) +
                     QStringLiteral(" · ") + physicalSourceLabel(p->source));
    detail_->setColour(p->needsCheck ? QelColors::textBody() : QelColors::textMuted());
  }
  // A field's box is painted again when the field turns on or off.
  const bool on = editing_ && p.has_value();
  for (auto* f : {d_, w_, h_}) {
    // Skips fields already in the right state. With on true, a disabled field has the attribute
    // equal to on and is switched; an enabled one differs and is left alone.
    if (f->testAttribute(Qt::WA_Disabled) != on) continue;
    f->setEnabled(on);
    f->parentWidget()->update();
  }
  // Reset is offered only during editing and only for a size set by the user, as there is no
  // manual value to drop otherwise.
  dim(reset_, editing_ && p && p->source == PhysicalSource::user);
}

// The field named by typing is left out, because setText() would replace the text under the
// cursor: a typed 27 would turn into 27.00 before the next digit.
void CalibRow::writeAll(std::optional<Field> typing) {
  const PhysSize s = mmFor(diagonal_);
  if (typing != Field::width) w_->setText(QString::number(s.width, 'f', 1));
  if (typing != Field::height) h_->setText(QString::number(s.height, 'f', 1));
  if (typing != Field::diagonal) d_->setText(QString::number(diagonal_, 'f', 2));
}

std::optional<double> CalibRow::num(Field f) const {
  QString text = field(f)->text().trimmed();
  text.replace(QLatin1Char(','), QLatin1Char('.'));
  bool ok = false;
  const double v = text.toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Turns any field into a diagonal. The sides scale with it, so at 25 inches and 500 mm wide, a
// typed width of 520 gives 25 × 520 / 500 = 26 inches. Empty, unreadable, zero or negative input
// gives no value.
std::optional<double> CalibRow::diagFrom(Field f) const {
  const auto v = num(f);
  if (!v || *v <= 0) return std::nullopt;
  if (f == Field::diagonal) return v;
  const PhysSize s = mmFor(diagonal_);
  const double dim = f == Field::width ? s.width : s.height;
  // Written as a negation so that NaN is refused along with zero, before the division below.
  if (!(dim > 0)) return std::nullopt;
  const double d = diagonal_ * *v / dim;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The one place where input changes the diagonal. It is stored before the source is told, so that
// a changed signal reporting the same size finds no difference in external() and leaves the typed
// text alone. The clamp can make a typed field differ from the stored value: 130 typed at 100
// inches stores 120, and the field shows 120.00 only after Enter.
void CalibRow::set(double inches, std::optional<Field> typing) {
  diagonal_ = std::clamp(inches, kMinInch, kMaxInch);
  writeAll(typing);
  update();
  source_.setDisplayDiagonal(display_.gdiName, diagonal_);
}

// Applies typing as it happens, but only between half and twice the current diagonal, so
// half-typed numbers do no harm. On the way from 24 to 27 inches, the lone "2" is below 12 and
// ignored, then "27" is applied. A larger jump needs Enter.
void CalibRow::typed(Field f) {
  if (!editing_ || !phys()) return;
  const auto d = diagFrom(f);
  if (!d || *d < 0.5 * diagonal_ || *d > 2 * diagonal_ || std::abs(*d - diagonal_) < 1e-9) return;
  set(*d, f);
}

// Enter accepts the whole allowed range, not just half to twice. Bad or out-of-range input falls
// back to the current diagonal, and since no field is named as being typed, all three are
// rewritten and the bad text disappears.
void CalibRow::submitted(Field f) {
  if (!editing_ || !phys()) return;
  auto d = diagFrom(f);
  if (!d || *d < kMinInch || *d > kMaxInch) d = diagonal_;
  set(*d);
}

// Steps from the stored diagonal, not from the rounded text in the field, so rounding does not add
// up over many steps. One step on the diagonal is 1 / 25.4 inch: 27.00 becomes 27.04.
void CalibRow::step(Field f, int step) {
  if (!editing_ || !phys()) return;
  if (f == Field::diagonal) {
    set(diagonal_ + step / 25.4);
    return;
  }
  const PhysSize s = mmFor(diagonal_);
  const double v = f == Field::width ? s.width : s.height;
  // Scales the diagonal so that this side changes by a millimetre: 500 mm up one multiplies it by
  // 501 / 500. A step that would leave the side under 10 mm is ignored, and the test for v above
  // zero protects the division.
  if (v > 0 && v + step >= 10) set(diagonal_ * (v + step) / v);
}

// Watches the three line edits. Returning true keeps a handled key or wheel turn from the edit and
// from the scroll view around the rows; when not editing, events go their usual way.
bool CalibRow::eventFilter(QObject* watched, QEvent* event) {
  std::optional<Field> f;
  if (watched == d_) f = Field::diagonal;
  else if (watched == w_) f = Field::width;
  else if (watched == h_) f = Field::height;
  if (!f || !editing_) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress) {
    const auto* k = static_cast<QKeyEvent*>(event);
    if (k->key() == Qt::Key_Up || k->key() == Qt::Key_Down) {
      step(*f, k->key() == Qt::Key_Up ? 1 : -1);
      return true;
    }
  } else if (event->type() == QEvent::Wheel) {
    const auto* wheel = static_cast<QWheelEvent*>(event);
    const int dy = wheel->angleDelta().y();
    if (dy == 0) return QWidget::eventFilter(watched, event);
    // Whole notches step; a fine wheel gathers its small movements first.
    if ((dy > 0) != (wheelRest_ > 0)) wheelRest_ = 0;
    wheelRest_ += dy;
    // Qt reports 120 for one wheel notch. Three movements of 50 make 150: one step is taken and 30
    // is kept for later. The remainder belongs to the row, so its three fields share it.
    while (std::abs(wheelRest_) >= 120) {
      const int s = wheelRest_ > 0 ? 1 : -1;
      wheelRest_ -= s * 120;
      step(*f, s);
    }
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Takes over sizes changed elsewhere, including by reset. Labels are refreshed even when the
// diagonal is the same, because the size's source may have changed or the size may be gone; in the
// latter case the last diagonal is kept.
void CalibRow::external() {
  const auto p = phys();
  refreshLabels();
  if (!p) return;
  const double d = std::hypot(p->sizeMm.width, p->sizeMm.height) / 25.4;
  // The tolerance absorbs rounding from the trip through millimetres, so the row's own value
  // coming back does not overwrite what is being typed.
  if (std::abs(d - diagonal_) < 1e-6) return;
  diagonal_ = d;
  writeAll();
  update();
}

SizeCalibrationPanel::SizeCalibrationPanel(ArrangementSource& source, QWidget* parent)
    : QWidget(parent), source_(source) {
  setObjectName(QStringLiteral("size-calib-panel"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 10, 14, 10);
  col->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new QelIcon(StockIcon{kRulerIcon}, 16, QelColors::textTitle(), this));
  auto* title = new QelElidedText(QString(), QelType::heading(13).font(), QelColors::textTitle(), 1, this);
  title->setText(S::t(QStringLiteral("Cân chỉnh kích thước"), QStringLiteral("Size calibration")));
  title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  header->addWidget(title);
  header->addWidget(new QelInfoTip(
      S::t(QStringLiteral("Kích thước thật của từng màn (đường chéo / rộng / cao). Bấm Sửa: đoạn mép các màn đang chạm "
                          "nhau sáng lên như dải đèn neon đỏ. Kéo viên tên máy trên màn chính cho đèn trên hai màn "
                          "thẳng hàng với thân máy thật; lăn chuột trên viên = đổi cỡ 1 mm. Ô số: gõ áp ngay; ↑ / ↓ "
                          "hoặc lăn chuột = 1 mm; ba ô liên kết. Xong bấm Lưu."),
           QStringLiteral("Physical size of each display (diagonal / width / height). Press Edit: the stretch of edge "
                          "where two displays meet lights up like a red neon strip. Drag the device name on the main "
                          "display until the lights on both screens line up with the real devices; scroll on it = 1 "
                          "mm size change. Fields: type to apply; ↑ / ↓ or the mouse wheel = 1 mm; the three values "
                          "are linked. Press Save when done.")),
      this));
  header->addStretch(1);
  // Only flips the mode in the source. The button's label and icon and the hint change in
  // rebuild(), which reads the mode back.
  edit_ = new QelButton(QString(), [this] { source_.setSizeCalibration(!source_.sizeCalibration()); },
                        QelButtonKind::secondary, std::nullopt, false, this);
  edit_->setObjectName(QStringLiteral("size-calib-edit"));
  header->addWidget(edit_);
  col->addLayout(header);

  hint_ = new QelElidedText(QString(), QelType::body(12).font(), QelColors::textBody(), 1, this);
  hint_->setText(S::t(QStringLiteral("Kéo viên tên máy trên màn chính cho hai dải đèn thẳng hàng · xong bấm Lưu"),
                      QStringLiteral("Drag the device name on the main display until both lights line up · press "
                                     "Save when done")));
  hint_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  col->addWidget(hint_);
  col->addSpacing(8);

  auto* heads = new QHBoxLayout;
  heads->setSpacing(CalibRow::kGap);
  auto head = [&](const QString& text, int width, Qt::Alignment align) {
    auto* l = new QelElidedText(QString(), QelType::body(11).font(), QelColors::textMuted(), 1, this);
    l->setText(text);
    l->setAlignment(align);
    l->setFixedWidth(width);
    heads->addWidget(l);
  };
  head(S::t(QStringLiteral("Màn"), QStringLiteral("Display")), CalibRow::kNameWidth, Qt::AlignLeft);
  head(S::t(QStringLiteral("Đường chéo (″)"), QStringLiteral("Diagonal (″)")), CalibRow::kFieldWidth, Qt::AlignHCenter);
  head(S::t(QStringLiteral("Rộng (mm)"), QStringLiteral("Width (mm)")), CalibRow::kFieldWidth, Qt::AlignHCenter);
  head(S::t(QStringLiteral("Cao (mm)"), QStringLiteral("Height (mm)")), CalibRow::kFieldWidth, Qt::AlignHCenter);
  // Keeps the reset buttons' column free, so the heads line up with the fields, whose widths and
  // gap come from the same constants.
  heads->addSpacing(CalibRow::kResetWidth);
  heads->addStretch(1);
  col->addLayout(heads);
  col->addSpacing(4);

  rowsBox_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rowsBox_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(4);
  // The stretch stays last and holds the rows at the top; rebuild() inserts rows by index from 0,
  // ahead of it.
  rowsLayout_->addStretch(1);
  scroll_ = new QelScrollView(rowsBox_, QelColors::textMuted(), {}, 0, {}, source_.clock(), this);
  col->addWidget(scroll_, 1);
  // Called last because it needs the button, the hint and the scroll view. With no displays it
  // just sets the starting label, hint and height.
  rebuild({}, {});
}

// The layout is the only list of rows. The stretch has no widget and drops out at the cast, as do
// rows already taken out but not yet deleted.
QList<CalibRow*> SizeCalibrationPanel::rows() const {
  QList<CalibRow*> out;
  for (int i = 0; i < rowsLayout_->count(); ++i)
    if (auto* r = qobject_cast<CalibRow*>(rowsLayout_->itemAt(i)->widget())) out << r;
  return out;
}

void SizeCalibrationPanel::rebuild(const QList<DisplayInfo>& displays, const NameOf& nameOf) {
  const bool editing = source_.sizeCalibration();
  edit_->setLabel(editing ? S::t(QStringLiteral("Lưu"), QStringLiteral("Save")) : S::t(QStringLiteral("Sửa"), QStringLiteral("Edit")));
  edit_->setIcon(StockIcon{editing ? kCheckIcon : kTuneIcon});
  hint_->setVisible(editing);

  // The primary first, the others in their order.
  QList<DisplayInfo> order;
  for (const auto& d : displays)
    if (d.isPrimary) order << d;
  for (const auto& d : displays)
    if (!d.isPrimary) order << d;

  QList<CalibRow*> old = rows();
  // Taking a row out of the layout does not delete it: it remains a child of rowsBox_ and can be
  // inserted again in the new order.
  for (auto* r : old) rowsLayout_->removeWidget(r);
  int at = 0;
  QSet<QString> seen;
  for (const auto& d : order) {
    // Rows are identified by gdiName, so a repeated name gets one row. The first entry wins, which
    // is the primary if it is among them.
    if (seen.contains(d.gdiName)) continue;
    seen.insert(d.gdiName);
    const QString key = QStringLiteral("calib-row:") + d.gdiName;
    const QString name = nameOf ? nameOf(d) : d.gdiName;
    CalibRow* row = nullptr;
    for (auto* r : old)
      if (r->objectName() == key) row = r;
    if (row) {
      // What is left in old after the loop are the rows whose display is gone.
      old.removeOne(row);
      row->refresh(d, name, editing);
    } else {
      row = new CalibRow(source_, d, name, editing, rowsBox_);
    }
    rowsLayout_->insertWidget(at++, row);
  }
  // A row may be running its own handler (a press, a typed value) when its display goes.
  for (auto* r : old) {
    // Hidden at once, since deleteLater() waits for the event loop and the row would stay visible
    // outside the layout until then.
    r->hide();
    r->deleteLater();
  }

  int content = 0;
  // Each shown row counts 44 plus the spacing of 4, so three rows need 144. Rows of unknown size
  // have no height and add nothing.
  for (auto* r : rows()) content += r->height() > 0 ? r->maximumHeight() + rowsLayout_->spacing() : 0;
  // Rows beyond the panel's maximum height scroll. The hint's visibility must already be set
  // above, because fixedHeight() counts it.
  scroll_->setFixedHeight(std::max(0, std::min(content, kMaxHeight - fixedHeight())));
  updateGeometry();
}

// Height of everything but the rows. The 8 and 4 repeat the spacings added in the constructor and
// 20 is allowed for the column heads, so a layout change there must be made here too.
// isVisibleTo() is used because isVisible() is false for as long as the panel itself is not shown.
int SizeCalibrationPanel::fixedHeight() const {
  const QMargins m = contentsMargins() + layout()->contentsMargins();
  return m.top() + m.bottom() + QelButton::kHeight + (hint_->isVisibleTo(this) ? hint_->sizeHint().height() : 0) + 8 +
         20 + 4;
}

QSize SizeCalibrationPanel::sizeHint() const {
  return {QWidget::sizeHint().width(), std::min(kMaxHeight, layout()->sizeHint().height())};
}

void SizeCalibrationPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QelColors::glassBorder(), 1));
  p.setBrush(QelColors::bgSurface());
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

}  // namespace app::ui
