// qel_host_rebuild_bench [rounds]: a settings change on the main window at 1200x820 (the theme
// flips, the home builds the host screen anew) and the first frame drawn, beside an empty window
// of the same size drawn once. Both sides are checked each round: the project's screen is a new
// one in the new theme's colours, the baseline's frame is the window colour. The table gives the
// median and the worst time of each side, their CPU time and the ratio.
#include "app/common/store/preferences.h"
#include "app/services/settings/ui_settings.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/root/qel_windows_app.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_theme.h"
#include "bench/bench_figures.h"
#include "tests/controller/device_links_fixture.h"

#include <QApplication>
#include <QImage>
#include <QPointer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr QSize kSize(1200, 820);

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stdout, "qel_host_rebuild_bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Runs what is pending (the new screen's show, its layout, the old one's deletion) and draws the
// window's frame, as the next turn of the loop would.
void DrawFrame(QWidget* w, QImage& frame) {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  frame.fill(Qt::transparent);
  w->render(&frame);
}

// The margin left of the control panel shows the page colour.
QColor Margin(const QImage& frame) { return frame.pixelColor(4, 400); }

}  // namespace

int main(int argc, char** argv) {
  setenv("QEL_NET_SCOPE", "loopback", 1);
  setenv("QEL_USB_BUS", "none", 1);
  setenv("QEL_BLE_BACKEND", "sim", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  testing_support::qtApp();
  const std::filesystem::path fonts = std::filesystem::path(argv[0]).parent_path() / "data/assets/fonts";
  if (app::QelFonts::registerFrom(fonts) < int(app::QelFonts::files().size())) Fail("fonts under " + fonts.string());

  // A real controller with one connected tablet, owned by the root as in the program.
  links_test::ControllerFixture fx;
  app::ControllerDeps deps;
  deps.messenger = &fx.messenger;
  deps.clock = &fx.clock;
  deps.prefs = fx.prefs.get();
  deps.secrets = &fx.secrets;
  deps.identity = fx.identity.get();
  deps.trust = fx.trust.get();
  deps.blocked = fx.blocked.get();
  deps.gpuPref = fx.gpuPref.get();
  deps.interfaces = &fx.interfaces;
  testing_support::useLoopbackPorts(deps, fx.interfaces);
  auto owned = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
  app::DashboardController* controller = owned.get();
  app::UiSettings::setPaletteHook([](bool light) { app::QelColors::use(light); });
  app::Preferences store(fx.env.dir() / "ui.json");
  app::UiSettings settings(store);
  settings.load();
  auto root = std::make_unique<app::ui::QelWindowsApp>(std::move(owned), settings);
  root->resize(kSize);
  root->show();
  testing_support::spin();
  if (!controller->context().sessions->registerSession("tab-a", "Galaxy Tab S9", "192.168.1.20")) Fail("session");
  Q_EMIT controller->changed();
  testing_support::spin();

  QWidget empty;
  empty.setAutoFillBackground(true);
  empty.resize(kSize);
  empty.show();
  testing_support::spin();

  QImage projectFrame(kSize, QImage::Format_ARGB32_Premultiplied);
  QImage baselineFrame(kSize, QImage::Format_ARGB32_Premultiplied);
  bench::Series project, baseline, building;
  double projectCpu = 0, baselineCpu = 0;
  for (int r = -1; r < rounds; ++r) {  // round -1 warms up, untimed
    for (int side = 0; side < 2; ++side) {
      const bool doProject = (side == 0) == (r % 2 == 0);
      const double cpu0 = CpuMs();
      const auto t0 = std::chrono::steady_clock::now();
      QPointer<app::ui::HostShell> before = root->home()->shell();
      const bool light = !settings.light();
      if (doProject) {
        settings.setLight(light);
        if (r >= 0) building.v.push_back(bench::Ms(t0, std::chrono::steady_clock::now()));
        DrawFrame(root.get(), projectFrame);
      } else {
        DrawFrame(&empty, baselineFrame);
      }
      const auto t1 = std::chrono::steady_clock::now();
      const double cpu = CpuMs() - cpu0;
      if (doProject) {
        // Checked: a new screen, drawn in the new theme's page colour.
        const QColor page = QColor::fromRgba(light ? app::QelPalette::light().bgBase : app::QelPalette::dark().bgBase);
        app::ui::HostShell* now = root->home()->shell();
        if (before || !now) Fail("the screen was not built anew");
        if (!now->isVisible() || now->size() != kSize) Fail("the new screen is not shown at the window's size");
        if (Margin(projectFrame) != page) Fail("the frame is not in the new theme");
      } else {
        const QColor window = empty.palette().color(QPalette::Window);
        if (Margin(baselineFrame) != window || baselineFrame.pixelColor(kSize.width() - 5, kSize.height() - 5) != window)
          Fail("the empty frame");
      }
      if (r < 0) continue;
      (doProject ? project : baseline).v.push_back(bench::Ms(t0, t1));
      (doProject ? projectCpu : baselineCpu) += cpu;
    }
  }
  std::fprintf(stdout, "CPU: %s, %ld cores\n", bench::CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::fprintf(stdout, "main window %dx%d, %d rounds\n", kSize.width(), kSize.height(), rounds);
  std::fprintf(stdout, "%-48s %10s %10s %12s\n", "side", "median ms", "worst ms", "CPU ms/round");
  std::fprintf(stdout, "%-48s %10.2f %10.2f %12.2f\n", "settings change: host screen rebuilt + frame", project.Median(),
               project.At(1.0), projectCpu / rounds);
  std::fprintf(stdout, "%-48s %10.2f %10.2f %12s\n", "  of which the settings change (screen built)", building.Median(),
               building.At(1.0), "");
  std::fprintf(stdout, "%-48s %10.2f %10.2f %12.2f\n", "empty window of the same size: frame (baseline)",
               baseline.Median(), baseline.At(1.0), baselineCpu / rounds);
  std::fprintf(stdout, "time ratio project/baseline: %.2fx (aim: under 3x and under 50 ms)\n",
               project.Median() / baseline.Median());

  controller->dispose();
  testing_support::runUntil([&] { return controller->disposeFinished(); });
  root.reset();
  app::UiSettings::setPaletteHook(nullptr);
  testing_support::spin();
  return 0;
}
