/*
 * Acts as the device in the camera dialogue: it parses the host's text commands, runs a
 * CameraSender accordingly and answers with the device's reports. Commands enter through the
 * observer set in the constructor and are dispatched by OnCommand; the request methods send in the
 * other direction. What arrives is also stored, so a test can read it back through the getters.
 * mu_ guards that state and the sender, and replies are built under it but sent after it is
 * released.
 */
#include "tests/emulator/media/camera/camera_peer.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace emu::media {
namespace {

using Json = nlohmann::ordered_json;

// A text shorter than the prefix compares unequal, so it needs no length check.
bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The whole text must be consumed: "80x" is rejected, and empty or overflowing text makes stoi
// throw, which also ends as nullopt.
std::optional<int> ParseInt(const std::string& s) {
  try {
    size_t used = 0;
    const int v = std::stoi(s, &used);
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Valid JSON that is not an object, such as [1], is refused too, so callers can look up keys
// directly.
std::optional<Json> ParseObject(const std::string& text) {
  try {
    Json j = Json::parse(text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

CameraPeer::CameraPeer(DeviceEmulator& device, CameraPeerOptions options)
    : device_(device), options_(std::move(options)) {
  if (!options_.lenses.empty()) lens_ = options_.lenses.front().key;
  // Registered last, once lens_ is set, because commands may arrive from here on.
  device_.setCommandObserver([this](const std::string& text) { OnCommand(text); });
}

CameraPeer::~CameraPeer() {
  // Detached before the stream stops, so that a later command cannot start it again or reach a
  // destroyed object.
  device_.setCommandObserver(nullptr);
  StopStream();
}

// Only asks; the stream begins when the host's START_CAMERA_STREAM command, with a codec, reaches
// OnCommand.
void CameraPeer::RequestStart() { device_.sendCommand("START_CAMERA_STREAM"); }

// Sending stops before the host is told. stops_ is not raised, as it counts the host's stop
// commands only.
void CameraPeer::RequestStop() {
  StopStream();
  device_.sendCommand("STOP_CAMERA_STREAM");
}

void CameraPeer::Shot() { device_.sendCommand("CAMERA_SHOT"); }
void CameraPeer::Record(const std::string& verb) { device_.sendCommand("CAMERA_RECORD:" + verb); }

void CameraPeer::Unavailable(const std::string& reason) {
  StopStream();
  device_.sendCommand("CAMERA_UNAVAILABLE:" + reason);
}

void CameraPeer::SetSaveTarget(const std::string& target) { device_.sendCommand("CAMERA_SAVE_TARGET:" + target); }

void CameraPeer::DeclareCodecs(bool h265) { device_.sendCommand(std::string("SCREEN_CAPS:camh265=") + (h265 ? "1" : "0")); }

// ordered_json keeps keys in insertion order, so the order of these assignments is the order in
// the text.
std::string CameraPeer::CapsLine(const CameraPeerOptions& o) {
  Json j;
  j["zoomMin"] = o.zoomMin;
  j["zoomMax"] = o.zoomMax;
  j["flash"] = o.flash;
  j["afRegions"] = o.afRegions;
  j["autoFocus"] = o.autoFocus;
  return "CAMERA_CAPS:" + j.dump();
}

std::string CameraPeer::ModesLine(const CameraPeerOptions& o, int w, int h, int fps, const std::string& facing) {
  Json sizes = Json::array();
  // Each size becomes a two-element array, as in [[1280,720],[640,480]].
  for (const auto& [sw, sh] : o.sizes) sizes.push_back(Json::array({sw, sh}));
  Json j;
  j["sizes"] = sizes;
  j["fps"] = o.fpsList;
  j["cur"] = Json{{"w", w}, {"h", h}, {"fps", fps}};
  j["rot"] = o.rot;
  j["mirror"] = facing == "front";
  j["facing"] = facing;
  return "CAMERA_MODES:" + j.dump();
}

std::string CameraPeer::LensesLine(const std::vector<CameraLensInfo>& lenses) {
  Json list = Json::array();
  for (const CameraLensInfo& l : lenses)
    list.push_back(Json{{"key", l.key}, {"zoom", l.zoom}, {"maxW", l.maxW}, {"maxH", l.maxH}, {"ratio", l.ratio}});
  return "CAMERA_LENSES:" + Json{{"lenses", list}}.dump();
}

void CameraPeer::SendReports() {
  CameraPeerOptions o;
  {
    std::lock_guard lock(mu_);
    // Working from a copy lets the three reports agree with each other and be sent without the
    // lock.
    o = options_;
  }
  device_.sendCommand(CapsLine(o));
  device_.sendCommand(ModesLine(o, o.encoder.width, o.encoder.height, o.encoder.fps, o.facing));
  device_.sendCommand(LensesLine(o.lenses));
}

void CameraPeer::StartStream(const std::string& codec) {
  const auto keys = device_.keys();
  // Without session keys there is nothing to seal with; the request is dropped and not counted in
  // starts_.
  if (!keys) return;
  bool reports;
  {
    std::lock_guard lock(mu_);
    ++starts_;
    codec_ = codec;
    options_.encoder.codec = codec;
    // The sender is made on the first start and reused afterwards. Its route and key are fixed
    // here, so a CHANNEL_PORTS command has to come earlier to affect it.
    if (!sender_) {
      SenderRoute route;
      route.mux = options_.mux;
      route.tcpPort = cameraPort_;
      sender_ = std::make_unique<CameraSender>(options_.encoder, keys->key(Purpose::camera), route);
    }
    sender_->SetCodec(codec);
    // A quality received before the sender existed was only stored, so it is applied now.
    if (quality_) sender_->SetQuality(*quality_);
    sender_->ForceKeyFrame();
    sender_->Start();
    streaming_ = true;
    reports = options_.sendReports;
  }
  // Called outside the block above because SendReports locks mu_ itself.
  if (reports) SendReports();
}

void CameraPeer::StopStream() {
  std::lock_guard lock(mu_);
  streaming_ = false;
  // The sender is stopped but kept, so its statistics stay readable and the next start can reuse
  // it.
  if (sender_) sender_->Stop();
}

// Each substr offset below is the length of the prefix just matched, 20 for
// "START_CAMERA_STREAM:", so the two must change together. Text matching no prefix is ignored.
void CameraPeer::OnCommand(const std::string& text) {
  if (StartsWith(text, "START_CAMERA_STREAM:")) {
    const std::string codec = text.substr(20);
    // Any codec name other than h265 falls back to h264.
    StartStream(codec == "h265" ? "h265" : "h264");
    return;
  }
  if (text == "STOP_CAMERA_STREAM") {
    StopStream();
    std::lock_guard lock(mu_);
    ++stops_;
    return;
  }
  if (StartsWith(text, "CHANNEL_PORTS:")) {
    std::stringstream entries(text.substr(14));
    // Entries are name=port pairs split at commas: "x=1,camera=9000" sets 9000. A port that is not
    // a number from 1 to 65535 leaves the old one in place.
    for (std::string e; std::getline(entries, e, ',');) {
      const auto eq = e.find('=');
      if (eq == std::string::npos || e.substr(0, eq) != "camera") continue;
      const auto port = ParseInt(e.substr(eq + 1));
      std::lock_guard lock(mu_);
      if (port && *port > 0 && *port <= 65535) cameraPort_ = static_cast<uint16_t>(*port);
    }
    return;
  }
  if (StartsWith(text, "CAMERA_QUALITY:")) {
    const auto pct = ParseInt(text.substr(15));
    std::lock_guard lock(mu_);
    if (!pct) return;
    quality_ = *pct;
    if (sender_) sender_->SetQuality(*pct);
    return;
  }
  if (StartsWith(text, "CAMERA_RECONFIG:")) {
    const auto j = ParseObject(text.substr(16));
    std::string modes;
    {
      std::lock_guard lock(mu_);
      // Stored before the checks, so reconfigs() shows rejected requests as well.
      reconfigs_.push_back(text.substr(16));
      if (!j || !j->contains("w") || !j->contains("h") || !j->contains("fps")) return;
      const int w = j->value("w", 0), h = j->value("h", 0), fps = j->value("fps", 0);
      // The size limits match those of the CameraEncoder constructor, which would otherwise end up
      // unusable.
      if (w < 16 || h < 16 || w % 2 || h % 2 || fps < 1 || fps > 240) return;
      options_.encoder.width = w;
      options_.encoder.height = h;
      options_.encoder.fps = fps;
      // The interval counts frames, so this keeps one key frame a second at the new rate.
      options_.encoder.keyInterval = fps;
      if (sender_) sender_->Reconfigure(w, h, fps);
      modes = ModesLine(options_, w, h, fps, options_.facing);
    }
    device_.sendCommand(modes);
    return;
  }
  if (StartsWith(text, "CAMERA_CTRL:")) {
    const auto j = ParseObject(text.substr(12));
    {
      std::lock_guard lock(mu_);
      // Stored even when it does not parse; in that case no state is reported back.
      controls_.push_back(text.substr(12));
    }
    if (!j) return;
    // The device reports back what it applied: its zoom, flash, focus lock and region.
    Json state;
    // A field absent from the command is reported at its default (zoom 1.0, flash and lock off),
    // not at its earlier value; afRect is echoed only if given.
    state["zoom"] = j->value("zoom", 1.0);
    state["panX"] = 0.0;
    state["panY"] = 0.0;
    state["flash"] = j->value("flash", false);
    if (j->contains("afRect")) state["afRect"] = (*j)["afRect"];
    state["afLock"] = j->value("afLock", false);
    device_.sendCommand("CAMERA_STATE:" + state.dump());
    return;
  }
  if (StartsWith(text, "CAMERA_LENS:") || StartsWith(text, "CAMERA_FACING:")) {
    std::string modes;
    {
      std::lock_guard lock(mu_);
      if (StartsWith(text, "CAMERA_LENS:")) {
        lens_ = text.substr(12);
      } else {
        // Anything but "front" counts as the back camera.
        options_.facing = text.substr(14) == "front" ? "front" : "back";
      }
      // The key frame lets the changed source start on a picture that needs no earlier one.
      if (sender_) sender_->ForceKeyFrame();
      const EncoderOptions& e = options_.encoder;
      modes = ModesLine(options_, e.width, e.height, e.fps, options_.facing);
    }
    device_.sendCommand(modes);
    return;
  }
  // The remaining commands only record what the host reported and get no reply, so one lock covers
  // them all.
  std::lock_guard lock(mu_);
  if (StartsWith(text, "CAMERA_SAVE_TARGET:")) {
    saveTarget_ = text.substr(19);
  } else if (StartsWith(text, "CAMERA_RECORD_STATE:")) {
    // state and target hold no colon; the detail (a file name) may.
    const std::string rest = text.substr(20);
    // "recording:phone:a:b.mp4" splits into recording, phone and a:b.mp4; text with fewer than two
    // colons is dropped.
    const size_t a = rest.find(':');
    const size_t b = a == std::string::npos ? a : rest.find(':', a + 1);
    if (b != std::string::npos) recordStates_.push_back({rest.substr(0, a), rest.substr(a + 1, b - a - 1), rest.substr(b + 1)});
  } else if (StartsWith(text, "CAMERA_RECORD_RESULT:")) {
    recordResults_.push_back(text.substr(21));
  } else if (StartsWith(text, "CAMERA_SHOT_RESULT:")) {
    shotResults_.push_back(text.substr(19));
  } else if (StartsWith(text, "CAMERA_PHOTO_BEGIN:")) {
    const std::string rest = text.substr(19);
    // Searched from the end because the name may hold colons: "a:b.jpg:1200" is the photo a:b.jpg
    // of 1200 bytes.
    const size_t colon = rest.rfind(':');
    if (photoIn_) ++brokenPhotos_;  // the previous one never ended
    photoData_.clear();
    photoIn_.reset();
    // A missing, unreadable or negative size ends below 0 and counts as a broken photo.
    const int size = colon == std::string::npos ? -1 : ParseInt(rest.substr(colon + 1)).value_or(-1);
    if (size >= 0)
      photoIn_ = std::make_pair(rest.substr(0, colon), static_cast<size_t>(size));
    else
      ++brokenPhotos_;
  } else if (StartsWith(text, "CAMERA_PHOTO_DATA:")) {
    // No photo is open before a BEGIN or after a bad chunk, so the rest of a broken one is ignored
    // and counted once.
    if (!photoIn_) return;
    const auto chunk = unbase64(text.substr(18));
    // 49152 bytes are 65536 base64 characters.
    if (!chunk || chunk->size() > 49152) {
      ++brokenPhotos_;
      photoIn_.reset();
      return;
    }
    photoData_ += *chunk;
  } else if (StartsWith(text, "CAMERA_PHOTO_END:")) {
    if (!photoIn_) return;
    // Accepted only if the name matches the BEGIN and the collected bytes match the announced size
    // exactly.
    if (text.substr(17) == photoIn_->first && photoData_.size() == photoIn_->second)
      photos_.emplace_back(photoIn_->first, photoData_);
    else
      ++brokenPhotos_;
    photoIn_.reset();
    photoData_.clear();
  }
}

// This getter and those below copy under the lock, so a test can poll them while commands arrive.
bool CameraPeer::streaming() const {
  std::lock_guard lock(mu_);
  return streaming_;
}
std::string CameraPeer::codec() const {
  std::lock_guard lock(mu_);
  return codec_;
}
int CameraPeer::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}
int CameraPeer::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}
std::optional<int> CameraPeer::quality() const {
  std::lock_guard lock(mu_);
  return quality_;
}
std::vector<std::string> CameraPeer::controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}
std::vector<std::string> CameraPeer::reconfigs() const {
  std::lock_guard lock(mu_);
  return reconfigs_;
}
std::string CameraPeer::lens() const {
  std::lock_guard lock(mu_);
  return lens_;
}
std::string CameraPeer::facing() const {
  std::lock_guard lock(mu_);
  return options_.facing;
}
std::string CameraPeer::saveTarget() const {
  std::lock_guard lock(mu_);
  return saveTarget_;
}
uint16_t CameraPeer::cameraPort() const {
  std::lock_guard lock(mu_);
  return cameraPort_;
}
std::vector<std::vector<std::string>> CameraPeer::recordStates() const {
  std::lock_guard lock(mu_);
  return recordStates_;
}
std::vector<std::string> CameraPeer::recordResults() const {
  std::lock_guard lock(mu_);
  return recordResults_;
}
std::vector<std::string> CameraPeer::shotResults() const {
  std::lock_guard lock(mu_);
  return shotResults_;
}
std::vector<std::pair<std::string, std::string>> CameraPeer::photos() const {
  std::lock_guard lock(mu_);
  return photos_;
}
int CameraPeer::brokenPhotos() const {
  std::lock_guard lock(mu_);
  return brokenPhotos_;
}
// Null until the first start. The peer keeps ownership, so the pointer must not be used after the
// peer is destroyed.
CameraSender* CameraPeer::sender() {
  std::lock_guard lock(mu_);
  return sender_.get();
}
std::optional<CameraSender::Stats> CameraPeer::senderStats() const {
  std::lock_guard lock(mu_);
  // Before the first start there is no sender, which is told apart from one that has sent nothing.
  if (!sender_) return std::nullopt;
  return sender_->stats();
}

}  // namespace emu::media
