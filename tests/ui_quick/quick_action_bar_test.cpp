// The quick-action bar on a real controller without devices' links: what a press on a main part
// does, the chevron's popover and its rows, the busy spinner, the fill's colours and the value
// texts of the volume rows.
#include "app/ui/shell/quick/quick_action_bar.h"

#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/streams/stream_requests.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/popover.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/feedback/qel_radial_fill.h"
#include "app/ui/motion/feedback/qel_spinner.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/controller/device_links_fixture.h"

#include <QEnterEvent>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace app::ui {
namespace {

using testing_support::spin;

// Each QuickBarTest case puts a new bar in a small window over a controller fixture, changes
// sessions, pending state or volumes, sends mouse and key events, then reads back both the widgets
// and the controller. Screen switches are seen as text: a press ends in a line of fx.nativeLines,
// which screenMoves() cuts down to "from -> to", so no device has to answer. Session changes are
// followed by changed(), so that the bar has caught up before its state is read. Time is moved by
// hand through fx.advance(), which drives tooltip delays and fill animations. The volume text test
// needs none of this and calls a static function.
const std::vector<StreamFunction> kAll{StreamFunction::screen, StreamFunction::camera, StreamFunction::mic,
                                       StreamFunction::audio};

// Pins that the number is rounded before its sign is chosen: 29.6 becomes 30 and reads "+30 dB",
// while 0.4 and -0.4 both become a bare "0 dB", without "+0" or "-0". Percentages round the same
// way, so 99.5 reads "100%".
TEST(QaVolumeRowTest, ValueTexts) {
  struct Case {
    StreamFunction f;
    double value;
    const char* text;
  } cases[] = {
      {StreamFunction::mic, 6, "+6 dB"},       {StreamFunction::mic, 0, "0 dB"},
      {StreamFunction::mic, -12, "-12 dB"},    {StreamFunction::mic, 0.4, "0 dB"},
      {StreamFunction::mic, -0.4, "0 dB"},     {StreamFunction::mic, 29.6, "+30 dB"},
      {StreamFunction::audio, 70.4, "70%"},    {StreamFunction::audio, 0, "0%"},
      {StreamFunction::audio, 99.5, "100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(QaVolumeRow::valueText(c.f, c.value), QString::fromUtf8(c.text)) << c.value;
}

// Tests start with no session and with motion reduced, so widgets reach their final look without
// the clock being moved; a test that checks an animation turns motion back on itself.
class QuickBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the motion setting are in place before the bar is built, so its widgets never
    // run on real time.
    QelMotion::setClock(&fx.clock);
    QelMotion::setReduced(true);
    window = std::make_unique<QWidget>();
    window->resize(320, 600);
    auto* column = new QVBoxLayout(window.get());
    // The stretch pushes the bar to the bottom of the 600 px window, which leaves the room above
    // it that a popover opening upwards needs.
    column->addStretch(1);
    bar = new QuickActionBar(*fx.c);
    // Adding the bar to the layout makes the window its parent, so deleting the window deletes the
    // bar too.
    column->addWidget(bar);
    window->show();
    spin();
  }
  // The widgets go first, while the controller and clock they use still exist, and the spin lets
  // work queued by their deletion run. The motion settings are shared by the whole process, so
  // they are put back last; a clock pointer left set would outlive fx.
  void TearDown() override {
    window.reset();
    spin();
    QelMotion::setReduced(false);
    QelMotion::setClock(nullptr);
  }
  // An empty name becomes "Tab " plus the id, so session "A" shows up as "Tab A" in the expected
  // move lines.
  void addSession(const QString& id, const QString& name = {}) {
    ASSERT_TRUE(fx.ctx().sessions->registerSession(id, name.isEmpty() ? QStringLiteral("Tab ") + id : name,
                                                   QStringLiteral("127.0.0.1")));
  }
  // Tests that alter sessions directly call this afterwards: it emits the controller's signal by
  // hand and runs the event loop so the bar refreshes.
  void changed() {
    emit fx.c->changed();
    spin();
  }
  // Keeps what follows the first "]: " of each screen switch asked for by the UI, such as "- ->
  // Tab A" for a start or "Tab A -> (tat)" for a stop. The lines add up until a test clears
  // fx.nativeLines, so a one-item expectation also proves that no other switch was asked for
  // since.
  QStringList screenMoves() const {
    QStringList out;
    for (const QString& l : fx.nativeLines)
      if (l.contains(QStringLiteral("setScreenDevice[ui]"))) out << l.section(QStringLiteral("]: "), 1);
    return out;
  }
  void clickMain(StreamFunction f) {
    QTest::mouseClick(bar->button(f)->mainPart(), Qt::LeftButton);
    spin();
  }
  void clickChevron(StreamFunction f) {
    QTest::mouseClick(bar->button(f)->chevronPart(), Qt::LeftButton);
    spin();
  }

  // Declared before the window so that it is destroyed after it.
  links_test::ControllerFixture fx;
  std::unique_ptr<QWidget> window;
  QuickActionBar* bar = nullptr;
};

TEST_F(QuickBarTest, FourEqualButtonsInOrderWithGaps) {
  std::vector<QRect> r;
  for (StreamFunction f : kAll) r.push_back(bar->button(f)->geometry());
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].height(), QaSplitButton::kHeight);
    // The width left after margins and gaps need not divide by four, so the layout may give some
    // buttons one pixel more.
    EXPECT_LE(std::abs(r[i].width() - r[0].width()), 1) << "equal widths";
    if (i > 0) {
      // QRect::right() is the last pixel inside the rectangle, hence the extra 1: a button at 0
      // that is 70 wide has right() 69, and a neighbour starting at 75 leaves 75 - 69 - 1 = 5 px.
      EXPECT_EQ(r[i].left() - r[i - 1].right() - 1, QuickActionBar::kGap);
    }
  }
  EXPECT_EQ(bar->button(StreamFunction::screen)->chevronPart()->width(), QaSplitButton::kChevronWidth);
}

