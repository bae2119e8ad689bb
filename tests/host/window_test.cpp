/*
 * Drives the real host window with the application layer loaded and checks what the two do
 * together. Tests create the window, let the event loop run until the layer has shown or answered
 * something, and then look at the native window, the replies on the application channels and the
 * process log. Desktop events are sent directly to the native window, so their effects can be
 * checked as soon as the call returns. Some state belongs to the process, such as the resume count
 * and the display change receivers, so tests compare with an earlier value or clear it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QCoroTask>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/app_channel.h"
#include "app/ui/motion/core/qel_motion.h"
#include "host/host_window.h"
#include "host/links/ble/ble_service_state.h"
#include "host/links/wifi_direct/wifi_direct_state.h"
#include "host/plugins.h"
#include "host/power_resume.h"
#include "host/process_log.h"
#include "platform/base/known_folders.h"
#include "platform/desktop/windows/window_endpoint.h"
#include "platform/radio/bluetooth_air.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

using testing_support::ReadAll;
using testing_support::runUntil;
using testing_support::TempEnv;

namespace {

// The program's data folder, with the application layer this test program links (the one the
// program loads keeps its symbols to itself): one copy of the layer's state in the process.
engine::Project TestProject() {
  engine::Project p = engine::Project::FromDataFolder(platform::ProgramFolder().value() / "data");
  p.aotLibraryPath = platform::ProgramFolder().value() / "libqel_app.so";
  return p;
}

// Makes an asynchronous channel call look synchronous by running the event loop until the reply
// callback has filled out. When no reply comes in time, the expectation fails and the caller gets
// a default reply.
engine::MethodReply Call(engine::AppChannel& ch, const std::string& method, engine::EncodableValue args = {}) {
  std::optional<engine::MethodReply> out;
  ch.invoke(method, std::move(args), [&](engine::MethodReply r) { out = std::move(r); });
  EXPECT_TRUE(runUntil([&] { return out.has_value(); }));
  return out.value_or(engine::MethodReply{});
}

struct Fixture : ::testing::Test {
  // The Qt application has to exist before a test creates any widget, and the log must be open
  // before the window writes its first lines.
  Fixture() : log(env.dir() / "qel_screencast.log") {
    testing_support::qtApp();
    host::Log().OpenAt(log);
  }
  // Waits for background work in stages, radio jobs first, then the simulated air, then the worker
  // pool, and only then closes the log. The temporary environment is removed after this body, so
  // work still running would lose the root it uses.
  ~Fixture() override {
    // The radio plugins' work (the advertisement stopped at the window's end) finishes on this
    // test's system root; the advertisement's watchdog keeps running and only reads.
    const auto ble = host::BleServiceState::Process();
    // At most 2000 waits of 10 ms, which is 20 seconds. A stuck job then fails the next line
    // instead of hanging the run.
    for (int i = 0; i < 2000 && ble->JobsPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ble->JobsPending());
    // The air's own threads publish the stopped advertisement on this root too.
    EXPECT_TRUE(platform::ble::air::Settle());
    EXPECT_TRUE(host::Workers().WaitIdle(20000));
    host::Log().CloseForTest();
  }
  TempEnv env;
  std::filesystem::path log;
};

using HostWindowTest = Fixture;

}  // namespace

TEST_F(HostWindowTest, HostsTheApplicationLayerWhichShowsTheWindowWithItsOptions) {
  host::HostWindow window(TestProject());
  ASSERT_TRUE(window.CreateHostWindow("QEL", 10, 10, 1280, 720));
  auto* engine = window.controller()->engine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->PluginCount(), host::InProcessPlugins().size());
  EXPECT_FALSE(window.NativeHandle()->isVisible()) << "created hidden";
  EXPECT_EQ(window.NativeHandle()->geometry(), QRect(10, 10, 1280, 720)) << "the size asked for";
  ASSERT_TRUE(runUntil([&] { return window.NativeHandle()->isVisible(); }));
  // The layer replaces the 1280 by 720 the window was created with by its own size when it shows
  // the window, so the geometry check above has to come before the event loop runs.
  EXPECT_EQ(window.NativeHandle()->size(), QSize(1200, 820));
  EXPECT_EQ(window.NativeHandle()->minimumSize(), QSize(880, 720));
  EXPECT_TRUE(window.NativeHandle()->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(engine->AppRunning());
  EXPECT_EQ(window.NativeHandle()->windowTitle(), "QEL");
  EXPECT_EQ(window.NativeHandle()->findChild<QWidget*>("app_root")->window(), window.NativeHandle());
  // Other processes find it by class and title.
  auto found = platform::FindWindow(host::kMainWindowClass, "QEL");
  ASSERT_TRUE(found);
  EXPECT_FALSE(platform::IsIconic(*found));
}

// The request is given twice, as an argument for the application layer and as a flag for the
// window. The test first waits for a drawn frame, so the minimised state is checked on a running
// application.
TEST_F(HostWindowTest, StartedMinimisedIsMinimisedByTheApplicationLayer) {
  engine::Project project = TestProject();
  project.arguments = {"--minimized"};
  host::HostWindow window(project);
  window.SetStartMinimized(true);  // as the program does for this argument
  ASSERT_TRUE(window.CreateHostWindow("QEL", 10, 10, 1280, 720));
  auto* engine = window.controller()->engine();
  ASSERT_TRUE(runUntil([&] { return engine->FramesDrawn() >= 1 && engine->AppRunning(); }));
  ASSERT_TRUE(runUntil([&] { return window.NativeHandle()->isMinimized(); }));
}

TEST_F(HostWindowTest, FansOutDesktopEvents) {
  host::HostWindow window(TestProject());
  ASSERT_TRUE(window.CreateHostWindow("QEL", 10, 10, 1280, 720));
  std::vector<std::string> order;
  // Receivers are static and are called in the order they were added. These two refer to a local
  // vector, so they must be cleared before the test ends.
  host::HostWindow::AddDisplayChangeReceiver([&] { order.push_back("display_manager"); });
  host::HostWindow::AddDisplayChangeReceiver([&] { order.push_back("cursor_router"); });
  QEvent displayChange(static_cast<QEvent::Type>(host::kDisplayChangeEvent));
  QCoreApplication::sendEvent(window.NativeHandle(), &displayChange);
  host::HostWindow::ClearDisplayChangeReceivers();
  EXPECT_EQ(order, (std::vector<std::string>{"display_manager", "cursor_router"}));

  const uint32_t before = host::ResumeStats().count.load();
  // Only the automatic resume is counted. Windows sends it on each wake and may add the user
  // resume to the same wake, so counting both would count one wake twice.
  host::PowerBroadcastEvent userResume(7), autoResume(host::kPbtApmResumeAutomatic);
  QCoreApplication::sendEvent(window.NativeHandle(), &userResume);
  EXPECT_EQ(host::ResumeStats().count.load(), before);
  QCoreApplication::sendEvent(window.NativeHandle(), &autoResume);
  QCoreApplication::sendEvent(window.NativeHandle(), &autoResume);
  // The count covers the whole process, so the test checks the difference and builds the expected
  // log line from it.
  EXPECT_EQ(host::ResumeStats().count.load(), before + 2);
  EXPECT_NE(ReadAll(log).find("[power] may thuc day sau khi ngu (lan " + std::to_string(before + 2) + ")\r\n"),
            std::string::npos);

  // powerResume reports the count and how long ago.
  engine::AppChannel caster(window.controller()->engine()->messenger(), "com.qel/screen_caster");
  auto r = Call(caster, "powerResume");
  ASSERT_TRUE(r.ok());
  const auto& m = *engine::AsMap(r.value);
  EXPECT_EQ(engine::GetInt(m, "count"), before + 2);
  EXPECT_GE(*engine::GetInt(m, "agoMs"), 0);
}

// The window coming back to the front gives the keyboard back to the widget of the application
// that had it (a code field, say, in the content or in a layer laid over the whole window), not
// to the application as a whole.
TEST_F(HostWindowTest, ReactivationLeavesTheKeyboardWhereTheApplicationHadIt) {
  // No start-up splash over the application.
  app::QelMotion::setReduced(true);
  // Puts the motion setting back in a destructor, so that a failed assertion, which leaves the
  // test early, cannot carry it over to later tests.
  struct Motion {
    ~Motion() { app::QelMotion::setReduced(false); }
  } motion;
  host::HostWindow window(TestProject());
  ASSERT_TRUE(window.CreateHostWindow("QEL", 10, 10, 1280, 720));
  QWidget* frame = window.NativeHandle();
  ASSERT_TRUE(runUntil([&] { return frame->isVisible(); }));
  auto* root = frame->findChild<QWidget*>("app_root");
  ASSERT_NE(root, nullptr);
  // The first round puts the field inside the application's content, the second directly on the
  // frame, where it is a sibling of the content. Focus has to come back to it in both places.
  for (QWidget* parent : {root, frame}) {
    SCOPED_TRACE(parent == root ? "in the content" : "over the window");
    auto* field = new QLineEdit(parent);
    field->show();
    frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
    field->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), field);

    // Another active window takes the keyboard away, which makes the activation that follows a
    // real return to the front.
    QLineEdit other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
    EXPECT_EQ(QApplication::focusWidget(), field);
    // Types into whichever widget has the focus, not into the field by name, so the text also
    // proves where the keys arrive.
    QTest::keyClicks(QApplication::focusWidget(), "12");
    EXPECT_EQ(field->text(), "12");
    // Removed before the next round, so the old field cannot take the focus from the new one.
    delete field;
  }
}

TEST_F(HostWindowTest, TopLevelDelegateAnswerStopsTheWindowsOwnHandling) {
  host::HostWindow window(TestProject());
  ASSERT_TRUE(window.CreateHostWindow("QEL", 10, 10, 1280, 720));
  auto* engine = window.controller()->engine();
  int seen = 0;
  // An empty answer lets the event go on to the window, a value ends its handling. Other event
  // types must therefore return nullopt, or the window would stop reacting to them.
  const int id = engine->AddTopLevelDelegate([&](QObject*, QEvent* e) -> std::optional<bool> {
    if (e->type() != static_cast<QEvent::Type>(host::kPowerBroadcastEvent)) return std::nullopt;
    ++seen;
    return true;
  });
  const uint32_t before = host::ResumeStats().count.load();
  host::PowerBroadcastEvent resume(host::kPbtApmResumeAutomatic);
  QCoreApplication::sendEvent(window.NativeHandle(), &resume);
  engine->RemoveTopLevelDelegate(id);
  EXPECT_EQ(seen, 1);
  // The delegate saw the resume and the window did not, so the count has not moved.
  EXPECT_EQ(host::ResumeStats().count.load(), before);
}

TEST_F(HostWindowTest, LogChannelsWriteAndReportTheLog) {
  host::HostWindow window(TestProject());
  ASSERT_TRUE(window.CreateHostWindow("QEL", 10, 10, 1280, 720));
  auto* m = window.controller()->engine()->messenger();
  // Two channels with different methods, appLog and logLine, write to the same process log.
  engine::AppChannel caster(m, "com.qel/screen_caster"), mic(m, "com.qel/mic_receiver");
  auto path = Call(caster, "getLogPath");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path.value.get_if<std::string>(), log.string());
  EXPECT_TRUE(Call(caster, "appLog", engine::EncodableMap{{"line", "[app] loi khong bat"}}).ok());
  EXPECT_TRUE(Call(mic, "logLine", engine::EncodableMap{{"line", "[ui] mo man hinh"}}).ok());
  EXPECT_TRUE(Call(mic, "logLine", engine::EncodableMap{}).ok()) << "a missing line still succeeds";
  EXPECT_EQ(Call(caster, "noSuchMethod").kind, engine::MethodReply::Kind::kNotImplemented);
  // The running controller writes its own lines too; ours arrive whole and in order.
  const std::string text = ReadAll(log);
  const auto first = text.find("[app] loi khong bat\r\n");
  ASSERT_NE(first, std::string::npos) << text;
  // The search starts at the first line's position, so it also proves the order of the two.
  EXPECT_NE(text.find("[ui] mo man hinh\r\n", first), std::string::npos) << text;
  EXPECT_EQ(text.find("[ui] \r\n"), std::string::npos) << "a missing line writes nothing";
}

// Creation returns false and logs the reason, so a caller has to check the result before it uses
// the controller.
TEST_F(HostWindowTest, FailsWithoutTheApplicationLayer) {
  host::HostWindow window(engine::Project::FromDataFolder(env.dir() / "no-data"));
  EXPECT_FALSE(window.CreateHostWindow("QEL", 10, 10, 1280, 720));
  EXPECT_NE(ReadAll(log).find("[host] engine khong khoi dong duoc: "), std::string::npos);
}

TEST_F(HostWindowTest, ADamagedRegistryIsKeptAsideAndLogged) {
  // The broken file must be in place before the window is created, since that is when the registry
  // is read. Its JSON ends in the middle of an object, so it cannot be parsed.
  const std::filesystem::path hive = env.systemRoot() / "registry" / "HKCU.json";
  std::filesystem::create_directories(hive.parent_path());
  { std::ofstream(hive) << "{\"Software\\\\Microsoft\": {"; }
  host::HostWindow window(TestProject());
  ASSERT_TRUE(window.CreateHostWindow("QEL", 10, 10, 1280, 720));
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("[host] doc registry loi: "), std::string::npos) << text;
  EXPECT_NE(text.find("moved aside"), std::string::npos) << text;
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(hive.parent_path()))
    if (e.path().filename().string().rfind("HKCU.json.corrupt-", 0) == 0) {
      ++aside;
      // The damaged content is kept unchanged under the new name and can still be examined.
      EXPECT_EQ(ReadAll(e.path()), "{\"Software\\\\Microsoft\": {");
    }
  // Exactly one copy is set aside, and the window was created in spite of the damage.
  EXPECT_EQ(aside, 1);
}
