#pragma once
// The virtual display driver's cursor state in shared memory: the driver writes its GET_CURSOR
// reply into a section named after its cursor event's token whenever the reply changes, and a
// reader that polls the cursor many times a second copies it from there instead of asking.
//
// Layout (little-endian): u32 magic "QVCS", u32 sequence (odd while the driver writes), u32
// writer pid, u32 0, u64 writer start time (clock ticks since boot), u64 0, then the 200-byte
// VddCursorInfo. One writer (the driver, under its cursor lock); readers copy the reply between
// two equal even sequence readings.
//
// Lifetime: the writer lives with the driver's cursor sharing (its section with it); a reader
// keeps its view after the driver went and then answers false (the writer's process is gone).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/devices/vdd_interface.h"

namespace platform {
class NamedSection;
class SectionView;
}  // namespace platform

namespace platform::vdd {

inline constexpr uint32_t kCursorStateMagic = 0x53435651;  // "QVCS"

struct VddCursorState {
  uint32_t magic;
  uint32_t sequence;
  uint32_t writerPid;
  uint32_t reserved0;
  uint64_t writerStart;
  uint64_t reserved1;
  VddCursorInfo info;
};
static_assert(sizeof(VddCursorState) == 232);
static_assert(offsetof(VddCursorState, info) == 32);

// The state section's name for a cursor event's name ("Global\QelVddCursor_" and eight
// upper-case hexadecimal digits, as UTF-16 up to its NUL within cap units); none for another name.
std::optional<std::string> CursorStateNameForEvent(const char16_t* eventName, size_t cap);

class CursorStateWriter {
 public:
  // Creates (or takes over) the section for the token; null when it cannot be made.
  static std::unique_ptr<CursorStateWriter> Create(uint32_t token, const std::string& sddl, int* win32Error);
  ~CursorStateWriter();
  void Publish(const VddCursorInfo& info);

 private:
  CursorStateWriter() = default;
  std::unique_ptr<NamedSection> section_;
  std::unique_ptr<SectionView> view_;
  VddCursorState* state_ = nullptr;
};

class CursorStateReader {
 public:
  // Opens the section by name for reading; null when absent or refused.
  static std::unique_ptr<CursorStateReader> Open(const std::string& name, int* win32Error);
  // Over bytes already mapped (size of them): null when they cannot hold a state.
  static std::unique_ptr<CursorStateReader> Over(const uint8_t* bytes, size_t size);
  ~CursorStateReader();
  // A consistent copy of the driver's last reply. False when the section is not a cursor
  // state, the writer kept writing through every try, or the writer's process is gone (looked
  // at once every 100 ms).
  bool Read(VddCursorInfo* out);

 private:
  CursorStateReader() = default;
  std::unique_ptr<NamedSection> section_;
  std::unique_ptr<SectionView> view_;
  const VddCursorState* state_ = nullptr;
  int64_t aliveCheckedAt_ = INT64_MIN;  // steady µs
  bool writerGone_ = false;
};

}  // namespace platform::vdd