TEST_F(QuickBarTest, TheMainPartsTooltipIsItsLabelAfter300ms) {
  testing_support::English en;
  QaSplitButton* mic = bar->button(StreamFunction::mic);
  // The enter event is sent by hand, so the result does not depend on where the real pointer is.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(mic->mainPart(), &enter);
  // Stops one millisecond short of the delay, so the next single step proves the exact limit.
  fx.advance(QaSplitButton::kTooltipDelayMs - 1);
  EXPECT_FALSE(mic->tooltipDue());
  fx.advance(1);
  EXPECT_TRUE(mic->tooltipDue());
  EXPECT_EQ(mic->style().label, QStringLiteral("Mic"));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(mic->mainPart(), &leave);
  EXPECT_FALSE(mic->tooltipDue());
}

TEST_F(QuickBarTest, WithoutADeviceTheMainPartsAreDeadButTheChevronsOpen) {
  for (bool english : {false, true}) {
    // The guard lives for one pass of the outer loop: the first pass checks the Vietnamese text,
    // the second the English one, on the same bar.
    std::optional<testing_support::English> en;
    if (english) en.emplace();
    for (StreamFunction f : kAll) {
      SCOPED_TRACE(int(f));
      QaSplitButton* b = bar->button(f);
      EXPECT_FALSE(b->state().enabled);
      EXPECT_DOUBLE_EQ(b->iconOpacity(), 0.4);
      clickMain(f);
      EXPECT_FALSE(b->popover()->isOpen());
      clickChevron(f);
      ASSERT_TRUE(b->popover()->isOpen());
      QaDeviceMenu* menu = bar->menu(f);
      ASSERT_TRUE(menu);
      EXPECT_TRUE(menu->tiles().isEmpty());
      ASSERT_TRUE(menu->emptyText()->isVisible());
      auto* text = menu->emptyText()->findChild<QelElidedText*>(QStringLiteral("qa-no-device"));
      ASSERT_TRUE(text);
      EXPECT_EQ(text->text(), english ? QStringLiteral("No device connected.") : QStringLiteral("Chưa có thiết bị kết nối."));
      // Screen and camera have no level to set, so their menus have no volume row at all, with or
      // without a device.
      EXPECT_EQ(menu->volumeRow() != nullptr, f == StreamFunction::mic || f == StreamFunction::audio);
      EXPECT_EQ(b->popover()->panel()->width(), PopoverCard::kWidth);
      EXPECT_TRUE(b->popover()->placement().up) << "opens upwards";
      clickChevron(f);
      EXPECT_FALSE(b->popover()->isOpen());
    }
  }
  EXPECT_TRUE(screenMoves().isEmpty());
  EXPECT_FALSE(fx.c->pendingOf(StreamFunction::screen));
}

