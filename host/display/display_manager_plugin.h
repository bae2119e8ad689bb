#pragma once
// The display manager's channel "com.qel/display_manager": the desktop's displays with their
// modes, display paths, EDIDs and scale, and changes of mode, layout, scale and topology.
// Every call asks the system afresh; nothing is kept between calls. The calls are answered on the
// platform thread, their work runs off it (display_work.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/display/display_work.h"

namespace host {

// Monitor ids that name the virtual monitor.
inline constexpr const char* kVirtualMarkers[] = {"QEL"};
inline constexpr int32_t kDpiScalePercents[12] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};

struct DisplayEntry {
  std::string gdiName;
  std::string adapterString;
  std::string monitorId;
  std::string monitorName;
  bool isVirtual = false;
  bool isPrimary = false;
  bool cloned = false;
  int32_t posX = 0, posY = 0;
  int32_t width = 0, height = 0;
  int32_t refreshHz = 0;
  int32_t bpp = 0;
  int32_t orientation = 0;
  std::vector<uint8_t> edid;
  bool ccd = false;
  int32_t sourceW = 0, sourceH = 0;
  int32_t regionL = 0, regionT = 0, regionR = 0, regionB = 0;
  int32_t targetW = 0, targetH = 0;
  int32_t scaling = 0;
  int32_t rotation = 0;
};

struct DisplayModeEntry {
  int32_t width = 0, height = 0, refreshHz = 0, bpp = 32;
  bool operator==(const DisplayModeEntry&) const = default;
};

struct DisplayScaleReply {
  bool supported = false;
  int32_t current = 100;
  int32_t recommended = 100;
  std::vector<int32_t> available;
};

struct DisplaySource {
  uint64_t adapterId = 0;
  uint32_t sourceId = 0;
};

struct ChangeResult {
  bool success = false;
  int32_t code = 0;
  std::string message;
};

// UTF-8 -> UTF-16; empty input or text that is not UTF-8 gives empty text.
std::u16string Utf8ToWide(const std::string& text);

std::vector<DisplayEntry> EnumerateDisplays();
// Adds the display-path block and the EDID to the entries the paths name.
void ReadDisplayPaths(std::vector<DisplayEntry>* entries);
std::vector<uint8_t> ReadMonitorEdid(const std::u16string& monitorDevicePath);
std::vector<DisplayModeEntry> ListDisplayModes(const std::u16string& gdiName);
std::optional<DisplaySource> FindDisplaySource(const std::u16string& gdiName);
DisplayScaleReply ReadDisplayScale(const std::u16string& gdiName);
ChangeResult ApplyDisplayMode(const std::u16string& gdiName, int32_t width, int32_t height, int32_t refreshHz,
                              int32_t orientation);
ChangeResult ApplyDisplayLayout(const engine::EncodableList& displays);
ChangeResult ApplyDisplayScale(const std::u16string& gdiName, int32_t percent);
std::string ReadTopology();
int32_t ApplyTopology(const std::string& mode);

// The change-result map; without a message, the display-change result's text for code.
engine::EncodableMap MakeChangeResult(bool success, int32_t code);
engine::EncodableMap MakeChangeResult(const ChangeResult& r);
std::string ReadStringArg(const engine::EncodableMap& args, const std::string& key);
int32_t ReadIntArg(const engine::EncodableMap& args, const std::string& key, int32_t fallback);

class DisplayManagerPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);
  // Tells the application layer that the display set changed ("onDisplayChanged").
  static void NotifyDisplayChanged();

  explicit DisplayManagerPlugin(std::unique_ptr<engine::MethodChannel> channel);
  ~DisplayManagerPlugin() override;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

 private:
  std::unique_ptr<engine::MethodChannel> channel_;
  std::unique_ptr<DisplayWork> work_;
};

}  // namespace host
