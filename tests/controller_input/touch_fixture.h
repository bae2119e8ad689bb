#pragma once
// The touch settings of a controller that is never started. The input injector is a scripted
// plugin whose "hidHealth" reads the stand-in device tree as the main program does (the three
// top-level collections beneath the virtual HID device of the "Root\QelHid" node), the screen
// caster records the grades, and PowerShell is a recording process runner that can re-enable the
// nodes the nested encoded script names.
#include "app/controller/input/touch_settings.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "app/services/screen/stream_engine.h"
#include "platform/process/process_runner.h"
#include "platform/setup/device_nodes.h"
#include "platform/setup/device_tree.h"
#include "tests/controller/dispatch_fixture.h"
#include "tests/controller_input/powershell_text.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/temp_env.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace touch_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

// PowerShell as the controller starts it: records each request, unpacks the elevated script and,
// when told so, re-enables the nodes it names. It may hold the run until the test releases it.
class RecordingPowerShell : public platform::ProcessRunner {
 public:
  platform::ProcessResult Run(const platform::ProcessRequest& request) override {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    platform::ProcessResult result;
    if (!started) {
      result.error = "declined";
    } else {
      result.started = true;
      result.exitCode = 0;
      for (const QString& id : enables ? enabledIds(request) : QStringList{}) {
        int error = 0;
        platform::setup::SetNodeEnabled(id.toStdString(), true, &error);
      }
    }
    ++left_;
    return result;
  }

  // The ids of the pnputil script inside the elevating command; empty when it has another form.
  static QStringList enabledIds(const platform::ProcessRequest& request) {
    if (request.args.size() != 6) return {};
    const QString elevate = psDecode(QString::fromStdString(request.args[5]));
    const QStringList outer = psLiterals(elevate);
    if (outer.isEmpty()) return {};
    const QString script = psDecode(outer.last());
    const qsizetype end = script.indexOf(QStringLiteral(")\n"));
    if (!script.startsWith(QStringLiteral("$ids = @(")) || end < 0) return {};
    return psLiterals(script.left(end));
  }

  std::vector<platform::ProcessRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int entered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  // Every run has returned.
  bool idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_ == left_;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

  // The user accepts the elevation prompt; the script re-enables the nodes.
  bool started = true;
  bool enables = true;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::ProcessRequest> requests_;
  int entered_ = 0;
  int left_ = 0;
  bool holding_ = false;
};

