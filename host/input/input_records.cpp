/*
 * Turns injected input text into validated records, maps their coordinates onto a desktop
 * rectangle, and packs touch frames and pen states into fixed-size little-endian buffers.
 * ForEachRecordText cuts the text into pieces and ParseRecord reads one piece through the Scanner
 * cursor. Both encoders start from the zeroed buffer of Header and fill in the part that belongs
 * to their record kind. The functions keep no state between calls.
 */
#include "host/input/input_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace host {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one record that reads the way the scanning pattern does. A NUL ends the text.
class Scanner {
 public:
  // Without a NUL, find gives npos and the minimum is the full size.
  explicit Scanner(std::string_view s) : s_(s.substr(0, std::min(s.size(), s.find('\0')))) {}

  bool Char(char* out) {
    if (pos_ >= s_.size()) return false;
    *out = s_[pos_++];
    return true;
  }

  bool Literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  enum class Num { kOk, kNoMatch, kOutOfRange };

  // White space, an optional sign and at least one digit. The value is checked against the
  // 32-bit range digit by digit, before anything is converted.
  Num Int(int32_t* out) {
    // Works on a local index, so a failed match leaves pos_ where it was, before the white space.
    size_t i = pos_;
    while (i < s_.size() && IsSpace(s_[i])) ++i;
    bool negative = false;
    if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) negative = s_[i++] == '-';
    if (i >= s_.size() || !IsDigit(s_[i])) return Num::kNoMatch;
    // The negative side reaches one further, 2147483648 against 2147483647; 64 bits hold it where
    // negating the 32-bit minimum would overflow.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : std::numeric_limits<int32_t>::max();
    int64_t v = 0;
    bool tooBig = false;
    for (; i < s_.size() && IsDigit(s_[i]); ++i) {
      // Past the limit the digits are still consumed but no longer added up. v therefore stays
      // below about 2.2e10 and cannot overflow, however long the number is.
      if (!tooBig) {
        v = v * 10 + (s_[i] - '0');
        if (v > limit) tooBig = true;
      }
    }
    pos_ = i;
    if (tooBig) return Num::kOutOfRange;
    *out = static_cast<int32_t>(negative ? -v : v);
    return Num::kOk;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<InjectRecord> ParseRecord(std::string_view text, std::string* why) {
  if (why) why->clear();
  InjectRecord r;
  Scanner in(text);
  // Indexed by the loop below, where f = 0 is field 2. Slot 1 is null because field 3 is the
  // action character, which Char reads.
  int32_t* const ints[] = {&r.id, nullptr, &r.x, &r.y, &r.p, &r.tiltX, &r.tiltY, &r.buttons, &r.pressure};
  int fields = 0;
  bool outOfRange = false;
  // Field 1, then for fields 2..10 a comma and the field.
  if (in.Char(&r.kind)) {
    fields = 1;
    for (int f = 0; f < 9; ++f) {
      if (!in.Literal(',')) break;
      if (f == 1) {
        if (!in.Char(&r.action)) break;
      } else {
        const auto got = in.Int(ints[f]);
        if (got == Scanner::Num::kOutOfRange) {
          outOfRange = true;
          break;
        }
        if (got != Scanner::Num::kOk) break;
      }
      ++fields;
    }
  }
  if (outOfRange) {
    // fields counts the fields completed before the bad one: in "t,99999999999,d" it is 1, so the
    // message names field 2.
    if (why) *why = "so ngoai pham vi o truong " + std::to_string(fields + 1);
    return std::nullopt;
  }
  // "t,1,d,5" stops at four fields and is refused; "t,1,d,5,6" has five and is accepted with the
  // rest at 0.
  if (fields < 5) {
    if (fields > 0 && why) *why = "chi doc duoc " + std::to_string(fields) + " truong";
    return std::nullopt;
  }
  // Fields not read stay 0; an unread action or kind cannot happen past five fields.
  r.fields = fields;
  r.hasPressure = fields >= 10;
  if (!r.hasPressure) r.pressure = 0;
  // Multiplied in 64 bits because p can be any 32-bit number. p = 1024 gives 4096, while p = -1
  // gives -4, as only the upper end is cut to the pen range.
  const int64_t p4096 = r.hasPressure && r.pressure >= 0 ? int64_t{r.pressure} : int64_t{4} * r.p;
  r.pressure4096 = static_cast<int32_t>(std::clamp<int64_t>(p4096, std::numeric_limits<int32_t>::min(), 4096));
  return r;
}

// Empty pieces are passed on too: "a;b;" calls fn with "a", "b" and "", and an empty text calls it
// once. The views point into the caller's text.
void ForEachRecordText(std::string_view text, const std::function<void(std::string_view)>& fn) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(';', start);
    fn(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

std::optional<DesktopPoint> MapToDesktop(const TargetRect& t, int32_t x, int32_t y) {
  if (!t.Set()) return std::nullopt;
  auto axis = [](int32_t origin, int32_t size, int32_t v) {
    const double c = std::clamp(v, 0, 65535);
    // Scaling to size - 1 puts 65535 on the last pixel. With origin 0 and size 1920, 65535 gives
    // 1919 and 32768 gives 959.51, rounded to 960.
    const double offset = std::round(c / 65535.0 * (static_cast<double>(size) - 1.0));  // half away from zero
    // The sum is taken in 64 bits and then clamped, since a large origin plus the offset can pass
    // the 32-bit range.
    const int64_t p = static_cast<int64_t>(origin) + static_cast<int64_t>(offset);
    return static_cast<int32_t>(
        std::clamp<int64_t>(p, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  };
  return DesktopPoint{axis(t.x, t.w, x), axis(t.y, t.h, y)};
}

// The largest product, 65535 * 32767 = 2147385345, still fits a 32-bit int. 32768 gives 16383.
uint16_t ScaleToHid(int32_t v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535) * 32767 / 65535); }

namespace {

void Put16(SubmitBuffer& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(SubmitBuffer& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

SubmitBuffer Header(uint32_t kind) {
  SubmitBuffer b{};
  Put32(b, 0, kBatchVersion);
  Put32(b, 4, 1);
  Put32(b, 8, kind);
  return b;
}

}  // namespace

uint32_t PenFlags(const PenReport& pen) {
  if (!pen.inRange) return 0;
  uint32_t f = kPenInRange;
  if (pen.barrel) f |= kPenBarrel;
  // A touching eraser sets kPenEraser instead of kPenTip, giving 0x1C without the barrel button; a
  // touching tip gives 0x11.
  if (pen.eraser) {
    f |= kPenInverted;
    if (pen.tip) f |= kPenEraser;
  } else if (pen.tip) {
    f |= kPenTip;
  }
  return f;
}

SubmitBuffer EncodeTouchRecord(const TouchFrame& frame) {
  SubmitBuffer b = Header(kRecordTouch);
  // Keeps the loop inside contacts whatever count says. At six bytes a contact, the tenth ends at
  // offset 76.
  const int n = std::clamp(frame.count, 0, kMaxContacts);
  for (int k = 0; k < n; ++k) {
    const TouchContact& c = frame.contacts[k];
    const size_t at = 16 + 6 * static_cast<size_t>(k);
    b[at] = c.id & 0x7F;
    b[at + 1] = static_cast<uint8_t>((c.touching ? 1 : 0) | (c.cancelled ? 2 : 0));
    Put16(b, at + 2, ScaleToHid(c.x));
    Put16(b, at + 4, ScaleToHid(c.y));
  }
  Put32(b, 12, static_cast<uint32_t>(n));
  return b;
}

SubmitBuffer EncodePenRecord(const PenReport& pen) {
  SubmitBuffer b = Header(kRecordPen);
  Put32(b, 76, PenFlags(pen));
  Put16(b, 80, ScaleToHid(pen.x));
  Put16(b, 82, ScaleToHid(pen.y));
  Put16(b, 84, static_cast<uint16_t>(std::clamp(pen.pressure, 0, 4096)));
  // Passing through int16_t keeps the sign as two's complement: -90 is stored as 0xFFA6.
  Put16(b, 86, static_cast<uint16_t>(static_cast<int16_t>(std::clamp(pen.tiltX, -90, 90))));
  Put16(b, 88, static_cast<uint16_t>(static_cast<int16_t>(std::clamp(pen.tiltY, -90, 90))));
  return b;
}

}  // namespace host
