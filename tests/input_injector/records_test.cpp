/*
 * Takes input records from text to encoded bytes: a string is split on semicolons, a piece is
 * parsed into numbered fields, raw coordinates are scaled to desktop pixels or to the HID range,
 * and touch and pen frames are encoded at fixed byte offsets. The tests call free functions and
 * share no state, so they can run in any order. U16 and U32 read the encoded buffers back, low
 * byte first, which lets the encoding tests name an expected value by its offset.
 */
#include "host/input/input_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using host::InjectRecord;
using host::ParseRecord;

// On rows with valid set to false, fields and the numbers after it are not compared; the verdict
// is, and so is the presence of a reason when the text is not empty.
struct ParseCase {
  const char* text;
  bool valid;
  int fields;
  // pressure4096 is field 10 capped at 4096 when that field is present and not negative, otherwise
  // 4 x p with the same cap: p 256 gives 1024, p 2000 gives 8000 and so 4096.
  int32_t x, p, pressure4096;
};

TEST(InputRecords, ParsesAsThePatternReadsAndDropsWhatDoesNotFit) {
  // Five fields are enough. Reading stops at the first field that does not fit and keeps what came
  // before, so "12,34x,5" still yields five fields. A number past 32 bits is different: it rejects
  // the whole record, even in field 10.
  const ParseCase cases[] = {
      {"t,1,d,32768,32768,0,0,0,0", true, 9, 32768, 0, 0},
      {"p,1,d,0,0,256,0,0,0", true, 9, 0, 256, 1024},
      {"p,1,d,0,0,256,0,0,0,3000", true, 10, 0, 256, 3000},
      {"p,1,d,0,0,256,0,0,0,9000", true, 10, 0, 256, 4096},
      {"p,1,d,0,0,2000,0,0,0", true, 9, 0, 2000, 4096},
      {"p,1,d,0,0,256,0,0,0,-1", true, 10, 0, 256, 1024},  // negative field 10: 4 x p
      {"p,1,h,100,100", true, 5, 100, 0, 0},
      {"p,1,h, 100,\t-7", true, 5, 100, 0, 0},            // white space before a number
      {"p,1,h,+100,100", true, 5, 100, 0, 0},
      {"p,1,h,100,100,abc", true, 5, 100, 0, 0},          // reading stops at the letters
      {"p,1,h,100,100,nan,1,1", true, 5, 100, 0, 0},
      {"t,1,d,12,34x,5", true, 5, 12, 0, 0},
      {"t,1,d,2147483647,0", true, 5, 2147483647, 0, 0},
      {"t,1,d,-2147483648,0", true, 5, -2147483648, 0, 0},
      {"m,1,m,1,1,-2147483648,0,0,0", true, 9, 1, -2147483648, INT32_MIN},  // 4 x p does not overflow
      {"t,5,d", false, 3, 0, 0, 0},
      {"t,1,d,100", false, 4, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"t", false, 1, 0, 0, 0},
      {"t,x,d,1,1,1", false, 1, 0, 0, 0},                 // a letter for the id
      {"t,1,d,abc,1", false, 3, 0, 0, 0},
      {"t,1,d,NaN,1,1,1,1,1", false, 3, 0, 0, 0},
      {"t,1,d,inf,1,1,1,1,1", false, 3, 0, 0, 0},
      {"t,1,d,2147483648,1,0,0,0,0", false, 0, 0, 0, 0},  // past 32 bits
      {"t,1,d,1,1,0,0,0,0,99999999999999999999999", false, 0, 0, 0, 0},
      {"t,1,d,-2147483649,1", false, 0, 0, 0, 0},
      {"t;1,d,1,1", false, 0, 0, 0, 0},
      {"t,1,d,,1,1", false, 3, 0, 0, 0},
      {"t,1,d,-,1,1", false, 3, 0, 0, 0},
      {"t ,1,d,1,1", false, 1, 0, 0, 0},                  // the comma must follow at once
  };
  for (const auto& c : cases) {
    std::string why;
    const auto r = ParseRecord(c.text, &why);
    // ASSERT ends the test on a wrong verdict, because the checks below would otherwise read an
    // empty optional.
    ASSERT_EQ(r.has_value(), c.valid) << c.text;
    if (!c.valid) {
      if (c.text[0] != 0) {
        EXPECT_FALSE(why.empty()) << c.text;
      }
      continue;
    }
    EXPECT_EQ(r->fields, c.fields) << c.text;
    EXPECT_EQ(r->x, c.x) << c.text;
    EXPECT_EQ(r->p, c.p) << c.text;
    EXPECT_EQ(r->pressure4096, c.pressure4096) << c.text;
  }
}

TEST(InputRecords, ReadsEveryFieldAndTheCharactersAsTheyStand) {
  // y stays 70000: parsing does not clamp, that is left to the mapping and scaling functions.
  const auto r = ParseRecord("e,7,m,-5,70000,12,-30,45,3,2048");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, 'e');
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->action, 'm');
  EXPECT_EQ(r->x, -5);
  EXPECT_EQ(r->y, 70000);
  EXPECT_EQ(r->tiltX, -30);
  EXPECT_EQ(r->tiltY, 45);
  EXPECT_EQ(r->buttons, 3);
  EXPECT_TRUE(r->hasPressure);
  EXPECT_EQ(r->pressure, 2048);
  // A character field takes exactly the next character, a space included.
  const auto s = ParseRecord(" ,1, ,1,1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, ' ');
  EXPECT_EQ(s->action, ' ');
  // A NUL ends the text, as it ends a C string.
  EXPECT_FALSE(ParseRecord(std::string_view("t,1,d,1\0,1,1,0,0", 17)));
}

