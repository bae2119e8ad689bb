// The size-calibration table on a manual clock: typed values with a decimal comma, the 0.5–2×
// guard while typing, the 3–120″ range on Enter, 1 mm steps by key and wheel with the 10 mm
// floor, the reset button only for a user size, and the panel's order, button and scrolling.
#include "app/ui/display/arrangement/size_calibration_panel.h"

#include "app/ui/display/arrangement/arrangement_geometry.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/motion/core/qel_motion.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/ui/window_keys.h"
#include "tests/ui_arrangement/arrangement_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using app::ui::CalibRow;
using app::ui::SizeCalibrationPanel;
using Field = app::ui::CalibRow::Field;
using testing_support::settle;
using ui_arrangement::FakeArrangementSource;
using ui_arrangement::display;
using ui_arrangement::physical;

// Runs the real panel against the fake source. The signal closes the loop: an edit in a row calls
// the source, the source emits changed(), and the fixture rebuilds the panel from the new state
// before the edit returns.
class CalibTest : public ui_arrangement::ArrangementUiTest {
 protected:
  void SetUp() override {
    ArrangementUiTest::SetUp();
    // The primary is listed second: its row still comes first.
    src.displays_ = {display(B, 1920, 0, 1280, 800, false, true), display(A, 0, 0, 1920, 1080, true)};
    src.phys_.insert(A, physical(528, 297, 1920, 1080));  // exactly 16:9
    src.phys_.insert(B, physical(260, 163, 1280, 800, app::PhysicalSource::tablet));
    src.router_ = true;
    src.calibrating_ = true;
    auto* col = openWindow(760, 400);
    panel = new SizeCalibrationPanel(src, window.get());
    col->addWidget(panel);
    col->addStretch(1);
    // The panel is the context object, so the connection ends with it and a late signal cannot
    // reach a deleted panel.
    QObject::connect(&src, &FakeArrangementSource::changed, panel, [this] { rebuild(); });
    rebuild();
    showWindow();
  }

  // The name function captures its own copy of the list, so it stays valid if the panel keeps it
  // after this call or src.displays_ changes meanwhile.
  void rebuild() {
    const auto displays = src.displays_;
    panel->rebuild(displays, [displays](const app::DisplayInfo& d) { return app::ui::displayNameOf(d, displays); });
  }
  // Finds a row by object name rather than by position, since the panel orders rows differently
  // from src.displays_. Null when the display has no row.
  CalibRow* row(const QString& gdi) const {
    for (auto* r : panel->rows())
      if (r->objectName() == QStringLiteral("calib-row:") + gdi) return r;
    return nullptr;
  }
  QLineEdit* field(const QString& prefix, const QString& gdi) const {
    return window->findChild<QLineEdit*>(prefix + gdi);
  }
  // Clicks into a field and replaces its text by typing through the window.
  void typeInto(QLineEdit* f, const QString& text) {
    QTest::mouseClick(f, Qt::LeftButton, Qt::NoModifier, f->rect().center());
    ui_test::keyInto(f, Qt::Key_A, Qt::ControlModifier);
    ui_test::keyInto(f, Qt::Key_Backspace);
    ui_test::typeInto(f, text);
  }
  // Removes all "diagonal" calls and returns the value of the newest, so a second call in a row
  // gives nothing. Empty stands both for no call and for a reset call; a test that must tell them
  // apart uses take() itself.
  std::optional<double> lastDiagonal() {
    const auto calls = src.take(QStringLiteral("diagonal"));
    if (calls.isEmpty()) return std::nullopt;
    return calls.last().inches;
  }
  static QString mm(double v) { return QString::number(v, 'f', 1); }

  SizeCalibrationPanel* panel = nullptr;
};