class TouchFixture : public dispatch_test::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    platform::SetProcessRunner(&powershell);
    injector.onCall = [this](const engine::MethodCall& call) {
      if (call.method == "hidHealth" && !healthFails) injector.reply("hidHealth", MethodReply::Success(healthFromTree()));
    };
  }
  void TearDown() override {
    powershell.release();
    EXPECT_TRUE(testing_support::runUntil([this] { return powershell.idle(); }));
    injector.onCall = nullptr;
    DispatchFixture::TearDown();
    platform::SetProcessRunner(nullptr);
  }

  app::TouchSettings& touch() { return *ctx().touch; }

  // The virtual HID device with its touch, pen and keyboard collections, all enabled.
  void installHid() {
    int error = 0;
    platform::setup::DeviceNode root;
    ASSERT_TRUE(platform::setup::CreateNode("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", &root, &error));
    ASSERT_TRUE(platform::setup::SetHardwareIds(root.instanceId, {"Root\\QelHid"}, &error));
    ASSERT_TRUE(platform::setup::RegisterNode(root.instanceId, &error));
    const std::string device = "HID\\HID_DEVICE_SYSTEM_VHF\\1&2D595CA7&0&0000";
    ASSERT_TRUE(platform::setup::AddChildNode({device, root.instanceId, {"HID_DEVICE_SYSTEM_VHF"}, 0}, &error));
    for (const char* col : {"01", "02", "03"}) {
      const std::string id = std::string("HID\\HID_DEVICE_SYSTEM_VHF&COL") + col + "\\2&1A2B3C4D&0&000" + col[1];
      ASSERT_TRUE(platform::setup::AddChildNode({id, device, {std::string("HID_DEVICE_SYSTEM_VHF&COL") + col}, 0}, &error));
    }
  }
  // The instance id of collection 1 (touch), 2 (pen) or 3 (keyboard).
  static QString collection(int n) {
    return QStringLiteral("HID\\HID_DEVICE_SYSTEM_VHF&COL0%1\\2&1A2B3C4D&0&000%1").arg(n);
  }
  void setEnabled(int n, bool enabled) {
    int error = 0;
    ASSERT_TRUE(platform::setup::SetNodeEnabled(collection(n).toStdString(), enabled, &error));
  }

  // The "hidHealth" reply the main program gives for the stand-in device tree.
  static EncodableMap healthFromTree() {
    EncodableList parts;
    for (const std::string& id : platform::setup::ListDeviceIds("HID")) {
      const auto at = id.find("&COL");
      if (at == std::string::npos) continue;
      const auto parent = platform::setup::ParentOf(id);
      const auto grand = parent ? platform::setup::ParentOf(*parent) : std::nullopt;
      const auto hwids = grand ? platform::setup::HardwareIdsOf(*grand) : std::nullopt;
      bool ours = false;
      for (const auto& h : hwids.value_or(std::vector<std::string>{})) {
        ours = ours || QString::fromStdString(h).toUpper().contains(QLatin1String("QELHID"));
      }
      uint32_t status = 0, problem = 0;
      if (!ours || !platform::setup::NodeStatus(id, &status, &problem)) continue;
      const int number = std::atoi(id.c_str() + at + 4);
      const char* kind = number == 1 ? "touch" : number == 2 ? "pen" : number == 3 ? "keyboard" : "other";
      const bool flagged = (status & platform::setup::DN_HAS_PROBLEM) != 0;
      parts.push_back(EncodableMap{{EncodableValue("kind"), EncodableValue(kind)},
                                   {EncodableValue("id"), EncodableValue(id)},
                                   {EncodableValue("problem"), EncodableValue(int32_t(flagged ? problem : 0))},
                                   {EncodableValue("disabled"), EncodableValue(flagged && problem == 22)}});
    }
    const bool installed = !parts.empty();
    return EncodableMap{{EncodableValue("installed"), EncodableValue(installed)},
                        {EncodableValue("parts"), EncodableValue(parts)}};
  }

  // Runs the task to its end on the loop and gives its value.
  template <typename T>
  T run(QCoro::Task<T> task) {
    std::optional<T> out;
    auto wrap = [](QCoro::Task<T> t, std::optional<T>* slot) -> QCoro::Task<> { *slot = co_await std::move(t); };
    app::spawn(wrap(std::move(task), &out));
    EXPECT_TRUE(testing_support::runUntil([&] { return out.has_value(); }));
    return out.value_or(T{});
  }
  void run(QCoro::Task<void> task) {
    bool done = false;
    auto wrap = [](QCoro::Task<void> t, bool* flag) -> QCoro::Task<> {
      co_await std::move(t);
      *flag = true;
    };
    app::spawn(wrap(std::move(task), &done));
    EXPECT_TRUE(testing_support::runUntil([&] { return done; }));
  }

  // The 13 integers of every setColorGrade call, in order.
  std::vector<std::vector<int>> gradesSent() const {
    std::vector<std::vector<int>> out;
    for (const auto& call : caster.calls()) {
      if (call.method != "setColorGrade") continue;
      std::vector<int> values;
      if (const auto* map = engine::AsMap(call.arguments)) {
        for (const char* key : {"brR", "brG", "brB", "coR", "coG", "coB", "gaR", "gaG", "gaB", "vibR", "vibG", "vibB", "hue"}) {
          const auto* v = engine::Find(*map, key);
          values.push_back(v && v->LongValue() ? int(*v->LongValue()) : -9999);
        }
      }
      out.push_back(values);
    }
    return out;
  }

  testing_support::TempEnv env;
  RecordingPowerShell powershell;
  bool healthFails = false;
  routes_test::ScriptedPlugin injector{&messenger, app::InputInjectorClient::kChannel};
  routes_test::ScriptedPlugin caster{&messenger, app::StreamEngine::kChannel};
};

}  // namespace touch_test
