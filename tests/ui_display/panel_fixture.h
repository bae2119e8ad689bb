#pragma once
// The display panel on a controller that is never started, over a scripted desktop (two physical
// displays and, when asked, the virtual one), a scripted screen caster that records colour grades
// and lists encoder GPUs, and the manual clock for every animation, with reduced motion.
#include "app/controller/dashboard_controller.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "app/services/screen/stream_engine.h"
#include "app/ui/display/display_panel.h"
#include "app/ui/display/panel_rows.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/toast.h"
#include "tests/controller_display/display_fixture.h"

#include <QApplication>
#include <QTest>

#include <memory>

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace panel_test {

using app::ui::DisplayPanel;
using app::ui::DisplayTab;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

class PanelFixture : public display_test::DisplayFixture {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    app::QelMotion::setClock(&clock);
    app::QelMotion::setReduced(true);
    DisplayPanel::setRememberedTab(DisplayTab::display);
    DisplayPanel::setPhysicalNoteDismissed(false);
    caster.onCall = [this](const engine::MethodCall& call) {
      if (call.method == "getEncoderGpus") caster.reply("getEncoderGpus", MethodReply::Success(gpuList()));
    };
    gpuPref = std::make_unique<app::EncoderGpuPref>(&messenger, *prefs);
    ctx().deps.gpuPref = gpuPref.get();
    displays = {
        {"\\\\.\\DISPLAY1", 1920, 1080, 60, 0, 0, 0, false, true, false,
         {{1920, 1080, 144, 32}, {1920, 1080, 60, 32}, {1280, 720, 60, 32}}, 100},
        {"\\\\.\\DISPLAY2", 1280, 1024, 75, 0, 1920, 0, false, false, false, {{1280, 1024, 75, 32}}, 125},
    };
  }
  void TearDown() override {
    window.reset();
    app::ui::QelToast::removeNow();
    testing_support::settle();
    gpuPref.reset();
    caster.onCall = nullptr;
    app::QelMotion::setReduced(false);
    app::QelMotion::setClock(nullptr);
    DisplayFixture::TearDown();
  }

  EncodableList gpuList() const {
    EncodableList out;
    for (const auto& [backend, name] : gpus)
      out.push_back(EncodableMap{{EncodableValue("backend"), EncodableValue(backend)},
                                 {EncodableValue("name"), EncodableValue(name)},
                                 {EncodableValue("vendor"), EncodableValue(int32_t(0x10DE))},
                                 {EncodableValue("capture"), EncodableValue(true)}});
    return out;
  }

  // The virtual display at the right of the first, held by a device.
  void addVirtual(bool cloned = false) {
    displays.push_back({"\\\\.\\DISPLAY9", 1280, 800, 60, 0, 1920, 0, true, false, cloned,
                        {{1280, 800, 120, 32}, {1280, 800, 60, 32}, {1920, 1200, 60, 32}}, 100});
    addDevice(QStringLiteral("tab-1"), QStringLiteral("Tab S9"));
    holdScreen(QStringLiteral("tab-1"));
  }
  void refresh() { run(list().refreshDisplays()); }

  // A window 300 wide with the panel in it, as in the left column.
  void open(int height = 760) {
    window = std::make_unique<QWidget>();
    window->resize(300, height);
    panel = new DisplayPanel(*controller, window.get());
    panel->setGeometry(window->rect());
    window->show();
    testing_support::spin();
  }
  void closePanel() {
    delete panel;
    panel = nullptr;
    testing_support::spin();
  }

  template <typename W = QWidget>
  W* child(const QString& name) const {
    return panel ? panel->findChild<W*>(name) : nullptr;
  }
  app::ui::QelDropdownPill* dropdown(const QString& name) const { return child<app::ui::QelDropdownPill>(name); }
  app::ui::QelStepperSlider* slider(const QString& name) const { return child<app::ui::QelStepperSlider>(name); }
  QStringList optionLabels(const QString& name) const {
    QStringList out;
    if (auto* d = dropdown(name))
      for (const auto& item : d->options().items) out << item.label;
    return out;
  }
  // Picks the option with this value, as a tap on its row would.
  void pick(const QString& name, const QVariant& value) {
    auto* d = dropdown(name);
    ASSERT_NE(d, nullptr) << name.toStdString();
    const auto& items = d->options().items;
    for (int i = 0; i < items.size(); ++i) {
      if (items[i].value == value) {
        d->options().onChanged(items[i].value);
        testing_support::spin();
        return;
      }
    }
    FAIL() << "no option " << value.toString().toStdString() << " in " << name.toStdString();
  }
  void tap(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    testing_support::spin();
  }
  // Moves a stepper slider to a value as a drag to that point would.
  void drag(app::ui::QelStepperSlider* s, double value) {
    ASSERT_NE(s, nullptr);
    s->options().onChanged(value);
    testing_support::spin();
  }
  int gradeCalls() const { return caster.count("setColorGrade"); }
  // The brightness triple of the last grade sent to the caster.
  std::array<int64_t, 3> lastBrightness() const {
    const auto* call = caster.last("setColorGrade");
    std::array<int64_t, 3> out{-1, -1, -1};
    if (!call) return out;
    const EncodableMap args = call->ArgumentMap();
    const char* keys[] = {"brR", "brG", "brB"};
    for (int i = 0; i < 3; ++i)
      if (const auto v = engine::GetInt(args, keys[i])) out[i] = *v;
    return out;
  }

  routes_test::ScriptedPlugin caster{&messenger, app::StreamEngine::kChannel};
  std::vector<std::pair<std::string, std::string>> gpus{{"nvenc", "NVIDIA GeForce RTX 4070"}};
  std::unique_ptr<app::EncoderGpuPref> gpuPref;
  std::unique_ptr<QWidget> window;
  DisplayPanel* panel = nullptr;
};

}  // namespace panel_test