TEST(InputRecords, SplitsOnSemicolonsKeepingEmptyPieces) {
  std::vector<std::string> pieces;
  // The views are copied into strings, and the trailing semicolon yields a last empty piece.
  host::ForEachRecordText("a;;b;", [&](std::string_view p) { pieces.emplace_back(p); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(InputRecords, MapsOntoTheTargetRoundingHalfAwayFromZero) {
  const host::TargetRect t{1920, -100, 2560, 1600};
  struct Case {
    int32_t x, y, px, py;
  } cases[] = {{0, 0, 1920, -100}, {65535, 65535, 1920 + 2559, -100 + 1599}, {-5, 70000, 1920, 1499},
               {32768, 32768, 1920 + 1280, -100 + 800}, {INT32_MIN, INT32_MAX, 1920, 1499}};
  for (const auto& c : cases) {
    const auto p = host::MapToDesktop(t, c.x, c.y);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, c.px) << c.x;
    EXPECT_EQ(p->y, c.py) << c.y;
  }
  EXPECT_FALSE(host::MapToDesktop({0, 0, 0, 1080}, 1, 1));
  EXPECT_FALSE(host::MapToDesktop({0, 0, 1920, -1}, 1, 1));
}

TEST(InputRecords, ScalesRawCoordinatesToTheHidRange) {
  // Scaling to HID cuts the fraction instead of rounding: 32768 x 32767 / 65535 is 16383.75 and
  // gives 16383.
  const std::pair<int32_t, uint16_t> cases[] = {{-5, 0}, {0, 0}, {32768, 16383}, {65535, 32767}, {70000, 32767}};
  for (auto [in, out] : cases) EXPECT_EQ(host::ScaleToHid(in), out) << in;
}

uint16_t U16(const host::SubmitBuffer& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// The upper half is widened before the shift; as a promoted int it could be shifted into the sign
// bit.
uint32_t U32(const host::SubmitBuffer& b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }

TEST(InputRecords, TouchRecordCarriesOnlyTheFramesContacts) {
  host::TouchFrame f;
  f.contacts[0] = {0, 0, 65535, true, false};
  f.contacts[1] = {3, 32768, 32768, false, true};
  f.contacts[2] = {9, -5, 70000, true, true};
  f.count = 3;
  const auto b = host::EncodeTouchRecord(f);
  EXPECT_EQ(U32(b, 0), 1u);
  EXPECT_EQ(U32(b, 4), 1u);
  EXPECT_EQ(U32(b, 8), host::kRecordTouch);
  EXPECT_EQ(U32(b, 12), 3u);
  // Contacts start at byte 16 and take six bytes: id, state, x, y. In the state byte the first
  // flag is bit 0 and the second bit 1, so the three contacts give 1, 2 and 3.
  EXPECT_EQ(b[16], 0);
  EXPECT_EQ(b[17], 1);
  EXPECT_EQ(U16(b, 20), 32767);
  EXPECT_EQ(b[22], 3);
  EXPECT_EQ(b[23], 2);
  EXPECT_EQ(U16(b, 24), 16383);
  EXPECT_EQ(b[28], 9);
  EXPECT_EQ(b[29], 3);
  EXPECT_EQ(U16(b, 30), 0);
  EXPECT_EQ(U16(b, 32), 32767);
  for (size_t i = 34; i < host::kSubmitBytes; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(InputRecords, PenFlagsAndClampedValues) {
  using host::PenReport;
  // The first flag supplies 0x10 and gates the rest: without it the result is 0. The fourth adds
  // 0x04 and turns the second flag's bit from 0x01 into 0x08.
  EXPECT_EQ(host::PenFlags({true, true, true, false}), 0x13u);
  EXPECT_EQ(host::PenFlags({true, true, false, true}), 0x1Cu);
  EXPECT_EQ(host::PenFlags({true, false, false, true}), 0x14u);
  EXPECT_EQ(host::PenFlags({false, true, true, true}), 0u);
  const auto b = host::EncodePenRecord({true, true, false, false, 65535, 32768, 5000, -120, 120});
  EXPECT_EQ(U32(b, 8), host::kRecordPen);
  EXPECT_EQ(U32(b, 12), 0u);
  EXPECT_EQ(U32(b, 76), 0x11u);
  EXPECT_EQ(U16(b, 80), 32767);
  EXPECT_EQ(U16(b, 82), 16383);
  EXPECT_EQ(U16(b, 84), 4096);
  // U16 returns an unsigned value, so -90 would read as 65446 without the cast.
  EXPECT_EQ(static_cast<int16_t>(U16(b, 86)), -90);
  EXPECT_EQ(static_cast<int16_t>(U16(b, 88)), 90);
  for (size_t i = 16; i < 76; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 90; i < host::kSubmitBytes; ++i) EXPECT_EQ(b[i], 0) << i;
}

}  // namespace
