#pragma once
// The device's camera on the control link: it answers the host's camera commands (start with the
// codec asked, stop, another mode, quality, controls, lens, facing), reports its capabilities,
// modes, lenses and control state, keeps what the host tells it about recordings and photos (a
// photo's chunks put back together), and sends the device's own camera requests. The frames go
// out through a CameraSender on the route given.
//
// Lifetime: attach to a DeviceEmulator before it connects; the peer must be destroyed before the
// emulator (its destructor detaches and stops the stream). Commands arrive on the emulator's
// reader thread; every accessor is thread-safe and returns a copy.
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/media/camera/camera_sender.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emu::media {

struct CameraLensInfo {
  std::string key;
  double zoom = 1.0;
  int maxW = 0;
  int maxH = 0;
  double ratio = 1.0;
};

struct CameraPeerOptions {
  EncoderOptions encoder;  // its codec is replaced by the one the host asks for
  std::vector<std::pair<int, int>> sizes{{640, 360}, {1280, 720}, {1920, 1080}};
  std::vector<int> fpsList{15, 30, 60};
  int rot = 0;                 // degrees the sensor is turned
  std::string facing = "back";
  double zoomMin = 1.0, zoomMax = 8.0;
  bool flash = true, afRegions = true, autoFocus = true;
  std::vector<CameraLensInfo> lenses{{"0", 1.0, 3840, 2160, 1.0}, {"2", 0.6, 1920, 1080, 0.6}};
  bool sendReports = true;     // caps, modes and lenses at each start
  mux::MuxPeer* mux = nullptr; // frames on mux channel 3 instead of TCP
};

class CameraPeer {
 public:
  CameraPeer(DeviceEmulator& device, CameraPeerOptions options = {});
  ~CameraPeer();
  CameraPeer(const CameraPeer&) = delete;
  CameraPeer& operator=(const CameraPeer&) = delete;

  // ---- the device's requests
  void RequestStart();                            // "START_CAMERA_STREAM"
  void RequestStop();                             // "STOP_CAMERA_STREAM", and the stream stops
  void Shot();                                    // "CAMERA_SHOT"
  void Record(const std::string& verb);           // "CAMERA_RECORD:" + verb
  void Unavailable(const std::string& reason);    // "CAMERA_UNAVAILABLE:" + reason; the stream stops
  void SetSaveTarget(const std::string& target);  // "CAMERA_SAVE_TARGET:" + target
  // "SCREEN_CAPS:camh265=1" (or 0): the device's camera encoders.
  void DeclareCodecs(bool h265);

  // ---- reports
  static std::string CapsLine(const CameraPeerOptions& o);
  static std::string ModesLine(const CameraPeerOptions& o, int w, int h, int fps, const std::string& facing);
  static std::string LensesLine(const std::vector<CameraLensInfo>& lenses);
  void SendReports();

  // ---- what the host asked and told
  bool streaming() const;
  std::string codec() const;                // of the last start ("" before one)
  int starts() const;                       // "START_CAMERA_STREAM:" received
  int stops() const;                        // "STOP_CAMERA_STREAM" received
  std::optional<int> quality() const;       // the last "CAMERA_QUALITY:"
  std::vector<std::string> controls() const;  // JSON of every "CAMERA_CTRL:"
  std::vector<std::string> reconfigs() const; // JSON of every "CAMERA_RECONFIG:"
  std::string lens() const;
  std::string facing() const;
  std::string saveTarget() const;           // the last "CAMERA_SAVE_TARGET:"
  uint16_t cameraPort() const;              // from "CHANNEL_PORTS:" (8184 by default)
  // "CAMERA_RECORD_STATE:" as (state, target, detail), and the texts after the result prefixes.
  std::vector<std::vector<std::string>> recordStates() const;
  std::vector<std::string> recordResults() const;
  std::vector<std::string> shotResults() const;
  // Photos put back together, in arrival order: (file name, bytes); a photo whose size or
  // name did not check out is counted as broken.
  std::vector<std::pair<std::string, std::string>> photos() const;
  int brokenPhotos() const;

  // The stream (none before the first start). Valid until the peer is destroyed.
  CameraSender* sender();
  std::optional<CameraSender::Stats> senderStats() const;

 private:
  void OnCommand(const std::string& text);
  void StartStream(const std::string& codec);
  void StopStream();

  DeviceEmulator& device_;
  mutable std::mutex mu_;
  CameraPeerOptions options_;
  std::unique_ptr<CameraSender> sender_;
  bool streaming_ = false;
  std::string codec_;
  int starts_ = 0, stops_ = 0;
  std::optional<int> quality_;
  std::vector<std::string> controls_, reconfigs_;
  std::string lens_;
  std::string saveTarget_;
  uint16_t cameraPort_ = 8184;
  std::vector<std::vector<std::string>> recordStates_;
  std::vector<std::string> recordResults_, shotResults_;
  std::vector<std::pair<std::string, std::string>> photos_;
  int brokenPhotos_ = 0;
  std::optional<std::pair<std::string, size_t>> photoIn_;  // name and announced size
  std::string photoData_;
};

}  // namespace emu::media
