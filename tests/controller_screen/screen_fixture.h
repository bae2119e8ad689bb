#pragma once
// The screen stream over a scripted caster channel and a scripted desktop: a primary display and
// the virtual monitor are listed, the caster casts, and its encoder capabilities are scripted.
#include "app/controller/core/controller_prefs.h"
#include "app/controller/streams/screen_stream.h"
#include "app/link/auth/handshake2.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "app/services/screen/stream_engine.h"
#include "tests/controller_display/display_fixture.h"

#include <string>
#include <vector>

namespace screen_test {

using display_test::FakeDisplay;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

inline FakeDisplay primaryDisplay() {
  FakeDisplay d;
  d.gdiName = "\\\\.\\DISPLAY1";
  d.isPrimary = true;
  d.modes = {{1920, 1080, 60, 32}};
  return d;
}

inline FakeDisplay virtualMonitor(int refreshHz = 60) {
  FakeDisplay d;
  d.gdiName = "\\\\.\\DISPLAY2";
  d.isVirtual = true;
  d.x = 1920;
  d.width = 2560;
  d.height = 1600;
  d.refreshHz = refreshHz;
  d.modes = {{2560, 1600, refreshHz, 32}};
  return d;
}

// One caster call as text: "setCodec(h265)", "setBitDepth(10)", "setPanelResolution(h=0,w=0)",
// "startCast(tcp,127.0.0.1)".
inline std::string describe(const engine::MethodCall& call) {
  auto value = [](const EncodableValue& v) -> std::string {
    if (const auto* b = v.get_if<bool>()) return *b ? "true" : "false";
    if (const auto n = v.LongValue()) return std::to_string(*n);
    if (const auto* s = v.get_if<std::string>()) return *s;
    if (v.get_if<std::vector<uint8_t>>()) return "bytes";
    return "?";
  };
  std::string args;
  if (call.method == "startCast") {
    // The route only: the keys are bytes and the ports the process's own.
    const auto* map = engine::AsMap(call.arguments);
    return "startCast(" + (map ? engine::GetString(*map, "transport").value_or("?") + "," +
                                     engine::GetString(*map, "peerIp").value_or("?")
                               : std::string("?")) +
           ")";
  }
  if (const auto* map = engine::AsMap(call.arguments)) {
    for (const auto& [k, v] : *map) {
      if (!args.empty()) args += ",";
      const auto* key = k.get_if<std::string>();
      args += (key ? *key : std::string("?")) + "=" + value(v);
    }
    // A map of one value reads as that value.
    if (map->size() == 1) args = value(map->begin()->second);
  } else if (!call.arguments.IsNull()) {
    args = value(call.arguments);
  }
  return call.method + "(" + args + ")";
}

class ScreenFixture : public display_test::DisplayFixture {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    // The caster client reads the encoder GPU choice before it starts or reads capabilities.
    controller.reset();
    gpuPref = std::make_unique<app::EncoderGpuPref>(&messenger, *prefs);
    app::ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &clock;
    deps.prefs = prefs.get();
    deps.interfaces = &interfaces;
    deps.gpuPref = gpuPref.get();
    controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
    QObject::connect(controller.get(), &app::DashboardController::changed, [this] { ++changes; });
    ctx().nativeLog = [this](const QString& line) { native << line; };
    displays = {primaryDisplay(), virtualMonitor()};
    casts(true);
    encoder(true, false, false);
  }

  app::ScreenStream& screen() { return *ctx().screen; }
  app::ScreenPrefs& screenPrefs() { return ctx().prefs->screen; }

  void casts(bool on) {
    caster.reply("startCast", MethodReply::Success(EncodableMap{{EncodableValue("casting"), EncodableValue(on)}}));
  }
  void encoder(bool h265, bool av1, bool bit10, const std::string& backend = "nvenc") {
    caster.reply("getEncoderCaps", MethodReply::Success(EncodableMap{
                                       {EncodableValue("backend"), EncodableValue(backend)},
                                       {EncodableValue("h264"), EncodableValue(true)},
                                       {EncodableValue("h265"), EncodableValue(h265)},
                                       {EncodableValue("av1"), EncodableValue(av1)},
                                       {EncodableValue("bit10"), EncodableValue(bit10)}}));
  }

  // A device with session keys; usb: its media channels run over the USB accessory link.
  void addTablet(const QString& id, bool usb = false) {
    addDevice(id, QStringLiteral("Tab ") + id);
    if (usb) {
      auto link = std::make_shared<testing_support::RecordingLink>(
          id, QStringLiteral("127.0.0.1"), app::ChannelEndpoint{QStringLiteral("usb"), 0, app::ChannelEndpointKind::usbAccessory});
      link->name = QStringLiteral("Tab ") + id;
      ctx().linkOf[id] = link;
    }
    newKeys(id);
  }
  // A fresh authentication of the device.
  void newKeys(const QString& id) {
    ctx().keysOf[id] = std::make_shared<const app::Auth2Keys>(
        app::Auth2Keys::derive(QByteArray(32, char(++keySeed_)), QByteArrayLiteral("transcript")));
  }

  // The caster calls since the mark, described; statistics reads and the GPU choice left out.
  std::vector<std::string> casterCalls(size_t mark = 0) const {
    std::vector<std::string> out;
    const auto& calls = caster.calls();
    for (size_t i = mark; i < calls.size(); ++i) {
      const std::string& m = calls[i].method;
      if (m == "getStreamStats" || m == "getEncoderGpus" || m == "setEncoderGpu") continue;
      out.push_back(describe(calls[i]));
    }
    return out;
  }
  std::vector<std::string> callsOf(const std::string& method, size_t mark = 0) const {
    std::vector<std::string> out;
    for (const auto& c : casterCalls(mark))
      if (c.rfind(method + "(", 0) == 0) out.push_back(c);
    return out;
  }
  size_t mark() const { return caster.calls().size(); }

  void TearDown() override {
    DisplayFixture::TearDown();
    gpuPref.reset();
  }

  routes_test::ScriptedPlugin caster{&messenger, app::StreamEngine::kChannel};
  std::unique_ptr<app::EncoderGpuPref> gpuPref;

 private:
  int keySeed_ = 0;
};

}  // namespace screen_test
