/*
 * Lets a test describe a desktop as plain data and then drive the display code against it. A call
 * on the desktop channel first runs answer(), which builds the reply from the fields at that
 * moment, so a test edits displays, topology or a result code and the next call sees it. Accepted
 * topology and layout requests are written back into those fields. Work that suspends goes through
 * run(), which turns the loop until the task has ended, and savedState() forces out the delayed
 * save before reading it.
 */
#pragma once
// A controller that is never started, over a desktop played by a scripted display manager on
// its channel: a list of displays, a topology name and the answers to changes. The system root
// is private, so no display driver is present unless a test brings one.
#include "app/controller/display/display_list.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/streams/screen_stream.h"
#include "app/services/desktop/devices/display_control_client.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "tests/controller/dispatch_fixture.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/temp_env.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace display_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

struct FakeDisplay {
  std::string gdiName;
  int width = 1920, height = 1080, refreshHz = 60, orientation = 0;
  int x = 0, y = 0;
  bool isVirtual = false, isPrimary = false, cloned = false;
  // width, height, refresh, bpp
  std::vector<std::array<int, 4>> modes;
  int scale = 100;
  std::string monitorId;
  QByteArray edid;
};

class DisplayFixture : public dispatch_test::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    desktop.onCall = [this](const engine::MethodCall& call) { answer(call); };
  }
  void TearDown() override {
    // Unhooked before the base tears down, so that calls made during the teardown no longer run
    // answer().
    desktop.onCall = nullptr;
    DispatchFixture::TearDown();
  }

  app::VirtualDisplay& vd() { return *ctx().vdisplay; }
  app::DisplayList& list() { return *ctx().displays; }

  // Scripts the answer to the call that is being made, from the desktop's state.
  void answer(const engine::MethodCall& call) {
    const EncodableMap* args = engine::AsMap(call.arguments);
    // A missing argument reads as an empty string, which matches no display as long as each one in
    // the list has a name.
    auto arg = [&](const char* key) { return args ? engine::GetString(*args, key).value_or("") : std::string(); };
    if (call.method == "listDisplays") {
      EncodableList out;
      for (const auto& d : displays) {
        EncodableMap entry{{EncodableValue("gdiName"), EncodableValue(d.gdiName)},
                                   {EncodableValue("monitorName"), EncodableValue(std::string("Monitor"))},
                                   {EncodableValue("isVirtual"), EncodableValue(d.isVirtual)},
                                   {EncodableValue("isPrimary"), EncodableValue(d.isPrimary)},
                                   {EncodableValue("cloned"), EncodableValue(d.cloned)},
                                   {EncodableValue("posX"), EncodableValue(int32_t(d.x))},
                                   {EncodableValue("posY"), EncodableValue(int32_t(d.y))},
                                   {EncodableValue("width"), EncodableValue(int32_t(d.width))},
                                   {EncodableValue("height"), EncodableValue(int32_t(d.height))},
                                   {EncodableValue("refreshHz"), EncodableValue(int32_t(d.refreshHz))},
                                   {EncodableValue("bpp"), EncodableValue(int32_t(32))},
                                   {EncodableValue("orientation"), EncodableValue(int32_t(d.orientation))}};
        // Left out when empty, so the code under test meets an absent key and not an empty value.
        if (!d.monitorId.empty()) entry[EncodableValue("monitorId")] = EncodableValue(d.monitorId);
        if (!d.edid.isEmpty()) entry[EncodableValue("edid")] = routes_test::bytes(d.edid);
        out.push_back(std::move(entry));
      }
      desktop.reply("listDisplays", MethodReply::Success(EncodableValue(out)));
    } else if (call.method == "getModes") {
      EncodableList out;
      for (const auto& d : displays) {
        // An unknown name is no error here: the reply is a success with an empty list.
        if (d.gdiName != arg("gdiName")) continue;
        for (const auto& m : d.modes)
          out.push_back(EncodableMap{{EncodableValue("width"), EncodableValue(int32_t(m[0]))},
                                     {EncodableValue("height"), EncodableValue(int32_t(m[1]))},
                                     {EncodableValue("refreshHz"), EncodableValue(int32_t(m[2]))},
                                     {EncodableValue("bpp"), EncodableValue(int32_t(m[3]))}});
      }
      desktop.reply("getModes", MethodReply::Success(EncodableValue(out)));
    } else if (call.method == "getScale") {
      int current = 100;
      for (const auto& d : displays)
        if (d.gdiName == arg("gdiName")) current = d.scale;
      desktop.reply("getScale", MethodReply::Success(EncodableMap{
                                    {EncodableValue("supported"), EncodableValue(true)},
                                    {EncodableValue("current"), EncodableValue(int32_t(current))},
                                    {EncodableValue("recommended"), EncodableValue(int32_t(100))},
                                    {EncodableValue("available"), EncodableValue(EncodableList{EncodableValue(int32_t(100))})}}));
    } else if (call.method == "getTopology") {
      desktop.reply("getTopology", MethodReply::Success(EncodableValue(topology)));
    } else if (call.method == "setTopology") {
      const bool ok = topologyResult == 0;
      // The desktop changes its topology on success alone. After a refusal the next getTopology
      // still gives the old name, as a real desktop would.
      if (ok) topology = arg("mode");
      desktop.reply("setTopology", change(topologyResult, ok ? "OK" : "SetDisplayConfig lỗi"));
    } else if (call.method == "setLayout") {
      // Windows takes the positions as given.
      if (const EncodableValue* list = args ? engine::Find(*args, "displays") : nullptr) {
        for (const auto& v : *list->get_if<EncodableList>()) {
          const auto& m = *v.get_if<EncodableMap>();
          for (auto& d : displays) {
            if (d.gdiName != engine::GetString(m, "gdiName").value_or("")) continue;
            d.x = int(engine::GetInt(m, "x").value_or(0));
            d.y = int(engine::GetInt(m, "y").value_or(0));
          }
        }
      }
      desktop.reply("setLayout", change(changeResult, changeResult == 0 ? "OK" : "SetDisplayConfig lỗi"));
    } else if (call.method == "setMode" || call.method == "setScale") {
      // An accepted mode or scale is answered but not written into displays, so the next listing
      // shows the old values. A test that needs the change to be visible has to edit the list
      // itself. setLayout shares the same changeResult.
      desktop.reply(call.method, change(changeResult, changeResult == 0 ? "OK" : "Mode không được hỗ trợ"));
    }
  }
  // A refusal travels inside a successful reply: the channel call works, and success, code and
  // message say what became of the change. Code 0 is success, and any other number is a failure.
  static MethodReply change(int code, const std::string& message) {
    return MethodReply::Success(EncodableMap{{EncodableValue("success"), EncodableValue(code == 0)},
                                             {EncodableValue("code"), EncodableValue(int32_t(code))},
                                             {EncodableValue("message"), EncodableValue(message)}});
  }

  // Runs the task to its end on the loop.
  template <typename Task>
  void run(Task task) {
    bool done = false;
    // The lambda captures nothing on purpose. Captures would live in the lambda object and not in
    // the coroutine's frame, while parameters are moved or copied into the frame and stay valid
    // after a suspension. The flag points at a local, which is why run() waits before it returns.
    auto wrap = [](Task t, bool* flag) -> QCoro::Task<> {
      co_await std::move(t);
      *flag = true;
    };
    app::spawn(wrap(std::move(task), &done));
    testing_support::runUntil([&] { return done; });
    ASSERT_TRUE(done);
  }

  // The screen goes to the device without a stream.
  void holdScreen(const QString& id) { ASSERT_TRUE(ctx().sessions->acquire(app::StreamFunction::screen, id)); }

  // What is saved once the coalesced save is written.
  QJsonObject savedState() {
    // Without the flush a save may still be waiting for its timer and the text read would be the
    // old one. Nothing saved yet gives an empty object, so lookups on it come back empty.
    vd().flushDeviceDisplayState();
    const auto text = prefs->getString(app::VirtualDisplay::kStateKey);
    return text ? QJsonDocument::fromJson(text->toUtf8()).object() : QJsonObject{};
  }

  testing_support::TempEnv env;
  routes_test::ScriptedPlugin desktop{&messenger, app::DisplayControlClient::kChannel};
  routes_test::ScriptedPlugin injector{&messenger, app::InputInjectorClient::kChannel};
  std::vector<FakeDisplay> displays;
  std::string topology = "extend";
  // 0 lets a change through; a test sets another number to have it refused, and can set it back to
  // 0 to try again.
  int topologyResult = 0;
  int changeResult = 0;
};

}  // namespace display_test
