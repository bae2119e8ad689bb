// Camera records from the device: what reads goes back through toJson and through the
// command text unchanged; clamping keeps a state within the capabilities.
#include "app/link/messages/camera_capture_messages.h"
#include "app/link/messages/camera_control_messages.h"
#include "fuzz/fuzz_support.h"

#include <cmath>
#include <cstdlib>

namespace {

// Feeds one text line to a series of parsers. For lens, mode, capability and state records it
// checks the prefix, then writes the parsed value out and expects an equal one back. The last
// three share roundTrip, which goes through JSON and then through prefix plus JSON text; lenses
// are collected into an array first because they parse as a list. A state is also clamped, and the
// input's leading bytes are tried separately as a double.
template <typename T>
void roundTrip(const T& value, const QString& prefix, std::optional<T> (*parse)(const QString&)) {
  const auto json = value.toJson();
  FUZZ_CHECK(T::fromJson(json) == value);
  // JSON text cannot carry NaN or infinity, so a value holding one is checked only through the
  // JSON object above.
  if (fuzz::finiteJson(json)) FUZZ_CHECK(parse(prefix + app::compactJson(json)) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString line = fuzz::text(data, size);

  if (const auto lenses = app::CameraLens::tryParseList(line)) {
    FUZZ_CHECK(line.startsWith(QLatin1String("CAMERA_LENSES:")));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& lens : *lenses) {
      FUZZ_CHECK(!lens.key.isEmpty());
      FUZZ_CHECK(app::CameraLens::fromJson(lens.toJson()) == lens);
      list.push_back(lens.toJson());
    }
    if (fuzz::finiteJson(list)) {
      const auto again = app::CameraLens::tryParseList(QStringLiteral("CAMERA_LENSES:") +
                                                       app::compactJson({{"lenses", list}}));
      // Both sides are optionals, so a rebuilt line that fails to parse fails here too.
      FUZZ_CHECK(again == lenses);
    }
  }
  if (const auto modes = app::CameraStreamModes::tryParse(line)) {
    FUZZ_CHECK(line.startsWith(QLatin1String("CAMERA_MODES:")));
    roundTrip(*modes, QStringLiteral("CAMERA_MODES:"), &app::CameraStreamModes::tryParse);
  }
  std::optional<app::CameraControlCaps> caps = app::CameraControlCaps::tryParse(line);
  if (caps) {
    FUZZ_CHECK(line.startsWith(QLatin1String("CAMERA_CAPS:")));
    FUZZ_CHECK(caps->zoomMin <= caps->zoomMax);
    roundTrip(*caps, QStringLiteral("CAMERA_CAPS:"), &app::CameraControlCaps::tryParse);
  }
  if (const auto state = app::CameraControlState::tryParseState(line)) {
    FUZZ_CHECK(line.startsWith(QLatin1String("CAMERA_STATE:")));
    roundTrip(*state, QStringLiteral("CAMERA_STATE:"), &app::CameraControlState::tryParseState);
    const app::CameraControlCaps within = caps.value_or(app::CameraControlCaps{0.5, 4.0, false, false, false});
    const auto clamped = state->clampedTo(within);
    // NaN compares false with everything and would fail any range check, so it is left out. With
    // the fallback range, a zoom of 9 must come back between 0.5 and 4.0.
    if (!std::isnan(state->zoom)) FUZZ_CHECK(clamped.zoom >= within.zoomMin && clamped.zoom <= within.zoomMax);
    if (!std::isnan(state->panX)) FUZZ_CHECK(clamped.panX >= -1.0 && clamped.panX <= 1.0);
    if (!std::isnan(state->panY)) FUZZ_CHECK(clamped.panY >= -1.0 && clamped.panY <= 1.0);
    FUZZ_CHECK(!clamped.flashOn || within.flash);
    FUZZ_CHECK(clamped.afRect == state->afRect && clamped.afLock == state->afLock);
  }
  if (const auto blocked = app::tryParseMediaBlocked(line)) {
    FUZZ_CHECK(blocked->kind == QLatin1String("camera") || blocked->kind == QLatin1String("mic"));
  }
  if (const auto target = app::parseCaptureTarget(line)) {
    // Space around the name is accepted, but what remains must be exactly the name of the parsed
    // target.
    FUZZ_CHECK(app::captureTargetName(*target) == line.trimmed());
  }

  // Doubles are written so that they read back exactly.
  if (size >= sizeof(double)) {
    double d = 0;
    memcpy(&d, data, sizeof d);
    const QString text = app::formatJsonDouble(d);
    if (std::isfinite(d)) {
      // A whole number such as 3 must not come out as a bare "3", which a JSON reader would take
      // for an integer.
      FUZZ_CHECK(text.contains(QLatin1Char('.')) || text.contains(QLatin1Char('e')));
      FUZZ_CHECK(std::strtod(text.toLatin1().constData(), nullptr) == d);
    } else {
      FUZZ_CHECK(text == QLatin1String("null"));
    }
  }
  return 0;
}