// Walks through the choice behind a press. With no holder, one device starts at once and two open
// the popover; with a holder, the active device stops and another one hands over to the active
// device.
TEST_F(QuickBarTest, MainPartTogglesPicksOrMovesToTheActiveDevice) {
  addSession("A");
  bar->setActiveDevice(QStringLiteral("A"));
  changed();
  QaSplitButton* screen = bar->button(StreamFunction::screen);
  EXPECT_TRUE(screen->state().enabled);
  EXPECT_FALSE(screen->state().pick) << "one device: no choice to make";
  clickMain(StreamFunction::screen);
  EXPECT_EQ(screenMoves(), QStringList{"- -> Tab A"}) << "starts on the only device";
  EXPECT_FALSE(screen->popover()->isOpen());

  // A holds it: pressing again stops it.
  fx.nativeLines.clear();
  // The hold is taken directly in the session registry, standing for a start that succeeded; the
  // press above only asked for one.
  ASSERT_TRUE(fx.ctx().sessions->acquire(StreamFunction::screen, "A"));
  changed();
  EXPECT_TRUE(screen->state().on);
  clickMain(StreamFunction::screen);
  EXPECT_EQ(screenMoves(), QStringList{"Tab A -> (tat)"});

  // Two devices, nobody holding it: the press opens the popover instead.
  addSession("B");
  // The stop asked for above may release the screen later. The pick state needs nobody holding it,
  // so the test waits for that before refreshing the bar.
  ASSERT_TRUE(fx.c->screenHolderId() == std::nullopt || testing_support::runUntil([&] { return !fx.c->screenHolderId(); }));
  fx.nativeLines.clear();
  changed();
  EXPECT_TRUE(screen->state().pick);
  clickMain(StreamFunction::screen);
  EXPECT_TRUE(screen->popover()->isOpen());
  EXPECT_TRUE(screenMoves().isEmpty());
  EXPECT_TRUE(screen->borderShown()) << "open and off: bordered";
  // Closes the popover again, so that the check after the next press shows that the move did not
  // open it.
  clickChevron(StreamFunction::screen);

  // B holds it while A is active: the press moves it to A.
  ASSERT_TRUE(fx.ctx().sessions->acquire(StreamFunction::screen, "B"));
  changed();
  EXPECT_FALSE(screen->state().pick);
  clickMain(StreamFunction::screen);
  EXPECT_FALSE(screen->popover()->isOpen());
  EXPECT_EQ(screenMoves(), QStringList{"Tab B -> Tab A"});

  // Keyboard: the focused main part presses with Space.
  fx.nativeLines.clear();
  ASSERT_TRUE(testing_support::runUntil([&] { return !fx.c->screenHolderId(); }));
  ASSERT_TRUE(fx.ctx().sessions->acquire(StreamFunction::screen, "A"));
  changed();
  screen->mainPart()->setFocus();
  QTest::keyClick(screen->mainPart(), Qt::Key_Space);
  spin();
  EXPECT_EQ(screenMoves(), QStringList{"Tab A -> (tat)"});
}

TEST_F(QuickBarTest, APendingChangeShowsASpinnerAndIgnoresPresses) {
  addSession("A");
  bar->setActiveDevice(QStringLiteral("A"));
  // Sets the pending mark without a real request behind it, so it stays until clearPending() and
  // the busy state can be examined at leisure.
  fx.ctx().streams->setPending(StreamFunction::screen, true);
  spin();
  QaSplitButton* screen = bar->button(StreamFunction::screen);
  EXPECT_TRUE(screen->state().busy);
  EXPECT_TRUE(screen->spinner()->isVisible());
  EXPECT_EQ(screen->spinner()->size(), QSize(16, 16));
  // The spinner's geometry is relative to the main part, while the main part's is relative to the
  // split button; the shift brings both into the same coordinates.
  EXPECT_TRUE(screen->mainPart()->geometry().contains(
      screen->spinner()->geometry().translated(screen->mainPart()->pos())));
  clickMain(StreamFunction::screen);
  EXPECT_TRUE(screenMoves().isEmpty());
  EXPECT_FALSE(bar->button(StreamFunction::camera)->spinner()->isVisible()) << "only the pending function";
  // The chevron still works while busy.
  clickChevron(StreamFunction::screen);
  EXPECT_TRUE(screen->popover()->isOpen());
  clickChevron(StreamFunction::screen);

  fx.ctx().streams->clearPending(StreamFunction::screen);
  spin();
  EXPECT_FALSE(screen->spinner()->isVisible());
  clickMain(StreamFunction::screen);
  // One move, not two: the press made while busy was dropped rather than kept for later.
  EXPECT_EQ(screenMoves(), QStringList{"- -> Tab A"});
}