TEST_F(CalibTest, TheTableListsThePrimaryFirstAndSwitchesTheMode) {
  const auto rows = panel->rows();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->objectName(), QStringLiteral("calib-row:") + A);
  EXPECT_EQ(rows[0]->nameText(), QStringLiteral("Display 1 (main)"));
  EXPECT_EQ(rows[0]->detailText(), QStringLiteral("1920×1080 · EDID"));
  EXPECT_EQ(rows[1]->nameText(), QStringLiteral("Virtual display"));
  EXPECT_EQ(rows[1]->detailText(), QStringLiteral("1280×800 · from tablet"));
  // hypot(528, 297) is 605.8 mm, and divided by 25.4 that is 23.85″.
  EXPECT_EQ(field(QStringLiteral("calib-d:"), A)->text(), QStringLiteral("23.85"));
  EXPECT_EQ(field(QStringLiteral("calib-w:"), A)->text(), QStringLiteral("528.0"));
  EXPECT_EQ(field(QStringLiteral("calib-h:"), A)->text(), QStringLiteral("297.0"));
  EXPECT_EQ(panel->editButton()->label(), QStringLiteral("Save"));
  EXPECT_TRUE(panel->hint()->isVisible());

  QTest::mouseClick(panel->editButton(), Qt::LeftButton, Qt::NoModifier, panel->editButton()->rect().center());
  // The click has already gone through the source and back into a rebuild, so the label, hint and
  // fields below can be read at once.
  EXPECT_FALSE(src.calibrating_);
  EXPECT_EQ(panel->editButton()->label(), QStringLiteral("Edit"));
  EXPECT_FALSE(panel->hint()->isVisible());
  EXPECT_FALSE(field(QStringLiteral("calib-d:"), A)->isEnabled());
  // The rows are the same widgets: nothing being typed is lost by a rebuild.
  EXPECT_EQ(panel->rows(), rows);
  // A display that leaves takes its row.
  src.displays_.removeFirst();
  // The first entry is B, although its row is second, so the row left is A's, still the same
  // widget.
  src.notify();
  ASSERT_EQ(panel->rows().size(), 1);
  EXPECT_EQ(panel->rows()[0], rows[0]);
}

TEST_F(CalibTest, ADecimalCommaIsAcceptedAndTheOtherFieldsFollow) {
  QLineEdit* d = field(QStringLiteral("calib-d:"), A);
  typeInto(d, QStringLiteral("24,5"));
  // Each keystroke may send a value of its own; only the last one counts here.
  EXPECT_EQ(lastDiagonal(), 24.5);
  EXPECT_EQ(d->text(), QStringLiteral("24,5")) << "the field being typed in is left as typed";
  // phys_ still holds the automatic size, so this works out the expected fields independently of
  // the override: about 542.4 by 305.1 mm for 24.5″.
  const app::PhysSize s = src.phys_[A].sizeForDiagonal(24.5);
  EXPECT_EQ(field(QStringLiteral("calib-w:"), A)->text(), mm(s.width));
  EXPECT_EQ(field(QStringLiteral("calib-h:"), A)->text(), mm(s.height));
  EXPECT_DOUBLE_EQ(row(A)->diagonal(), 24.5);
  EXPECT_EQ(row(A)->detailText(), QStringLiteral("1920×1080 · manual"));
}

