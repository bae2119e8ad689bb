// A person updates QEL through its window: a copy of the program built with the tests' release key
// runs under an X server with a private session bus whose notification service is the test's own.
// Its automatic check finds a signed build on the loopback server and announces it; a click on
// the notification opens the update dialog, a click on its update button downloads the installer
// (the dialog shows the progress), the hand-off script runs the setup through the elevation
// command, and the program ends with code 0 by itself. The script starts it again with
// --qel-updated, and that start says the update went through.
#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/update/update_fixture.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The desktop's notification service as far as the program uses it: shows are recorded.
class ScriptedNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    uint id;
    QString title, body;
    QStringList actions;
  };
  QList<Shown> shown;

  std::optional<Shown> find(const QString& title) const {
    for (const Shown& s : shown)
      if (s.title == title) return s;
    return std::nullopt;
  }

 public Q_SLOTS:
  QStringList GetCapabilities() { return {"body", "actions"}; }
  uint Notify(const QString&, uint, const QString&, const QString& title, const QString& body,
              const QStringList& actions, const QVariantMap&, int) {
    const uint id = uint(shown.size()) + 1;
    shown.append({id, title, body, actions});
    return id;
  }
  void CloseNotification(uint) {}
};

// A rounded box of one colour in a screenshot.
struct Box {
  int w = 0, h = 0, x = 0, y = 0;
};

class UpdateWindowTest : public ProgramFixture {
 protected:
  UpdateWindowTest() {
    // The copy is the test build of the program under the program's own name.
    const char* bin = std::getenv("QEL_BIN_DIR");
    if (bin) fs::copy_file(fs::path(bin) / "qel-testkey", program, fs::copy_options::overwrite_existing);
  }