TEST_F(QuickBarTest, TheFillInvertsTheContentAndKeepsItsMemoryKey) {
  addSession("A");
  bar->setActiveDevice(QStringLiteral("A"));
  QaSplitButton* cam = bar->button(StreamFunction::camera);
  EXPECT_FALSE(cam->filled());
  EXPECT_EQ(cam->iconColour(), QelColors::textBody());
  EXPECT_EQ(cam->chevronColour(), QelColors::textMuted());

  // Animated: the content turns once 45 % is covered, not before.
  QelMotion::setReduced(false);
  // Motion is on by now, so this switch runs as an animation; isOn() reports the target at once,
  // while filled() waits for the coverage.
  ASSERT_TRUE(fx.ctx().sessions->acquire(StreamFunction::camera, "A"));
  changed();
  EXPECT_TRUE(cam->fill()->isOn());
  EXPECT_FALSE(cam->filled());
  // Steps one frame at a time, so the colours are checked on the first frame that reaches the
  // threshold.
  while (cam->fill()->progress() < QaSplitButton::kFilledAt) {
    EXPECT_FALSE(cam->filled()) << cam->fill()->progress();
    fx.advance(QelMotion::kFrameMs);
  }
  EXPECT_TRUE(cam->filled());
  EXPECT_EQ(cam->iconColour(), QelColors::onAccent());
  QColor chevron = QelColors::onAccent();
  chevron.setAlphaF(0.6f);
  EXPECT_EQ(cam->chevronColour(), chevron);
  EXPECT_EQ(cam->chevron()->colour(), chevron);
  // Lets the animation run to its end, so the value remembered under the key is 1.0 when the next
  // fill reads it.
  fx.advance(QelRadialFill::kDurationMs);

  // A fill made again under the same key starts where the last switch left it.
  QelRadialFill again(QStringLiteral("qa.win.") + QString::number(quint32(QaFunctionStyle::of(StreamFunction::camera).icon)),
                      true, Qt::black, 12);
  EXPECT_DOUBLE_EQ(again.value(), 1.0);
  EXPECT_FALSE(cam->borderShown()) << "on: no border";
}

TEST_F(QuickBarTest, AnOpenPopoverFollowsTheControllerAndItsTilesAct) {
  addSession("A");
  // The name carries markup and two invisible direction characters. The tags must survive as
  // literal text and the direction characters must vanish, both in the tile and in the move line
  // at the end.
  addSession("B", QStringLiteral("<b>Tab</b> \u202Eevil\u202C"));
  bar->setActiveDevice(QStringLiteral("A"));
  changed();
  QaSplitButton* screen = bar->button(StreamFunction::screen);
  clickChevron(StreamFunction::screen);
  QaDeviceMenu* menu = bar->menu(StreamFunction::screen);
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->tiles().size(), 2);
  EXPECT_FALSE(menu->emptyText()->isVisible());
  EXPECT_EQ(menu->tiles()[1]->accessibleName(), QStringLiteral("<b>Tab</b> evil")) << "plain, no direction override";
  EXPECT_FALSE(menu->tiles()[0]->selected());
  const int panelHeight = screen->popover()->panel()->height();

  // A change of the controller leaves it open and moves the check mark.
  ASSERT_TRUE(fx.ctx().sessions->acquire(StreamFunction::screen, "B"));
  changed();
  ASSERT_TRUE(screen->popover()->isOpen());
  // The rest of the test keeps using this pointer, which holds only as long as refreshes do not
  // build a new menu.
  ASSERT_EQ(bar->menu(StreamFunction::screen), menu) << "the same content, updated in place";
  EXPECT_FALSE(menu->tiles()[0]->selected());
  EXPECT_TRUE(menu->tiles()[1]->selected());

  // A third device gets a tile and the panel grows; the one that leaves loses its tile.
  addSession("C");
  changed();
  ASSERT_EQ(menu->tiles().size(), 3);
  EXPECT_GT(screen->popover()->panel()->height(), panelHeight);
  fx.ctx().sessions->unregister("C");
  changed();
  ASSERT_EQ(menu->tiles().size(), 2);
  for (QelMenuTile* t : menu->tiles()) EXPECT_NE(t->objectName(), QStringLiteral("qa-device-C"));

  // Choosing a tile gives it that device and closes the popover.
  QTest::mouseClick(menu->tiles()[0], Qt::LeftButton);
  // B still holds the screen, so choosing A's tile is a move and not a start.
  spin();
  EXPECT_FALSE(screen->popover()->isOpen());
  EXPECT_EQ(screenMoves(), QStringList{"<b>Tab</b> evil -> Tab A"});
}

