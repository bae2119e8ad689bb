// The display workspace over the real controller, its desktop and cursor router played on their
// channels: a drag in real size reaches the router at most once per 40 ms and the drop gives
// Windows new pixel positions; a wheel notch on a size field changes the display's size.
#include "app/ui/display/arrangement/arrangement_canvas.h"
#include "app/ui/display/arrangement/arrangement_workspace.h"
#include "app/ui/display/arrangement/size_calibration_panel.h"

#include "app/controller/dashboard_controller.h"
#include "app/controller/display/display_list.h"
#include "app/services/desktop/devices/cursor_router_client.h"
#include "app/services/desktop/devices/display_control_client.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "app/ui/motion/core/qel_motion.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/qt_app.h"

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using testing_support::runUntil;

// Runs the display workspace on a real controller whose two platform channels are scripted. The
// desk list stands for the desktop's state: answer() reports it when displays are listed and
// writes new positions into it when a layout is set, so a drop in the canvas comes back to the
// controller as a changed display list. The router channel records the clock time of each layout
// pushed to it, which is how the rate limit is measured. The controller must have read the
// displays before the workspace is built, so SetUp scripts the channels and refreshes first.
struct Desk {
  std::string gdi;
  int x, y, w, h;
  bool primary, isVirtual;
};

// Combines a gtest fixture with the controller fixture, which supplies the controller, the
// messenger and the manual clock. The motion code is given that same clock, so advancing it moves
// the widgets and the recorded push times together.
class ArrangementOnController : public ::testing::Test, public links_test::ControllerFixture {
 protected:
  void SetUp() override {
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
    desktop.onCall = [this](const engine::MethodCall& call) { answer(call); };
    router.reply("setLayout", MethodReply::Success(EncodableValue(int32_t(2))));
    // Both channels have a method called setLayout. On this one it carries the router's layout,
    // whereas on the desktop channel it carries pixel positions for the system.
    router.onCall = [this](const engine::MethodCall& call) {
      if (call.method == "setLayout") pushes.push_back(clock.nowMs());
    };
    refresh();
    window = std::make_unique<QWidget>();
    window->resize(900, 700);
    auto* col = new QVBoxLayout(window.get());
    ws = new app::ui::DisplayWorkspace(*c, window.get());
    col->addWidget(ws);
    window->show();
    testing_support::settle();
  }
  void TearDown() override {
    // The workspace refers to the controller, so it goes first. The callbacks capture this fixture
    // and the motion code holds a pointer to its clock, and both are detached before the fixture
    // is destroyed.
    window.reset();
    testing_support::settle();
    desktop.onCall = nullptr;
    router.onCall = nullptr;
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
  }

  // Prepares the reply at the moment the call arrives, from the desk as it is then. A list
  // requested after a setLayout therefore reports the positions that call has just stored.
  void answer(const engine::MethodCall& call) {
    if (call.method == "listDisplays") {
      EncodableList out;
      for (const auto& d : desk)
        out.push_back(EncodableMap{{EncodableValue("gdiName"), EncodableValue(d.gdi)},
                                   {EncodableValue("monitorName"), EncodableValue(std::string("Monitor"))},
                                   {EncodableValue("monitorId"), EncodableValue(d.gdi + "-id")},
                                   {EncodableValue("isVirtual"), EncodableValue(d.isVirtual)},
                                   {EncodableValue("isPrimary"), EncodableValue(d.primary)},
                                   {EncodableValue("posX"), EncodableValue(int32_t(d.x))},
                                   {EncodableValue("posY"), EncodableValue(int32_t(d.y))},
                                   {EncodableValue("width"), EncodableValue(int32_t(d.w))},
                                   {EncodableValue("height"), EncodableValue(int32_t(d.h))},
                                   {EncodableValue("refreshHz"), EncodableValue(int32_t(60))}});
      desktop.reply("listDisplays", MethodReply::Success(EncodableValue(out)));
    } else if (call.method == "getModes") {
      // An empty mode list, and below it a scale that is reported as unsupported, are enough for
      // these tests, which deal with positions and sizes.
      desktop.reply("getModes", MethodReply::Success(EncodableValue(EncodableList{})));
    } else if (call.method == "getScale") {
      desktop.reply("getScale", MethodReply::Success(EncodableMap{{EncodableValue("supported"), EncodableValue(false)}}));
    } else if (call.method == "setLayout") {
      // Windows takes the positions it is given.
      const auto* args = engine::AsMap(call.arguments);
      const auto* list = args ? engine::GetList(*args, "displays") : nullptr;
      // Without a readable list the loop runs over an empty one. The conditional yields a
      // temporary, which the range-for keeps alive until the loop ends.
      for (const auto& v : list ? *list : EncodableList{}) {
        const auto& m = *engine::AsMap(v);
        // Entries are matched by name, so a display left out of the call keeps its position and an
        // unknown name changes nothing. A missing coordinate counts as 0.
        for (auto& d : desk)
          if (d.gdi == *engine::GetString(m, "gdiName")) {
            d.x = int(engine::GetInt(m, "x").value_or(0));
            d.y = int(engine::GetInt(m, "y").value_or(0));
          }
      }
      desktop.reply("setLayout", MethodReply::Success(EncodableMap{{EncodableValue("success"), EncodableValue(true)},
                                                                  {EncodableValue("message"), EncodableValue(std::string("OK"))}}));
    }
  }

