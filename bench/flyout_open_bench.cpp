// The tray flyout opened and drawn once (made on a busy controller: two connected tablets, one
// streaming, one waiting for its link, two new tablets nearby and the USB retry row), beside an
// empty window of the same size made, shown and drawn once through the backing store. Both are
// checked before the timed rounds (drawn at all, the flyout's rows and height, the empty
// window's pixels). Prints the median and 99th percentile of each,
// their ratio, and the CPU time per run beside the CPU model.
#include "app/link/discovery/udp_discovery.h"
#include "app/link/routes/usb_aoa_retry_policy.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/flyout/tray_flyout.h"
#include "app/ui/shell/window/host_window_shell.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_theme.h"
#include "bench/bench_figures.h"
#include "tests/controller/device_links_fixture.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QUdpSocket>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

FILE* out = stdout;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(out, "FAILED: %s\n", what);
  std::exit(1);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Stands in for the desktop: the bench never leaves the window's own calls.
class QuietDesktop : public app::ui::WindowDesktop {
 public:
  uint64_t windowHandle(QWidget*) override { return 1; }
  std::optional<app::ui::MonitorInfo> monitorAtCursor() override {
    return app::ui::MonitorInfo{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), 96, 1};
  }
  bool isForeground(QWidget*) override { return true; }
  bool setWindowAttribute(uint64_t, uint32_t, uint32_t) override { return true; }
  void destroyWindow(QWidget*) override {}
};

