// The program's tray icon on a desktop: QEL runs under an X server with a window manager and a
// private session bus on which the test plays the tray host (a StatusNotifierWatcher with a host
// registered). The item registers and its tooltip follows the program's state as a tablet asks to
// pair, is paired and takes the screen; a click on the icon with the window hidden turns the
// window into the flyout at the bottom right of the screen, Escape or a second click puts it
// away, and a click while a code is wanted shows the main window, where the code is typed without
// a click. Without a tray host, closing the window quits with code 0.
#include "app/common/store/preferences.h"
#include "platform/stores/preferences.h"
#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/support/qt_app.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The desktop's tray host as far as an icon sees it: one host registered, items recorded.
class ScriptedWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }
  // Where each item answers: its bus name and object path.
  QList<std::pair<QString, QString>> registered;

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    // An item names its bus name, or an object path on the caller's connection.
    if (service.startsWith(QLatin1Char('/'))) {
      registered.append({message().service(), service});
    } else {
      registered.append({service, QStringLiteral("/StatusNotifierItem")});
    }
    items_ << service;
  }
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

struct Geometry {
  int x = -1, y = -1, w = 0, h = 0;
};

class TrayProgramTest : public ProgramFixture {
 protected:
  ~TrayProgramTest() override {
    EndAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string(), 10000, "QEL");
    std::ofstream(work / "x.stop").flush();
    if (xServer > 0) WaitExit(xServer, 20000);
    QDBusConnection::disconnectFromBus(QStringLiteral("scripted-tray-host"));
    if (bus > 0) {
      ::kill(bus, SIGTERM);
      WaitExit(bus, 10000);
    }
  }

  void StartBus(bool trayHost) {
    const std::string address = BusAddress();
    bus = Spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address}, env.dir());
    ASSERT_TRUE(runUntil(
        [&] {
          QDBusConnection::disconnectFromBus(QStringLiteral("scripted-tray-host"));
          host = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("scripted-tray-host"));
          return host.isConnected();
        },
        20'000));
    if (!trayHost) return;
    ASSERT_TRUE(host.registerObject("/StatusNotifierWatcher", &watcher,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                        QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(host.registerService("org.kde.StatusNotifierWatcher"));
  }

  // The program under its own X server; the script notes its exit code.
  void StartProgram(const std::vector<std::string>& args) {
    {
      std::ofstream script(work / "under_x.sh");
      script << "Xvfb -displayfd 3 -screen 0 1600x1000x24 -noreset -nolisten tcp 3>x.num 2>xvfb.err &\nx=$!\n"
                "while [ ! -s x.num ]; do kill -0 $x || exit 1; sleep 0.05; done\n"
                "export DISPLAY=:$(cat x.num)\n"
                // The program starts once the server answers a client and a window manager runs.
                "until xdotool getdisplaygeometry >/dev/null 2>&1; do kill -0 $x || exit 1; sleep 0.05; done\n"
                // A window manager that ended before it took the screen is started again.
                "openbox --sm-disable >openbox.out 2>&1 &\nwm=$!\n"
                "until xdotool get_desktop >/dev/null 2>&1; do kill -0 $x || exit 1;\n"
                "  kill -0 $wm 2>/dev/null || { openbox --sm-disable >>openbox.out 2>&1 & wm=$!; }; sleep 0.05; done\n"
                "printf '%s\\n' \"$DISPLAY\" > x.env\n"
                "\"$@\" >qel.out 2>&1\necho $? > first.rc\n"
                "while [ ! -e x.stop ]; do sleep 0.1; done\nkill $x\nwait $x\n";
    }
    std::vector<std::string> full = {"under_x.sh", program.string()};
    full.insert(full.end(), args.begin(), args.end());
    xServer = Spawn("/bin/sh", full, work);
    // The server and its window manager first: slow on a loaded machine.
    ASSERT_TRUE(runUntil([&] { return ReadAll(work / "x.env").find('\n') != std::string::npos; }, 120'000))
        << ReadAll(work / "xvfb.err") << ReadAll(work / "openbox.out");
    display = ReadAll(work / "x.env");
    display.resize(display.find('\n'));
  }

  // Runs an X tool against the test's server while the loop keeps serving the bus.
  std::pair<std::optional<int>, std::string> X(const std::vector<std::string>& args) {
    std::error_code ec;
    fs::remove(work / "x.rc", ec);
    std::vector<std::string> full = {"-c", "d=$0; env DISPLAY=\"$d\" \"$@\" >x.out 2>&1; echo $? >x.rc", display};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = Spawn("/bin/sh", full, work);
    runUntil([&] { return ReadAll(work / "x.rc").find('\n') != std::string::npos; }, 60'000);
    const auto rc = WaitExit(pid, 20'000);
    if (!rc || *rc != 0) return {rc, ReadAll(work / "x.out")};
    return {std::atoi(ReadAll(work / "x.rc").c_str()), ReadAll(work / "x.out")};
  }

  // The window while it is on screen; empty when it is not.
  std::string VisibleWindow() {
    auto [rc, out] = X({"xdotool", "search", "--onlyvisible", "--name", "^QEL$"});
    if (rc != 0) return {};
    return out.substr(0, out.find('\n'));
  }

  Geometry GeometryOf(const std::string& window) {
    auto [rc, out] = X({"xdotool", "getwindowgeometry", "--shell", window});
    Geometry g;
    if (rc != 0) return g;
    static const std::regex field(R"((X|Y|WIDTH|HEIGHT)=(-?\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), field), end; it != end; ++it) {
      const int v = std::stoi((*it)[2].str());
      const std::string k = (*it)[1].str();
      (k == "X" ? g.x : k == "Y" ? g.y : k == "WIDTH" ? g.w : g.h) = v;
    }
    return g;
  }

  void Shoot(const std::string& window, const std::string& name) {
    ASSERT_EQ(X({"import", "-window", window, name}).first, 0) << ReadAll(work / "x.out");
    if (const char* dir = std::getenv("QEL_SCREENSHOT_DIR"); dir && *dir) {
      std::error_code ec;
      fs::copy_file(work / name, fs::path(dir) / ("tray_program_" + name), fs::copy_options::overwrite_existing, ec);
    }
  }

  // The item's tooltip text; empty while it cannot be read.
  QString ToolTip() {
    if (watcher.registered.isEmpty()) return {};
    const auto& [service, path] = watcher.registered.last();
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
    const QDBusMessage reply = host.call(get, QDBus::Block, 5'000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    const QDBusArgument arg = reply.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>();
    QString icon, title, text;
    arg.beginStructure();
    arg >> icon;
    arg.beginArray();
    while (!arg.atEnd()) {
      int w = 0, h = 0;
      QByteArray pixels;
      arg.beginStructure();
      arg >> w >> h >> pixels;
      arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    return text.isEmpty() ? title : title + QLatin1Char('\n') + text;
  }

  // The tooltips seen, each once, in order, until want shows.
  bool SeeToolTip(const QString& want, int limitMs = 60'000) {
    return runUntil(
        [&] {
          const QString now = ToolTip();
          if (!now.isEmpty() && (seen.isEmpty() || seen.last() != now)) seen << now;
          return now == want;
        },
        limitMs);
  }

  // A left click on the icon, as the tray host passes it on. The program ignores a click within
  // 450 ms of its start or of the flyout's end (the one that took the focus from it): the
  // person's next click comes later.
  bool Activate() {
    runUntil([] { return false; }, 600);
    if (watcher.registered.isEmpty()) return false;
    const auto& [service, path] = watcher.registered.last();
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, QStringLiteral("org.kde.StatusNotifierItem"), "Activate");
    call << 0 << 0;
    return host.call(call, QDBus::Block, 5'000).type() == QDBusMessage::ReplyMessage;
  }

  // The log of a start with --minimized, which works in the program's folder.
  std::string MinimizedLog() const { return ReadAll(program.parent_path() / "qel_screencast.log"); }
  std::optional<int> MinimizedPort() const {
    static const std::regex line("Host transport lắng nghe port ([0-9]{1,5})\\.");
    const std::string log = MinimizedLog();
    std::smatch m;
    if (!std::regex_search(log, m, line)) return std::nullopt;
    return std::stoi(m[1].str());
  }

  std::string Seen() const { return seen.join(QStringLiteral(" | ")).toStdString(); }

  bool qt_ = (testing_support::qtApp(), true);
  EnvGuard qpa{"QT_QPA_PLATFORM", "xcb"};
  std::string BusAddress() const { return "unix:path=" + (env.dir() / "bus").string(); }
  // Set before the bus thread below starts: a variable added later may move the environment
  // while that thread reads it.
  EnvGuard busAddress{"DBUS_SESSION_BUS_ADDRESS", BusAddress().c_str()};
  pid_t bus = -1;
  pid_t xServer = -1;
  QDBusConnection host{QStringLiteral("unset")};
  ScriptedWatcher watcher;
  std::string display;
  QStringList seen;
};

TEST_F(TrayProgramTest, TheIconFollowsTheProgramAndAClickWhileHiddenOpensTheFlyout) {
  const char* bin = std::getenv("QEL_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
  for (const char* tool : {"Xvfb", "xdotool", "import", "openbox"})
    ASSERT_TRUE(FindTool(tool)) << tool << " is missing: run scripts/deps.sh";
  {
    // Closing puts the window in the tray; a start with --minimized leaves it hidden.
    app::Preferences prefs(platform::PreferenceStore::DefaultPath());
    ASSERT_TRUE(prefs.setString(QStringLiteral("closeAction"), QStringLiteral("tray")));
  }
  StartBus(true);
  StartProgram({"--minimized"});

  ASSERT_TRUE(runUntil([&] { return !watcher.registered.isEmpty(); }, 60'000)) << MinimizedLog();
  ASSERT_TRUE(SeeToolTip(QString::fromUtf8("QEL — chưa có máy nối"))) << Seen() << MinimizedLog();
  EXPECT_TRUE(VisibleWindow().empty()) << "a hidden start shows no window";

  // A click on the icon: the window comes up as the flyout, 360 × its content, 12 from the
  // screen's right and bottom edges (no taskbar on this desktop).
  ASSERT_TRUE(Activate());
  std::string flyout;
  ASSERT_TRUE(runUntil([&] { return !(flyout = VisibleWindow()).empty(); }, 30'000)) << ReadAll(work / "qel.out");
  Geometry g;
  ASSERT_TRUE(runUntil(
      [&] {
        g = GeometryOf(flyout);
        return g.w == 360 && g.x + g.w == 1600 - 12 && g.y + g.h == 1000 - 12;
      },
      30'000))
      << g.x << "," << g.y << " " << g.w << "x" << g.h;
  EXPECT_GE(g.h, 80);
  Shoot(flyout, "flyout.png");

  // Escape, typed as soon as the flyout is up, puts it away; the window stays hidden.
  X({"xdotool", "key", "Escape"});
  ASSERT_TRUE(runUntil([&] { return VisibleWindow().empty(); }, 30'000)) << MinimizedLog();

  // Open again: a second click on the icon puts it away.
  ASSERT_TRUE(Activate());
  ASSERT_TRUE(runUntil([&] { return !VisibleWindow().empty(); }, 30'000)) << MinimizedLog();
  ASSERT_TRUE(Activate());
  ASSERT_TRUE(runUntil([&] { return VisibleWindow().empty(); }, 30'000)) << MinimizedLog();

  // A tablet asks to pair: the icon asks for the code, and a click shows the main window.
  std::optional<int> port;
  ASSERT_TRUE(runUntil([&] { return (port = MinimizedPort()).has_value(); }, 30'000)) << MinimizedLog();
  const pid_t dev = Spawn("/bin/sh",
                          {"-c", "exec \"$0\" \"$@\" >device.out 2>device.err",
                           (fs::path(bin) / "qel-device-emulator").string(), "--port",
                           std::to_string(*port), "--code", "123456", "--name", "Tab under X", "--wait-ms",
                           "500", "--screen", (work / "screen.png").string()},
                          work);
  ASSERT_TRUE(SeeToolTip(QString::fromUtf8("QEL — cần nhập mã ghép")))
      << Seen() << MinimizedLog() << ReadAll(work / "device.out") << ReadAll(work / "device.err");
  ASSERT_TRUE(Activate());
  std::string main;
  ASSERT_TRUE(runUntil(
      [&] {
        main = VisibleWindow();
        return !main.empty() && GeometryOf(main).w >= 880;
      },
      30'000))
      << MinimizedLog();
  Shoot(main, "main.png");

  // The code typed into the window once, with no click, pairs it; the tablet then takes the
  // screen.
  Shoot(main, "code.png");
  X({"xdotool", "type", "--delay", "40", "123456"});
  X({"xdotool", "key", "Return"});
  EXPECT_TRUE(SeeToolTip(QString::fromUtf8("QEL — đang phát · \u2068Tab under X\u2069"))) << Seen() << MinimizedLog();
  // (The connected tooltip may last too short a time to be seen here: the device takes the screen
  // at once. The shell's own tests read it.)
  EXPECT_EQ(WaitExit(dev, 60'000), 0) << ReadAll(work / "device.out");

  // The title bar's close button, with the close action "tray": the window goes to the tray
  // and the program stays.
  ASSERT_FALSE(VisibleWindow().empty());
  X({"xdotool", "mousemove", "--window", main, "1180", "20"});
  X({"xdotool", "click", "1"});
  ASSERT_TRUE(runUntil([&] { return VisibleWindow().empty(); }, 30'000)) << MinimizedLog();
  runUntil([] { return false; }, 500);
  EXPECT_TRUE(ReadAll(work / "first.rc").empty()) << "the program quit";
}

// On a scaled screen the flyout keeps its size in the screen's own pixels: 360 × the scale wide,
// 12 × the scale from the screen's right and bottom edges, and at least as tall as the smallest
// content it takes.
class ScaledTrayProgramTest : public TrayProgramTest, public ::testing::WithParamInterface<double> {};

TEST_P(ScaledTrayProgramTest, TheFlyoutTakesTheScreensScale) {
  const double scale = GetParam();
  for (const char* tool : {"Xvfb", "xdotool", "openbox"}) ASSERT_TRUE(FindTool(tool)) << tool << " is missing";
  {
    app::Preferences prefs(platform::PreferenceStore::DefaultPath());
    ASSERT_TRUE(prefs.setString(QStringLiteral("closeAction"), QStringLiteral("tray")));
  }
  EnvGuard scaled("QT_SCALE_FACTOR", QByteArray::number(scale).constData());
  StartBus(true);
  StartProgram({"--minimized"});
  ASSERT_TRUE(runUntil([&] { return !watcher.registered.isEmpty(); }, 60'000)) << MinimizedLog();
  ASSERT_TRUE(Activate());
  std::string flyout;
  ASSERT_TRUE(runUntil([&] { return !(flyout = VisibleWindow()).empty(); }, 30'000)) << ReadAll(work / "qel.out");
  const int width = static_cast<int>(std::lround(360 * scale));
  const int margin = static_cast<int>(std::lround(12 * scale));
  // The window's place is in whole pixels of its own; at a fractional scale it lands within one
  // screen pixel of the rule.
  const auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
  Geometry g;
  ASSERT_TRUE(runUntil(
      [&] {
        g = GeometryOf(flyout);
        return near(g.w, width) && near(g.x + g.w, 1600 - margin) && near(g.y + g.h, 1000 - margin);
      },
      30'000))
      << g.x << "," << g.y << " " << g.w << "x" << g.h << " wanted " << width << " wide, " << margin << " from the edges";
  EXPECT_GE(g.h, 80 * scale);
  Shoot(flyout, "flyout_" + std::to_string(static_cast<int>(scale * 100)) + ".png");
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledTrayProgramTest, ::testing::Values(1.25, 1.5, 2.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return "At" + std::to_string(static_cast<int>(info.param * 100));
                         });

TEST_F(TrayProgramTest, WithoutATrayHostClosingTheWindowQuitsWithCodeZero) {
  ASSERT_NE(std::getenv("QEL_BIN_DIR"), nullptr) << "QEL_BIN_DIR is not set";
  for (const char* tool : {"Xvfb", "xdotool", "openbox"}) ASSERT_TRUE(FindTool(tool)) << tool << " is missing";
  StartBus(false);
  StartProgram({});
  std::string main;
  ASSERT_TRUE(runUntil([&] { return !(main = VisibleWindow()).empty(); }, 60'000)) << Log();
  // The title bar's close button, at the right end of the 1200-wide window.
  ASSERT_TRUE(runUntil([&] { return GeometryOf(main).w == 1200; }, 30'000));
  // The pointer first comes over the button, then presses it.
  X({"xdotool", "mousemove", "--window", main, "1180", "20"});
  X({"xdotool", "click", "1"});
  ASSERT_TRUE(runUntil([&] { return ReadAll(work / "first.rc").find('\n') != std::string::npos; }, 60'000)) << Log();
  EXPECT_EQ(std::atoi(ReadAll(work / "first.rc").c_str()), 0) << Log();
}

}  // namespace

#include "tray_program_test.moc"