  // The program ends first; then the X server is let go and the bus stopped.
  ~UpdateWindowTest() override {
    EndAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string(), 10000, "QEL");
    std::ofstream(work / "x.stop").flush();
    if (xServer > 0) WaitExit(xServer, 20000);
    QDBusConnection::disconnectFromBus(QStringLiteral("scripted-notifications"));
    if (bus > 0) {
      ::kill(bus, SIGTERM);
      WaitExit(bus, 10000);
    }
  }

  // Runs an X tool against the test's server while the loop keeps serving; its exit code (none
  // when it hung) and its output.
  std::pair<std::optional<int>, std::string> X(const std::vector<std::string>& args) {
    std::error_code ec;
    fs::remove(work / "x.rc", ec);
    std::vector<std::string> full = {
        "-c", "d=$0; env DISPLAY=\"$d\" \"$@\" >x.out 2>&1; echo $? >x.rc", display};
    full.insert(full.end(), args.begin(), args.end());
    const pid_t pid = Spawn("/bin/sh", full, work);
    runUntil([&] { return ReadAll(work / "x.rc").find('\n') != std::string::npos; }, 60'000);
    const auto rc = WaitExit(pid, 20'000);
    if (!rc || *rc != 0) return {rc, ReadAll(work / "x.out")};
    return {std::atoi(ReadAll(work / "x.rc").c_str()), ReadAll(work / "x.out")};
  }

  bool Shoot(const std::string& name) {
    if (X({"import", "-window", window, name}).first != 0) return false;
    // Kept for a person to look at when QEL_SCREENSHOT_DIR names a folder.
    if (const char* dir = std::getenv("QEL_SCREENSHOT_DIR"); dir && *dir) {
      std::error_code ec;
      fs::copy_file(work / name, fs::path(dir) / ("update_window_" + name), fs::copy_options::overwrite_existing, ec);
    }
    return true;
  }

  // The filled button of the update dialog in a screenshot: a pill of solid white (the dark
  // theme) or black (the light one), 28 px high (the title bar's and the tabs' are not).
  std::vector<Box> Pills(const std::string& shot) {
    std::vector<Box> out;
    for (const std::string colour : {"white", "black"}) {
      const std::string other = colour == "white" ? "black" : "white";
      auto [rc, text] = X({"convert", shot, "-fuzz", "3%", "-fill", other, "+opaque", colour, "-fill", colour,
                           "-opaque", colour, "-define", "connected-components:verbose=true", "-define",
                           "connected-components:area-threshold=400", "-connected-components", "8", "null:"});
      if (rc != 0) continue;
      static const std::regex line(R"(\s*\d+: (\d+)x(\d+)\+(\d+)\+(\d+) \S+ \d+ (\S+))");
      const std::string same = colour == "white" ? "srgb(255,255,255)" : "srgb(0,0,0)";
      std::istringstream lines(text);
      for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line) || m[5].str() != same) continue;
        const Box b{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
        if (b.h >= 27 && b.h <= 29 && b.w >= 50 && b.w <= 200) out.push_back(b);
      }
      if (!out.empty()) break;
    }
    return out;
  }

  // The text of one line read off a part of a screenshot ("WxH+X+Y").
  std::string Read(const std::string& shot, const std::string& part) {
    if (X({"convert", shot, "-crop", part, "+repage", "-colorspace", "Gray", "-negate", "-resize", "300%", "ocr.png"})
            .first != 0)
      return {};
    // One thread: many would spin against each other on a loaded machine.
    auto [rc, out] = X({"env", "OMP_THREAD_LIMIT=1", "tesseract", "ocr.png", "-", "--psm", "7"});
    return rc == 0 ? out : std::string();
  }

  void StartBus() {
    const std::string address = BusAddress();
    bus = Spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address}, env.dir());
    ASSERT_TRUE(WaitFor(
        [&] {
          QDBusConnection::disconnectFromBus(QStringLiteral("scripted-notifications"));
          service = QDBusConnection::connectToBus(QString::fromStdString(address),
                                                  QStringLiteral("scripted-notifications"));
          return service.isConnected();
        },
        20'000));
    ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &notifications,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
  }

  // A click on the notification itself.
  void Click(uint id) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                     "ActionInvoked");
    signal << id << QStringLiteral("default");
    ASSERT_TRUE(service.send(signal));
  }

  bool qt_ = (testing_support::qtApp(), true);
  TlsServer server;
  std::string BusAddress() const { return "unix:path=" + (env.dir() / "bus").string(); }
  // What the program is started with, set before the bus thread below starts: a variable added
  // later may move the environment while that thread reads it.
  EnvGuard vars;
  bool varsSet_ = [this] {
    vars.Set("QEL_UPDATE_MANIFEST_URL", server.url("/latest/windows.json").toString().toUtf8().constData());
    vars.Set("QEL_EXTRA_CA_FILE", TlsServer::caFile().toUtf8().constData());
    vars.Set("QEL_ELEVATE_COMMAND", (env.dir() / "accept.sh").c_str());
    fs::create_directories(env.dir() / "tmp");
    vars.Set("TMPDIR", (env.dir() / "tmp").c_str());
    return true;
  }();
  EnvGuard qpa{"QT_QPA_PLATFORM", "xcb"};
  EnvGuard busAddress{"DBUS_SESSION_BUS_ADDRESS", BusAddress().c_str()};
  pid_t bus = -1;
  QDBusConnection service{QStringLiteral("unset")};
  ScriptedNotifications notifications;
  std::string display;
  std::string window;
  pid_t xServer = -1;
};