TEST_F(CalibTest, TypingBeyondHalfOrTwiceTheDiagonalWaitsForEnter) {
  QLineEdit* w = field(QStringLiteral("calib-w:"), A);
  // No step on the way falls inside the guard either: 1, 12 and 120 mm are under half of 528 mm,
  // and 1200 mm is over twice it.
  typeInto(w, QStringLiteral("1200"));  // 54″: more than twice 23.8″
  EXPECT_FALSE(lastDiagonal());
  EXPECT_EQ(w->text(), QStringLiteral("1200"));
  ui_test::keyInto(w, Qt::Key_Return);
  // The shape is fixed, so the diagonal grows with the width: 23.85 × 1200 / 528 is about 54.2″.
  const double expected = std::hypot(528.0, 297.0) / 25.4 * 1200 / 528;
  ASSERT_TRUE(lastDiagonal().has_value());
  EXPECT_NEAR(row(A)->diagonal(), expected, 1e-9);
  EXPECT_EQ(w->text(), QStringLiteral("1200.0")) << "Enter rewrites all three";

  // Garbage, zero and negative values change nothing while typing; Enter restores the fields.
  for (const QString& text : {QStringLiteral("abc"), QStringLiteral("0"), QStringLiteral("-5"), QStringLiteral("")}) {
    SCOPED_TRACE(text.toStdString());
    // The size accepted above carries over, so this is about 54.2″ and not the automatic 23.85″.
    const double before = row(A)->diagonal();
    QLineEdit* d = field(QStringLiteral("calib-d:"), A);
    typeInto(d, text);
    EXPECT_EQ(d->text(), text);
    EXPECT_FALSE(lastDiagonal());
    ui_test::keyInto(d, Qt::Key_Return);
    // Enter on a refused text still makes a call: it sends the row's own diagonal again,
    // unrounded, which is why an exact comparison holds.
    EXPECT_EQ(lastDiagonal(), before);
    EXPECT_EQ(d->text(), QString::number(before, 'f', 2));
  }
}

