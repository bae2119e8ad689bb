#pragma once
// Camera records that travel as control commands: capabilities, lenses, stream
// modes and control state from the device; control and reconfigure commands from
// the host; the device's notice that its system blocks the camera or microphone.
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

namespace app {

// Shortest text that reads back to the same double, always with a decimal point
// or an exponent: 1.0, 0.5, 1e-7, 1e+21. Non-finite values have no JSON form: "null".
QString formatJsonDouble(double value);
// Compact JSON (no white space, keys in their order) with doubles written by formatJsonDouble.
QString compactJson(const nlohmann::ordered_json& value);

struct CameraReconfigRequest {
  int w = 0;
  int h = 0;
  int fps = 0;

  nlohmann::ordered_json toJson() const;
  // "CAMERA_RECONFIG:" + JSON
  QString toCommand() const;
  bool operator==(const CameraReconfigRequest&) const = default;
};

struct CameraLens {
  QString key;
  double zoom = 1.0;
  int maxW = 0;
  int maxH = 0;
  double ratio = 1.0;

  nlohmann::ordered_json toJson() const;
  // None for a value of the wrong type or a number out of range.
  static std::optional<CameraLens> fromJson(const nlohmann::ordered_json& json);
  // "CAMERA_LENSES:" + {"lenses": [...]}: the lenses with a key, in the device's order.
  static std::optional<QList<CameraLens>> tryParseList(const QString& command);
  // The zoom for the user: "0.5×", "1×", "2×", "2.5×", "3.1×".
  QString label() const;
  bool operator==(const CameraLens&) const = default;
};

struct CameraStreamModes {
  QList<QPair<int, int>> sizes;
  QList<int> fpsOptions;
  int w = 0;
  int h = 0;
  int fps = 0;
  int rot = 0;
  bool mirror = false;
  QString facing = QStringLiteral("back");

  nlohmann::ordered_json toJson() const;
  static std::optional<CameraStreamModes> fromJson(const nlohmann::ordered_json& json);
  // "CAMERA_MODES:" + JSON
  static std::optional<CameraStreamModes> tryParse(const QString& command);
  bool operator==(const CameraStreamModes&) const = default;
};

struct CameraControlCaps {
  double zoomMin = 1.0;
  double zoomMax = 1.0;
  bool flash = false;
  bool afRegions = false;
  bool autoFocus = false;

  nlohmann::ordered_json toJson() const;
  // None also when zoomMin is above zoomMax.
  static std::optional<CameraControlCaps> fromJson(const nlohmann::ordered_json& json);
  // "CAMERA_CAPS:" + JSON
  static std::optional<CameraControlCaps> tryParse(const QString& command);
  bool operator==(const CameraControlCaps&) const = default;
};

struct CameraControlState {
  double zoom = 1.0;
  double panX = 0.0;
  double panY = 0.0;
  bool flashOn = false;
  std::optional<std::array<double, 4>> afRect;
  bool afLock = false;

  // Fields to replace in copyWith; a field left empty keeps its value.
  struct Changes {
    std::optional<double> zoom{};
    std::optional<double> panX{};
    std::optional<double> panY{};
    std::optional<bool> flashOn{};
    std::optional<std::array<double, 4>> afRect{};
    std::optional<bool> afLock{};
  };

  nlohmann::ordered_json toJson() const;
  static std::optional<CameraControlState> fromJson(const nlohmann::ordered_json& json);
  // "CAMERA_STATE:" + JSON
  static std::optional<CameraControlState> tryParseState(const QString& command);
  // "CAMERA_CTRL:" + JSON
  QString toCommand() const;
  CameraControlState copyWith(const Changes& changes) const;
  // zoom within the caps' range (kept as is when that range is empty), pans
  // within -1..1, flash only when the caps have one; focus fields unchanged.
  CameraControlState clampedTo(const CameraControlCaps& caps) const;
  bool operator==(const CameraControlState&) const = default;
};

// "MEDIA_BLOCKED:<camera|mic>:<0|1>"
struct MediaBlocked {
  QString kind;
  bool blocked = false;
  bool operator==(const MediaBlocked&) const = default;
};
std::optional<MediaBlocked> tryParseMediaBlocked(const QString& command);

}  // namespace app