// Counts the paint events a widget gets.
class PaintCount : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Shown, laid out and drawn once through the window's backing store, as the platform draws it.
void firstFrame(QWidget* window) {
  window->show();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QEL_NET_SCOPE", "loopback", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  out = fdopen(dup(fileno(stdout)), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;
  testing_support::qtApp();
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 41;
  std::fprintf(out, "CPU: %s, %ld cores, load average %s\n", bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
               bench::LoadAverage().c_str());
  if (const char* bin = std::getenv("QEL_BIN_DIR"))
    app::QelFonts::registerFrom(std::filesystem::path(bin) / "data/assets/fonts");
  else
    app::QelFonts::registerFrom(std::filesystem::path(__FILE__).parent_path() / "../assets/fonts");
  app::QelMotion::setReduced(true);

  links_test::ControllerFixture fx;
  if (!fx.start()) Fail("controller start");
  app::QelMotion::setClock(&fx.clock);
  auto& sessions = *fx.ctx().sessions;
  if (!sessions.registerSession("tab-live", "Studio tablet", "192.168.1.20")) Fail("session");
  if (!sessions.registerSession("tab-wait", "Kitchen tablet", "192.168.1.21")) Fail("session");
  sessions.acquire(app::StreamFunction::screen, "tab-live");
  sessions.acquire(app::StreamFunction::audio, "tab-live");
  fx.links().reconnectDeadlines["tab-wait"] = fx.clock.wallMs() + 9'000;
  fx.ctx().usbRetry->choose({QStringLiteral("cable")}, fx.clock.nowMs());
  fx.ctx().usbRetry->threw(fx.clock.nowMs());
  QUdpSocket beacon;
  if (!beacon.bind(QHostAddress(QHostAddress::LocalHost), 0)) Fail("beacon");
  for (const char* id : {"tab-n1", "tab-n2"}) {
    const app::DiscoveryMessage m{app::DiscoveryRole::client, 5000, QString::fromLatin1(id), QStringLiteral("New one")};
    beacon.writeDatagram(m.encode().toUtf8(), QHostAddress(QHostAddress::LocalHost), fx.ctx().discovery->boundPort());
  }
  if (!testing_support::runUntil([&] { return fx.c->discoveredDevices().size() == 2; })) Fail("discovery");
  Q_EMIT fx.c->changed();

  QuietDesktop desktop;
  QWidget host;
  app::ui::HostWindowShell::Deps deps;
  deps.clock = &fx.clock;
  deps.desktop = &desktop;
  app::ui::HostWindowShell shell(*fx.c, &host, [&host] { return QPointer<QWidget>(&host); }, deps);
  const app::ui::TrayFlyoutActions actions{[](QPointer<QWidget>) {}, [](QPointer<QWidget>) {},
                                           [](QPointer<QWidget>, QString, bool) {}};

  // One untimed turn finds the content's height, which both windows take.
  int height = 0;
  const auto openFlyout = [&](bool check) {
    auto* window = new QWidget;
    window->resize(360, height > 0 ? height : 600);
    auto* flyout = new app::ui::TrayFlyout(*fx.c, shell, actions, window);
    flyout->setGeometry(window->rect());
    PaintCount painted;
    flyout->installEventFilter(&painted);
    firstFrame(window);
    if (check) {
      if (painted.paints < 1) Fail("flyout not drawn");
      const QImage frame = window->grab().toImage();
      if (frame.size() != window->size()) Fail("flyout frame size");
      // One of each row the controller's state calls for; a missing one is named.
      for (const char* row : {"tray-dev-tab-live", "tray-dev-tab-wait", "tray-stopwait-tab-wait", "tray-quick-tab-n1",
                              "tray-quick-tab-n2", "tray-usb-stop"}) {
        const auto found = window->findChildren<QWidget*>(QString::fromLatin1(row));
        if (found.size() != 1) {
          std::fprintf(out, "flyout: %lld widgets named %s (%d sessions, %d found nearby)\n",
                       static_cast<long long>(found.size()), row, fx.ctx().sessions->deviceCount(),
                       int(fx.c->discoveredDevices().size()));
          Fail("flyout rows");
        }
      }
      if (frame.pixelColor(2, 2).alpha() != 255) Fail("flyout fill");
    }
    QCoreApplication::processEvents();  // the height report
    if (!flyout->reportedHeight()) Fail("flyout height");
    height = int(std::ceil(*flyout->reportedHeight()));
    delete window;
  };
  const auto openEmpty = [&](bool check) {
    auto* window = new QWidget;
    window->setAutoFillBackground(true);
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, app::QelColors::bgBase());
    window->setPalette(pal);
    window->resize(360, height);
    PaintCount painted;
    window->installEventFilter(&painted);
    firstFrame(window);
    if (check) {
      if (painted.paints < 1) Fail("empty window not drawn");
      const QImage frame = window->grab().toImage();
      if (frame.size() != window->size() || frame.pixelColor(180, height / 2) != app::QelColors::bgBase())
        Fail("empty frame");
    }
    delete window;
  };
  openFlyout(false);
  openFlyout(true);
  openEmpty(true);

  bench::Series flyout, empty;
  double flyoutCpu = 0, emptyCpu = 0;
  for (int r = 0; r < rounds; ++r) {
    // The order swaps every round so neither side always runs second.
    for (int side = 0; side < 2; ++side) {
      const bool doFlyout = (side == 0) == (r % 2 == 0);
      const double c0 = CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      if (doFlyout)
        openFlyout(false);
      else
        openEmpty(false);
      const double ms = bench::Ms(t0, std::chrono::steady_clock::now());
      (doFlyout ? flyout : empty).v.push_back(ms);
      (doFlyout ? flyoutCpu : emptyCpu) += CpuSeconds() - c0;
    }
  }
  std::fprintf(out, "window 360x%d, %d rounds, offscreen\n", height, rounds);
  std::fprintf(out, "%-28s %10s %10s %12s\n", "", "median ms", "p99 ms", "CPU ms/run");
  std::fprintf(out, "%-28s %10.2f %10.2f %12.2f\n", "flyout opened, first frame", flyout.Median(), flyout.P99(),
               1000 * flyoutCpu / rounds);
  std::fprintf(out, "%-28s %10.2f %10.2f %12.2f\n", "empty window, first frame", empty.Median(), empty.P99(),
               1000 * emptyCpu / rounds);
  std::fprintf(out, "ratio (median) %.2f\n", flyout.Median() / empty.Median());
  app::QelMotion::setClock(nullptr);
  return 0;
}