TEST_F(CalibTest, EnterAcceptsExactly3To120Inches) {
  struct Case {
    const char* typed;
    bool accepted;
    double value;
  };
  // The cases share one row and run in order, each starting from the size the one before it left.
  // A refused value is therefore compared with the row's current diagonal, not with a fixed
  // number.
  const Case cases[] = {{"3", true, 3}, {"120", true, 120}, {"2.99", false, 0}, {"120.01", false, 0},
                        {"3,5", true, 3.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    QLineEdit* d = field(QStringLiteral("calib-d:"), A);
    typeInto(d, QString::fromLatin1(c.typed));
    // Typing may already apply a value within the guard; Enter leaves the row's own value.
    const double current = row(A)->diagonal();
    // Drops what typing sent, so the call read below can only come from Enter.
    src.calls.clear();
    ui_test::keyInto(d, Qt::Key_Return);
    const auto sent = lastDiagonal();
    ASSERT_TRUE(sent.has_value());
    EXPECT_DOUBLE_EQ(*sent, c.accepted ? c.value : current);
    EXPECT_DOUBLE_EQ(row(A)->diagonal(), *sent);
    EXPECT_EQ(d->text(), QString::number(*sent, 'f', 2));
  }
}

TEST_F(CalibTest, ArrowKeysAndTheWheelStepOneMillimetre) {
  QLineEdit* d = field(QStringLiteral("calib-d:"), A);
  QTest::mouseClick(d, Qt::LeftButton, Qt::NoModifier, d->rect().center());
  const double start = row(A)->diagonal();
  ui_test::keyInto(d, Qt::Key_Up);
  // One millimetre of diagonal is 1 / 25.4, about 0.039″. The tight tolerance also shows that the
  // step starts from the stored 23.8504″ and not from the rounded 23.85 in the field.
  EXPECT_NEAR(*lastDiagonal(), start + 1 / 25.4, 1e-12);
  ui_test::keyInto(d, Qt::Key_Down);
  EXPECT_NEAR(*lastDiagonal(), start, 1e-12);

  // A wheel notch over the width field widens the display by 1 mm; the table does not scroll.
  QLineEdit* w = field(QStringLiteral("calib-w:"), A);
  // Sends the event straight to the widget and reports whether it was accepted. An ignored wheel
  // event would pass on to the parents, where it could scroll the table. A dy of 120 is one notch.
  const auto wheel = [](QWidget* target, int dy) {
    QWheelEvent e(QPointF(target->rect().center()), QPointF(target->mapToGlobal(target->rect().center())), QPoint(),
                  QPoint(0, dy), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &e);
    return e.isAccepted();
  };
  // The step is in width, not diagonal: going from 528 to 529 mm lengthens the diagonal by about
  // 1.15 mm, so the check converts back to a width.
  const double w0 = src.phys_[A].sizeForDiagonal(row(A)->diagonal()).width;
  EXPECT_TRUE(wheel(w, 120));
  EXPECT_NEAR(src.phys_[A].sizeForDiagonal(*lastDiagonal()).width, w0 + 1, 1e-9);
  // Half notches gather into one.
  EXPECT_TRUE(wheel(w, -60));
  // The half notch was accepted but sent nothing; the next one completes -120 and takes the width
  // back by 1 mm.
  EXPECT_FALSE(lastDiagonal());
  EXPECT_TRUE(wheel(w, -60));
  EXPECT_NEAR(src.phys_[A].sizeForDiagonal(*lastDiagonal()).width, w0, 1e-9);
}

TEST_F(CalibTest, StepsStopAt3InchesAndAt10Millimetres) {
  // A long thin display whose height is 10.4 mm.
  const QString C = QStringLiteral("\\\\.\\DISPLAY3");
  // The 1 by 1 mm size is only a start. The pixel shape of 10:1 is what the expected heights rest
  // on.
  app::DisplayPhysical thin = physical(1, 1, 1000, 100);
  // At 10:1 each inch of diagonal gives 25.4 × 100 / 1005, about 2.53 mm of height, so 10.4 mm
  // needs about 4.11″.
  const double inches = 10.4 / (25.4 * 100 / std::hypot(1000.0, 100.0));
  thin.sizeMm = thin.sizeForDiagonal(inches);
  src.displays_.append(display(C, 3200, 0, 1000, 100));
  src.phys_.insert(C, thin);
  rebuild();
  QLineEdit* h = field(QStringLiteral("calib-h:"), C);
  QTest::mouseClick(h, Qt::LeftButton, Qt::NoModifier, h->rect().center());
  ui_test::keyInto(h, Qt::Key_Down);
  // A step below the 10 mm floor is dropped without a call, unlike the step at 3″ further down,
  // which sends the limit again.
  EXPECT_FALSE(lastDiagonal()) << "9.4 mm is under the floor";
  ui_test::keyInto(h, Qt::Key_Up);
  ASSERT_TRUE(lastDiagonal());
  EXPECT_NEAR(thin.sizeForDiagonal(row(C)->diagonal()).height, 11.4, 1e-9);

  // At 3″ a step down sends 3″ again and the fields stay.
  QLineEdit* d = field(QStringLiteral("calib-d:"), A);
  typeInto(d, QStringLiteral("3"));
  ui_test::keyInto(d, Qt::Key_Return);
  // Forgets the calls from typing and Enter, which also sent 3, so the check sees the arrow key
  // alone.
  src.calls.clear();
  const QString w = field(QStringLiteral("calib-w:"), A)->text();
  ui_test::keyInto(d, Qt::Key_Down);
  // At 3″ this display is still about 66.4 by 37.4 mm, far above the 10 mm floor, so it is the
  // diagonal limit that holds here.
  EXPECT_EQ(lastDiagonal(), 3.0);
  EXPECT_EQ(d->text(), QStringLiteral("3.00"));
  EXPECT_EQ(field(QStringLiteral("calib-w:"), A)->text(), w);
}

// A refresh that changes nothing (the window's every statistics tick) paints no field again; the
// edit mode still turns the fields on and off.
TEST_F(CalibTest, ARefreshThatChangesNothingPaintsNoField) {
  // Lets the paints from showing the window finish first; otherwise they would be counted against
  // the refresh.
  settle();
  struct Paints : QObject {
    bool seen = false;
    // Only watches: returning false lets the event go on to its widget.
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) seen = true;
      return false;
    }
  } watch;
  QLineEdit* d = field(QStringLiteral("calib-d:"), A);
  ASSERT_TRUE(d && d->isEnabled());
  d->installEventFilter(&watch);
  // The parent is watched as well, so a repaint of what surrounds the field counts too.
  d->parentWidget()->installEventFilter(&watch);
  src.notify();
  settle();
  EXPECT_FALSE(watch.seen);
  src.setSizeCalibration(false);
  settle();
  EXPECT_FALSE(d->isEnabled());
  // Shows that the filter does see paints, so the false result after the plain refresh carries
  // weight.
  EXPECT_TRUE(watch.seen);
  src.setSizeCalibration(true);
  settle();
  EXPECT_TRUE(d->isEnabled());
  d->parentWidget()->removeEventFilter(&watch);
  d->removeEventFilter(&watch);
}