TEST_F(UpdateWindowTest, ANotifiedBuildIsInstalledThroughTheWindowAndTheProgramComesBackUpdated) {
  ASSERT_NE(std::getenv("QEL_BIN_DIR"), nullptr) << "QEL_BIN_DIR is not set";
  for (const char* tool : {"Xvfb", "xdotool", "import", "convert", "tesseract"})
    ASSERT_TRUE(FindTool(tool)) << tool << " is missing: run scripts/deps.sh";
  QFile seedFile(QStringLiteral(QEL_TEST_RELEASE_KEY_SEED));
  ASSERT_TRUE(seedFile.open(QIODevice::ReadOnly));
  const update_test::SigningKey key(QByteArray::fromBase64(seedFile.readAll().trimmed()));
  ASSERT_NO_FATAL_FAILURE(StartBus());

  // The setup notes its arguments and ends well; the padding behind its end makes the download
  // last long enough to be seen.
  const auto setupRan = env.dir() / "setup-ran";
  QByteArray setup = "#!/bin/sh\necho \"$@\" > \"" + QByteArray::fromStdString(setupRan.string()) + "\"\nexit 0\n";
  for (int i = 0; i < 16384; ++i) setup += "#" + QByteArray(127, 'x') + "\n";
  update_test::writeFile(env.dir() / "accept.sh", "#!/bin/sh\nexec \"$@\"\n", true);
  update_test::writeFile(program.parent_path() / "install.ini", "[install]\nflavor=normal\n");

  // The copy runs 0.1.0 with no build number; build 2 of 0.1.0 is newer.
  const auto doc = update_test::signedManifest(key, "0.1.0", 2, server.url("/QEL-Setup.exe").toString(), setup);
  server.route("/latest/windows.json", TlsReply::ok(update_test::text(doc), "application/json"));
  auto slow = TlsReply::ok(setup);
  slow.bytesPerSecond = 128 * 1024;
  server.route("/QEL-Setup.exe", slow);

  // The X server picks a free display itself and names it once it is ready; the script writes
  // it down, runs the copy, notes its exit code and keeps the server up for the run the hand-off
  // starts, until the test lets it go.
  {
    std::ofstream script(work / "under_x.sh");
    script << "Xvfb -displayfd 3 -screen 0 1600x1000x24 -noreset -nolisten tcp 3>x.num 2>xvfb.err &\nx=$!\n"
              "while [ ! -s x.num ]; do kill -0 $x || exit 1; sleep 0.05; done\n"
              "export DISPLAY=:$(cat x.num)\n"
              // The program starts once the server answers a client.
              "until xdotool getdisplaygeometry >/dev/null 2>&1; do kill -0 $x || exit 1; sleep 0.05; done\n"
              "printf '%s\\n' \"$DISPLAY\" > x.env\n"
              "\"$1\"\necho $? > first.rc\n"
              "while [ ! -e x.stop ]; do sleep 0.1; done\nkill $x\nwait $x\n";
  }
  xServer = Spawn("/bin/sh", {"under_x.sh", program.string()}, work);
  ASSERT_TRUE(runUntil([&] { return ReadAll(work / "x.env").find('\n') != std::string::npos; }, 60'000))
      << ReadAll(work / "xvfb.err");
  display = ReadAll(work / "x.env");
  display.resize(display.find('\n'));
  std::string found;
  ASSERT_TRUE(runUntil(
      [&] {
        auto [rc, out] = X({"xdotool", "search", "--onlyvisible", "--name", "^QEL$"});
        found = out;
        window = out.substr(0, out.find('\n'));
        return rc == 0 && !window.empty();
      },
      60'000))
      << found << Log();

  // The automatic check, 20 s after the start, verifies the build and announces it.
  ASSERT_TRUE(runUntil([&] { return notifications.find("Có bản QEL mới").has_value(); }, 120'000))
      << Log() << ReadAll(work / "first.rc");
  EXPECT_NE(Log().find("[update] co ban moi 0.1.0 (2)"), std::string::npos) << Log();
  const auto announced = *notifications.find("Có bản QEL mới");
  // The release's label is set apart from the sentence around it.
  EXPECT_EQ(announced.body, QString::fromUtf8("\u2068QEL 0.1.0\u2069 — bấm để xem và cập nhật."));
  EXPECT_TRUE(announced.actions.contains("default")) << announced.actions.join(',').toStdString();
  EXPECT_EQ(server.count("/QEL-Setup.exe"), 0) << "nothing is fetched before the person asks";

  // Its click opens the update dialog with its filled update button. The program listens for
  // clicks once the service answered the show, so the click is made again until the dialog is
  // up; clicks after the first that arrives do nothing. The button is taken where two
  // screenshots in a row show it.
  std::vector<Box> pills;
  std::optional<Box> last;
  ASSERT_TRUE(runUntil(
      [&] {
        Click(announced.id);
        if (!Shoot("dialog.png")) return false;
        pills = Pills("dialog.png");
        const bool steady = pills.size() == 1 && last && pills[0].x == last->x && pills[0].y == last->y &&
                            pills[0].w == last->w;
        last = pills.size() == 1 ? std::optional<Box>(pills[0]) : std::nullopt;
        return steady;
      },
      60'000))
      << "pills found: " << pills.size() << Log();
  const Box go = pills.front();
  const auto press = [&] {
    X({"xdotool", "mousemove", "--window", window, std::to_string(go.x + go.w / 2), std::to_string(go.y + go.h / 2),
       "click", "1"});
  };
  // A press the window missed leaves the button where it was (it goes once the download starts);
  // only then is it pressed again.
  press();
  ASSERT_TRUE(runUntil(
      [&] {
        if (server.count("/QEL-Setup.exe") > 0) return true;
        if (runUntil([&] { return server.count("/QEL-Setup.exe") > 0; }, 15'000)) return true;
        if (!Shoot("dialog.png")) return false;
        const auto now = Pills("dialog.png");
        if (now.size() == 1 && now[0].x == go.x && now[0].y == go.y && server.count("/QEL-Setup.exe") == 0) press();
        return false;
      },
      90'000))
      << Log();

  // The download runs: the installer comes at 128 KiB/s, so it lasts several seconds, and the
  // dialog's row, where the button was, tells how far it got.
  const std::string row = "400x52+" + std::to_string(std::max(0, go.x - 300)) + "+" + std::to_string(std::max(0, go.y - 12));
  std::string seen;
  bool partway = false;
  static const std::regex percentText(R"((\d{1,3}) ?%)");
  for (int i = 0; i < 20 && !partway && !fs::exists(work / "first.rc"); ++i) {
    if (!Shoot("progress.png")) continue;
    seen = Read("progress.png", row);
    for (std::sregex_iterator it(seen.begin(), seen.end(), percentText), end; it != end; ++it) {
      const int p = std::stoi((*it)[1].str());
      partway = partway || (p > 0 && p < 100);
    }
  }
  EXPECT_TRUE(partway) << "no progress read off the window: " << seen;

  // The installer checks out, the hand-off runs the setup through the elevation command, and the
  // program ends by itself with code 0.
  ASSERT_TRUE(runUntil([&] { return ReadAll(work / "first.rc").find('\n') != std::string::npos; }, 120'000))
      << Log();
  EXPECT_EQ(std::atoi(ReadAll(work / "first.rc").c_str()), 0) << Log();
  EXPECT_NE(Log().find("[update] da tai + kiem SHA-256 "), std::string::npos) << Log();
  ASSERT_TRUE(runUntil([&] { return ReadAll(setupRan).find("/QELUPDATE") != std::string::npos; }, 60'000)) << Log();

  // The script starts it again; that start says the update went through, in its log and in a
  // notification.
  ASSERT_TRUE(runUntil(
      [&] { return Log().find("[update] mo lai sau cap nhat: thanh cong 0.1.0 (0)") != std::string::npos; }, 120'000))
      << Log();
  ASSERT_TRUE(runUntil([&] { return notifications.find("QEL").has_value(); }, 60'000)) << Log();
  EXPECT_EQ(notifications.find("QEL")->body, "QEL đã cập nhật lên 0.1.0 (0).");
}

}  // namespace

#include "update_window_test.moc"
