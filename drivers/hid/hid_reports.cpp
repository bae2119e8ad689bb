/*
 * Checks submissions, turns their records into input reports and remembers what is still held
 * down, so that it can be released later. CheckSubmit must succeed before RecordAt or
 * HasKeyboardRecord is used, as those two do no bounds checks. ApplyRecord sends a report to the
 * sink and updates InputState; ReleaseAll uses that state to send the matching lift reports.
 * Nothing here locks, so callers must serialize access to the state.
 */
#include "drivers/hid/hid_reports.h"

#include <cstring>

namespace qelhid {
namespace {

constexpr uint8_t kContactDown = 0x01;
constexpr uint8_t kContactUnconfident = 0x02;
constexpr uint8_t kSlotConfidence = 0x01;
constexpr uint8_t kSlotTip = 0x02;
constexpr uint8_t kSlotInRange = 0x04;
constexpr uint16_t kContactSize = 936;

constexpr uint32_t kPenTip = 0x01, kPenBarrel = 0x02, kPenInvert = 0x04, kPenEraser = 0x08, kPenInRange = 0x10;

// Copies because fields may be unaligned: the second record starts at offset 8 + 90 = 98.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

NTSTATUS CheckSubmit(const uint8_t* buffer, size_t length, uint32_t* count) {
  if (!buffer || length < sizeof(HidSubmitHeader)) return STATUS_BUFFER_TOO_SMALL;
  if (ReadU32(buffer) != kVersion) return STATUS_REVISION_MISMATCH;
  const uint32_t n = ReadU32(buffer + 4);
  // Comes before the size calculation, which then works with at most 32 records.
  if (n == 0 || n > kMaxRecords) return STATUS_INVALID_PARAMETER;
  // Two records need 188 bytes. A longer buffer is accepted and its tail ignored.
  if (length < sizeof(HidSubmitHeader) + size_t(n) * sizeof(HidInputRecord)) return STATUS_BUFFER_TOO_SMALL;
  // Written only on success; a refused submission leaves the caller's value alone.
  if (count) *count = n;
  return STATUS_SUCCESS;
}

HidInputRecord RecordAt(const uint8_t* buffer, uint32_t index) {
  HidInputRecord r;
  std::memcpy(&r, buffer + sizeof(HidSubmitHeader) + size_t(index) * sizeof(HidInputRecord), sizeof r);
  return r;
}

// Reads just the kind at the start of each record, so access can be decided before any record is
// applied.
bool HasKeyboardRecord(const uint8_t* buffer, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (ReadU32(buffer + sizeof(HidSubmitHeader) + size_t(i) * sizeof(HidInputRecord)) == kKindKeyboard) return true;
  return false;
}

HidTouchReport TouchReport(const HidInputRecord& record) {
  HidTouchReport r{};
  r.reportId = 1;
  const uint32_t n = record.contactCount > kMaxContacts ? kMaxContacts : record.contactCount;
  for (uint32_t i = 0; i < n; ++i) {
    const HidContact& c = record.contacts[i];
    HidTouchSlot& s = r.slots[i];
    s.id = c.id;
    s.x = c.x;
    s.y = c.y;
    const uint8_t confidence = (c.flags & kContactUnconfident) ? 0 : kSlotConfidence;
    if (c.flags & kContactDown) {
      s.flags = static_cast<uint8_t>(kSlotTip | kSlotInRange | confidence);
      s.width = kContactSize;
      s.height = kContactSize;
    } else {
      // A lifted contact keeps its ID and position and still counts in contactCount, so the host
      // sees where it ended. Its size stays 0.
      s.flags = confidence;
    }
  }
  r.contactCount = static_cast<uint8_t>(n);
  return r;
}

HidPenReport PenReport(const HidInputRecord& record) {
  HidPenReport r{};
  r.reportId = 2;
  // Flags 0x14 (invert, in range) become buttons 0x18.
  const uint32_t f = record.penFlags;
  // The report orders eraser before invert; the record the other way round.
  r.buttons = static_cast<uint8_t>(((f & kPenTip) ? 0x01 : 0) | ((f & kPenBarrel) ? 0x02 : 0) |
                                   ((f & kPenEraser) ? 0x04 : 0) | ((f & kPenInvert) ? 0x08 : 0) |
                                   ((f & kPenInRange) ? 0x10 : 0));
  r.x = record.penX;
  r.y = record.penY;
  r.pressure = record.pressure;
  r.tiltX = record.tiltX;
  r.tiltY = record.tiltY;
  return r;
}

HidKeyboardReport KeyboardReport(const HidInputRecord& record) {
  HidKeyboardReport r{};
  r.reportId = 3;
  r.modifiers = record.modifiers;
  std::memcpy(r.keys, record.keys, sizeof r.keys);
  return r;
}

void ApplyRecord(const HidInputRecord& record, InputState* state, ReportSink& sink) {
  switch (record.kind) {
    case kKindTouch: {
      const HidTouchReport r = TouchReport(record);
      sink.Submit(reinterpret_cast<const uint8_t*>(&r), sizeof r);
      // Kept whole because ReleaseAll needs the IDs and positions of the contacts still down.
      state->lastTouch = r;
      bool down = false;
      for (uint32_t i = 0; i < r.contactCount; ++i)
        if (r.slots[i].flags & kSlotTip) down = true;
      // Depends on this report alone: one without a contact down clears the flag, whatever came
      // before.
      state->touchHeld = down;
      break;
    }
    case kKindPen: {
      const HidPenReport r = PenReport(record);
      sink.Submit(reinterpret_cast<const uint8_t*>(&r), sizeof r);
      // Follows in range rather than the tip, so a hovering pen counts as held too.
      state->penHeld = (record.penFlags & kPenInRange) != 0;
      break;
    }
    case kKindKeyboard: {
      const HidKeyboardReport r = KeyboardReport(record);
      sink.Submit(reinterpret_cast<const uint8_t*>(&r), sizeof r);
      bool any = r.modifiers != 0;
      for (uint8_t k : r.keys) any = any || k != 0;
      state->keysHeld = any;
      break;
    }
    default:
      break;  // other kinds are skipped
  }
}

// Sends releases only for the kinds marked as held and clears their flags, so a second call sends
// nothing.
void ReleaseAll(InputState* state, ReportSink& sink) {
  if (state->touchHeld) {
    const HidTouchReport& last = state->lastTouch;
    HidTouchReport lift{};
    lift.reportId = 1;
    uint8_t written = 0;
    const uint32_t n = last.contactCount > kMaxContacts ? kMaxContacts : last.contactCount;
    for (uint32_t i = 0; i < n; ++i) {
      const HidTouchSlot& s = last.slots[i];
      if (!(s.flags & kSlotTip)) continue;
      // Packs the contacts that are still down: if slots 0 and 2 were down, they go to slots 0 and
      // 1 with a count of 2.
      HidTouchSlot& out = lift.slots[written++];
      // No tip and no range bit means lifted, here at the last known position.
      out.flags = kSlotConfidence;
      out.id = s.id;
      out.x = s.x;
      out.y = s.y;
    }
    lift.contactCount = written;
    if (written) sink.Submit(reinterpret_cast<const uint8_t*>(&lift), sizeof lift);
    state->lastTouch = lift;
    state->touchHeld = false;
  }
  if (state->penHeld) {
    // All buttons are zero, so the pen leaves range and its tip goes up in one report.
    HidPenReport pen{};
    pen.reportId = 2;
    sink.Submit(reinterpret_cast<const uint8_t*>(&pen), sizeof pen);
    state->penHeld = false;
  }
  if (state->keysHeld) {
    // With no modifiers and no keys listed, everything that was pressed counts as released.
    HidKeyboardReport keys{};
    keys.reportId = 3;
    sink.Submit(reinterpret_cast<const uint8_t*>(&keys), sizeof keys);
    state->keysHeld = false;
  }
}

}  // namespace qelhid