TEST_F(CalibTest, OutsideEditModeNothingIsAccepted) {
  src.setSizeCalibration(false);
  src.calls.clear();
  CalibRow* r = row(A);
  for (Field f : {Field::diagonal, Field::width, Field::height}) EXPECT_FALSE(r->field(f)->isEnabled());
  // Called directly, past the disabled field, so the row itself has to refuse the step.
  r->step(Field::diagonal, 1);
  QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(r->field(Field::width), &e);
  EXPECT_FALSE(lastDiagonal());
  // Written straight into the state, so no "diagonal" call is logged, and notify() has to follow.
  src.overrides_[A] = 25;  // a user size: the reset still waits for edit mode
  src.notify();
  EXPECT_FALSE(r->resetButton()->isEnabled());
}

TEST_F(CalibTest, ResetOnlyForAUserSizeAndTheFieldsFollowTheController) {
  EXPECT_FALSE(row(A)->resetButton()->isEnabled()) << "EDID size";
  EXPECT_FALSE(row(B)->resetButton()->isEnabled()) << "size from the tablet";
  // A change made elsewhere (the ruler's wheel) shows at once.
  src.overrides_[A] = 27;
  src.notify();
  EXPECT_EQ(field(QStringLiteral("calib-d:"), A)->text(), QStringLiteral("27.00"));
  EXPECT_EQ(field(QStringLiteral("calib-w:"), A)->text(), mm(src.phys_[A].sizeForDiagonal(27).width));
  ASSERT_TRUE(row(A)->resetButton()->isEnabled());
  QTest::mouseClick(row(A)->resetButton(), Qt::LeftButton, Qt::NoModifier, row(A)->resetButton()->rect().center());
  // Uses take() rather than lastDiagonal(), which would return empty for a missing call as well as
  // for a reset.
  const auto calls = src.take(QStringLiteral("diagonal"));
  ASSERT_EQ(calls.size(), 1);
  EXPECT_FALSE(calls[0].inches.has_value());
  // The automatic size was never overwritten, so dropping the override is enough to bring back
  // 23.85″.
  EXPECT_EQ(field(QStringLiteral("calib-d:"), A)->text(), QStringLiteral("23.85"));
  EXPECT_FALSE(row(A)->resetButton()->isEnabled());
}

TEST_F(CalibTest, ADisplayWithoutPhysicalSizeHasAnEmptyRowAndManyRowsScroll) {
  // B stays in displays_ and loses only its size, so its row still exists but takes no height.
  src.phys_.remove(B);
  // Ten more displays make twelve in all, enough to need more height than the panel may ask for.
  for (int i = 3; i <= 12; ++i) {
    const QString gdi = QStringLiteral("\\\\.\\DISPLAY%1").arg(i);
    src.displays_.append(display(gdi, 1920 * i, 0, 1920, 1080));
    src.phys_.insert(gdi, physical(527, 296, 1920, 1080));
  }
  rebuild();
  settle();
  EXPECT_EQ(row(B)->height(), 0);
  EXPECT_LE(panel->sizeHint().height(), SizeCalibrationPanel::kMaxHeight);
  // Named by number over the list; a name not in the list would read "Display ?".
  EXPECT_EQ(row(QStringLiteral("\\\\.\\DISPLAY12"))->nameText(), QStringLiteral("Display 11"));
  EXPECT_EQ(app::ui::displayNumberText(QStringLiteral("\\\\.\\DISPLAY99"), src.displays_), QStringLiteral("?"));
}

}  // namespace
