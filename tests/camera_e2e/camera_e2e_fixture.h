#pragma once
// The camera from end to end: QEL in-process with the real camera receiver (and, for the mux
// route, the real reverse-dial link), the controller on the engine's channels, and device emulators
// that give their camera. The preview is read back from the engine's texture registrar.
#include "app/link/routes/reverse_mux_host_transport.h"
#include "host/links/rev_dial/reverse_dial_plugin.h"
#include "host/media/camera/receiver/camera_receiver_plugin.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"
#include "tests/emulator/media/camera/camera_peer.h"
#include "tests/emulator/media/camera/counter_pattern.h"
#include "tests/emulator/mux/mux_peer.h"

#include <QDateTime>
#include <QProcess>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace camera_e2e {

using emu::media::CameraFault;
using emu::media::CameraPeer;
using emu::media::CameraPeerOptions;
using emu::media::CounterReading;
using emu::media::PatternPlacement;
using e2e_test::qs;

// A tablet that gives its camera: the device emulator and its camera (destroyed first).
struct CameraTablet {
  explicit CameraTablet(CameraPeerOptions o = {}, emu::DeviceOptions d = e2e_test::TrustedTablet())
      : dev(std::move(d)), cam(std::make_unique<CameraPeer>(dev, std::move(o))) {}
  ~CameraTablet() { cam.reset(); }
  std::string id() const { return dev.id(); }
  emu::DeviceEmulator dev;
  std::unique_ptr<CameraPeer> cam;
};

// A camera mode small enough for several encoders on a loaded machine, and a key frame every
// half second (a damaged stream heals at the next one).
inline CameraPeerOptions SmallCamera(uint32_t firstCounter = 0, int rot = 0) {
  CameraPeerOptions o;
  o.encoder.width = 640;
  o.encoder.height = 360;
  o.encoder.fps = 30;
  o.encoder.keyInterval = 15;
  o.encoder.firstCounter = firstCounter;
  o.sizes = {{640, 360}, {960, 540}, {1280, 720}};
  o.rot = rot;
  return o;
}

class CameraE2E : public e2e_test::QelE2E {
 protected:
  void SetUp() override {
    QelE2E::SetUp();
    if (HasFatalFailure()) return;
    startQel("qel_camera.log", {{"CameraReceiverPlugin", &host::CameraReceiverPlugin::Register},
                                {"ReverseDialPlugin", &host::ReverseDialPlugin::Register}});
    if (HasFatalFailure()) return;
    useUserMediaDirs();
  }
  void TearDown() override {
    stopQel();
    QelE2E::TearDown();
  }

  app::DashboardController& c() { return *fixture_->c; }
  // The controller's local time (its clock names the captures).
  QDateTime controllerNow() const { return QDateTime::fromMSecsSinceEpoch(fixture_->clock.nowMs()); }

  // The preview as the view draws it, read for the frame number (only in that placement when
  // given); none without a texture or a readable picture.
  std::optional<CounterReading> preview(std::optional<PatternPlacement> only = std::nullopt,
                                        std::pair<size_t, size_t>* size = nullptr) {
    const auto id = c().cameraTextureId();
    if (!id) return std::nullopt;
    std::vector<uint8_t> rgba;
    size_t w = 0, h = 0;
    if (!engine_->textures()->CopyPixels(*id, 0, 0, &rgba, &w, &h) || w == 0 || h == 0) return std::nullopt;
    if (size) *size = {w, h};
    return emu::media::ReadCounter(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), 4,
                                   only);
  }

  // Pumps until the preview has shown `count` rising frame numbers of at least `from` (and below
  // `below`): the picture is live. The numbers seen go to *seen.
  bool previewAdvances(uint32_t from = 0, int count = 3, uint32_t below = 0xFFFF,
                       std::vector<uint32_t>* seen = nullptr, int ms = 60'000) {
    std::vector<uint32_t> numbers;
    const bool ok = pump(
        [&] {
          const auto r = preview();
          if (r && r->counter >= from && r->counter < below && (numbers.empty() || r->counter > numbers.back()))
            numbers.push_back(r->counter);
          return static_cast<int>(numbers.size()) >= count;
        },
        ms);
    if (seen) *seen = numbers;
    return ok;
  }

  // Until the host has handled every command the device sent so far (it answers a ping in order).
  void settle(emu::DeviceEmulator& dev) {
    const std::string mark = "PING:settle-" + std::to_string(++settles_);
    dev.sendCommand(mark);
    ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("PONG:" + mark.substr(5) + ":"); }));
  }

  // The tablet connects on TCP, says which camera encoders it has and asks to give its camera.
  void giveCamera(CameraTablet& t, bool h265) {
    connectTrusted(t.dev);
    if (HasFatalFailure()) return;
    t.cam->DeclareCodecs(h265);
    t.cam->RequestStart();
    ASSERT_TRUE(pump([&] { return t.cam->streaming() && c().cameraActive(); })) << "the camera did not start";
  }

  // ffprobe's JSON for the file (streams with side data, the format, and the first packet).
  static nlohmann::json Probe(const std::string& path) {
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-of"), QStringLiteral("json"),
             QStringLiteral("-show_streams"), QStringLiteral("-show_format"), QStringLiteral("-show_packets"),
             QStringLiteral("-read_intervals"), QStringLiteral("%+#1"), qs(path)});
    if (!p.waitForFinished(30'000) || p.exitCode() != 0) return nullptr;
    try {
      return nlohmann::json::parse(p.readAllStandardOutput().toStdString());
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  int settles_ = 0;
};

}  // namespace camera_e2e
