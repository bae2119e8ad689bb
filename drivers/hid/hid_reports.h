#pragma once
// Submitted records -> input reports, and the release of held input: the
// driver's rules without the framework (the driver runs them under its lock).
#include <cstddef>
#include <cstdint>

#include "drivers/hid/hid_protocol.h"
#include "platform/wdf/wdf.h"

namespace qelhid {

// What the last reports of each kind left held down.
struct InputState {
  bool touchHeld;
  bool keysHeld;
  bool penHeld;
  HidTouchReport lastTouch;
};

// Receives each report built, report id first.
class ReportSink {
 public:
  virtual void Submit(const uint8_t* report, size_t length) = 0;

 protected:
  ~ReportSink() = default;
};

// Checks a SUBMIT buffer: version, record count and length. On success *count
// is the number of records that follow the 8-byte header.
NTSTATUS CheckSubmit(const uint8_t* buffer, size_t length, uint32_t* count);
// Record i of a checked buffer.
HidInputRecord RecordAt(const uint8_t* buffer, uint32_t index);
// Whether any of the records is a keyboard record.
bool HasKeyboardRecord(const uint8_t* buffer, uint32_t count);

HidTouchReport TouchReport(const HidInputRecord& record);
HidPenReport PenReport(const HidInputRecord& record);
HidKeyboardReport KeyboardReport(const HidInputRecord& record);

// Builds and submits the record's report and updates the held flags; records
// of other kinds are skipped.
void ApplyRecord(const HidInputRecord& record, InputState* state, ReportSink& sink);
// Lifts every held contact, the pen and the keys.
void ReleaseAll(InputState* state, ReportSink& sink);

inline bool AnyHeld(const InputState& s) { return s.touchHeld || s.penHeld || s.keysHeld; }

}  // namespace qelhid