  // Reads the display list through the controller's own path and returns once that has finished,
  // so SetUp can go on with the displays known.
  void refresh() {
    bool done = false;
    // The pointers are passed as arguments because a coroutine copies its parameters into its own
    // frame, while captures would stay in the lambda object. The flag is set after the awaited
    // refresh has completed.
    auto run = [](app::DisplayList* list, bool* flag) -> QCoro::Task<> {
      co_await list->refreshDisplays();
      *flag = true;
    };
    app::spawn(run(ctx().displays, &done));
    ASSERT_TRUE(runUntil([&] { return done; }));
  }

  void send(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons) {
    QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  }

  const QString tab = QStringLiteral("\\\\.\\DISPLAY2");
  // The two displays touch at x 1920 with their tops level, so B starts at posY 0 and any other
  // value later shows that a new position has been read back.
  std::vector<Desk> desk{{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, false},
                         {"\\\\.\\DISPLAY2", 1920, 0, 1280, 800, false, true}};
  // The base class is constructed before these members, so the messenger they attach to already
  // exists.
  routes_test::ScriptedPlugin desktop{&messenger, app::DisplayControlClient::kChannel};
  routes_test::ScriptedPlugin router{&messenger, app::CursorRouterClient::kChannel};
  routes_test::ScriptedPlugin injector{&messenger, app::InputInjectorClient::kChannel};
  std::vector<qint64> pushes;
  std::unique_ptr<QWidget> window;
  app::ui::DisplayWorkspace* ws = nullptr;
};

TEST_F(ArrangementOnController, ARealSizeDragPushesZonesAtMostEvery40MsAndTheDropMovesThePixels) {
  ASSERT_TRUE(c->cursorRouterEnabled());
  ASSERT_TRUE(c->physLayout().contains(tab));
  auto* canvas = ws->canvas();
  ASSERT_TRUE(canvas->cardRect(tab));
  // A copy, since the layout in the controller changes during the drag and the old values are
  // needed at the end.
  const app::PhysRect before = *c->physLayout().find(tab);
  // Drops the pushes made while the workspace was starting, so the spacing is measured on the drag
  // alone.
  pushes.clear();
  desktop.clear();

  // A slow drag downwards: a move every 5 ms for 300 ms.
  const QPointF start = canvas->cardRect(tab)->center();
  send(canvas, QEvent::MouseButtonPress, start, Qt::LeftButton);
  for (int i = 1; i <= 60; ++i) {
    send(canvas, QEvent::MouseMove, start + QPointF(0, i), Qt::LeftButton);
    advance(5);
  }
  // Longer than the 40 ms interval, so a push still waiting when the last move was made goes out
  // before the count.
  advance(50);
  ASSERT_GE(pushes.size(), 2u);
  // The moves last 60 x 5 = 300 ms and 300 / 40 is 7 in whole numbers. Two more are allowed for
  // the push at the start and the one that trails the end, so at most 9 for 60 moves.
  EXPECT_LE(pushes.size(), 300u / 40 + 2);
  for (size_t i = 1; i < pushes.size(); ++i) EXPECT_GE(pushes[i] - pushes[i - 1], 40);
  EXPECT_EQ(desktop.count("setLayout"), 0) << "Windows is told only at the drop";

  send(canvas, QEvent::MouseButtonRelease, start + QPointF(0, 60), Qt::NoButton);
  // The drop is complete when the desktop has been told once and the controller has read the list
  // again, so the condition waits for both. The size check comes before the index, because the
  // list may be changing meanwhile.
  ASSERT_TRUE(runUntil([&] {
    testing_support::spin();
    return desktop.count("setLayout") == 1 && c->displays().size() == 2 && c->displays()[1].posY != 0;
  }));
  const app::PhysRect after = *c->physLayout().find(tab);
  EXPECT_GT(after.top, before.top + 10) << "moved down in millimetres";
  // The pointer moved straight down, so the left edge must be exactly the same, not merely close.
  EXPECT_DOUBLE_EQ(after.left, before.left) << "still docked on the right";
  EXPECT_EQ(c->displays()[1].posX, 1920);
  EXPECT_GT(c->displays()[1].posY, 0);
}

// The change goes from the field through the controller to the stored physical size and back to
// the field's text, so both ends are checked, along with the source of the size becoming the user.
TEST_F(ArrangementOnController, AWheelNotchOnTheHeightFieldChangesTheSizeBy1Mm) {
  const QString main = QStringLiteral("\\\\.\\DISPLAY1");
  // Calibration has to be on for the size field to be used; the settle that follows lets the panel
  // take up the new state.
  c->setSizeCalibration(true);
  testing_support::settle();
  auto* field = window->findChild<QLineEdit*>(QStringLiteral("calib-h:") + main);
  ASSERT_NE(field, nullptr);
  ASSERT_TRUE(field->isEnabled());
  const double h0 = c->displayPhysical()[main].sizeMm.height;
  // An angle delta of 120 is one notch of an ordinary wheel. The event goes directly to the field,
  // so neither focus nor the real pointer position plays a part.
  QWheelEvent e(QPointF(5, 5), field->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(field, &e);
  ASSERT_TRUE(runUntil([&] { return std::abs(c->displayPhysical()[main].sizeMm.height - h0 - 1) < 1e-6; }))
      << c->displayPhysical()[main].sizeMm.height;
  EXPECT_EQ(c->displayPhysical()[main].source, app::PhysicalSource::user);
  // Rounding to one decimal can put the text up to 0.05 away from the stored height: 297.46 would
  // read 297.5, which is 0.04 off. The extra 0.001 leaves room for floating-point error.
  EXPECT_NEAR(field->text().toDouble(), h0 + 1, 0.051) << "the field follows, to one decimal";
}

}  // namespace