TEST_F(QuickBarTest, VolumeRowsReadAndSetTheControllersValues) {
  testing_support::English en;
  addSession("A");
  bar->setActiveDevice(QStringLiteral("A"));
  fx.c->setMicGainDb(6);
  spin();
  clickChevron(StreamFunction::mic);
  QaDeviceMenu* mic = bar->menu(StreamFunction::mic);
  ASSERT_TRUE(mic && mic->volumeRow());
  QaVolumeRow* row = mic->volumeRow();
  EXPECT_EQ(row->valueView()->text(), QStringLiteral("+6 dB"));
  EXPECT_DOUBLE_EQ(row->slider()->value(), 6);
  EXPECT_EQ(row->muteButton()->toolTip(), QStringLiteral("Mute"));

  // The slider sets the gain; the row follows the controller's rounded value.
  QTest::mouseClick(row->slider(), Qt::LeftButton, {}, QPoint(8, row->slider()->height() / 2));
  spin();
  EXPECT_DOUBLE_EQ(fx.c->micGainDb(), -30);
  EXPECT_EQ(row->valueView()->text(), QStringLiteral("-30 dB"));

  QTest::mouseClick(row->muteButton(), Qt::LeftButton);
  spin();
  EXPECT_TRUE(fx.c->micMuted());
  // While muted, the text gives way to "Off" and the slider loses its accent colour, so the row
  // does not suggest an audible level.
  EXPECT_EQ(row->valueView()->text(), QStringLiteral("Off"));
  EXPECT_EQ(row->muteButton()->toolTip(), QStringLiteral("Unmute"));
  EXPECT_EQ(row->slider()->accent(), QelColors::textMuted());
  QTest::mouseClick(row->muteButton(), Qt::LeftButton);
  spin();
  EXPECT_FALSE(fx.c->micMuted());
  clickChevron(StreamFunction::mic);

  // The speaker: the tablet's volume in percent.
  fx.c->setAndroidVolume(70.4);
  spin();
  clickChevron(StreamFunction::audio);
  QaDeviceMenu* speaker = bar->menu(StreamFunction::audio);
  ASSERT_TRUE(speaker && speaker->volumeRow());
  // The expected text is made from the controller's own value, so it holds whether the controller
  // keeps 70.4 or rounds it to 70; both read "70%".
  EXPECT_EQ(speaker->volumeRow()->valueView()->text(), QaVolumeRow::valueText(StreamFunction::audio, fx.c->androidVolume()));
  // The same press at the other end, 8 px from the right edge, must give the full 100.
  QTest::mouseClick(speaker->volumeRow()->slider(), Qt::LeftButton, {},
                    QPoint(speaker->volumeRow()->slider()->width() - 8, 5));
  spin();
  EXPECT_DOUBLE_EQ(fx.c->androidVolume(), 100);
  EXPECT_EQ(speaker->volumeRow()->valueView()->text(), QStringLiteral("100%"));
}

}  // namespace
}  // namespace app::ui
