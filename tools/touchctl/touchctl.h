#pragma once
// touchctl: drives the virtual HID driver's control interface directly.
// The command logic talks to the driver through a Channel and sleeps through
// an injected function, so it runs against a fake in tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/devices/device_io.h"

namespace touchctl {

inline constexpr uint32_t kLogicalMax = 0x7FFF;
inline constexpr size_t kRecordSize = 90;
inline constexpr size_t kBatchHeaderSize = 8;
inline constexpr size_t kInfoReplySize = 40;

inline constexpr uint32_t kKindTouch = 1;
inline constexpr uint32_t kKindPen = 2;
inline constexpr uint32_t kKindKeyboard = 3;

inline constexpr uint32_t kPenTip = 0x01;
inline constexpr uint32_t kPenInRange = 0x10;

inline constexpr uint8_t kModCtrl = 0x01;
inline constexpr uint8_t kModShift = 0x02;
inline constexpr uint8_t kModAlt = 0x04;
inline constexpr uint8_t kModGui = 0x08;

// One input record of a submit batch, little-endian, zero-filled.
using Record = std::array<uint8_t, kRecordSize>;

// Percent of the touch surface (clamped to 0..100; NaN counts as 0) -> 0..32767.
uint16_t PercentToLogical(double percent);

Record MakeTouchRecord(uint16_t x, uint16_t y, bool down);
Record MakePenRecord(uint32_t flags, uint16_t x, uint16_t y, uint16_t pressure);
// keys: up to six usages; further ones are ignored.
Record MakeKeyboardRecord(uint8_t modifiers, const uint8_t* keys, size_t count);

// A key name (any case) -> a modifier bit or a key usage (the other is 0).
// False for a name that is not known.
bool KeyNameToUsage(std::string_view name, uint8_t* modifier, uint8_t* usage);
// A character of the text -> key usage and whether Shift goes with it; false
// for characters that are not typed.
bool CharToUsage(char c, uint8_t* usage, bool* shift);

// The driver's control channel: one synchronous request.
class Channel {
 public:
  virtual ~Channel() = default;
  // True on success; otherwise *error is the system error.
  virtual bool Control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap, int* error) = 0;
};

// A channel over an open control device.
class DeviceChannel : public Channel {
 public:
  explicit DeviceChannel(platform::DeviceHandle& device) : device_(device) {}
  bool Control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap, int* error) override;

 private:
  platform::DeviceHandle& device_;
};

struct Context {
  Channel& channel;
  std::function<void(uint64_t ms)> sleep;
  FILE* out = stdout;
  FILE* err = stderr;
};

void PrintUsage(FILE* out);

// Finds the first present control interface and opens it; nullptr after
// printing why to err.
std::unique_ptr<platform::DeviceHandle> OpenHidControl(FILE* err);

// One batch of the given records with SUBMIT; prints the failure to err.
bool SubmitRecords(Context& ctx, const Record* records, uint32_t count);

// Runs one command (argv: the arguments after the command word) and returns
// the exit code; an unknown command or too few arguments prints the usage.
int RunCommand(Context& ctx, std::string_view command, int argc, const char* const* argv);

}  // namespace touchctl
