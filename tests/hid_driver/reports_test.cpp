// SUBMIT checks and the record-to-report rules, without the framework.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/hid/hid_reports.h"
#include "tests/hid_driver/records.h"
#include "tests/support/hid_sink_decoder.h"

namespace {

using namespace hidtest;
using testing_support::DecodeHidReport;

// Keeps a copy of each report, so tests can inspect the bytes after the call that sent them.
struct Collect : qelhid::ReportSink {
  std::vector<std::vector<uint8_t>> reports;
  void Submit(const uint8_t* r, size_t n) override { reports.emplace_back(r, r + n); }
};

// RecordAt indexes into a batch, so the lone record is wrapped in one first. The result is
// returned by value because the batch dies with this function.
qelhid::HidInputRecord AsRecord(const std::vector<uint8_t>& r) {
  const auto batch = Batch({r});
  return qelhid::RecordAt(batch.data(), 0);
}

TEST(HidSubmitCheck, RefusesBadBatches) {
  const auto one = TouchRecord({{1, 1, 10, 10}});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    NTSTATUS status;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  std::vector<std::vector<uint8_t>> thirtyThree(33, one);
  // The count is judged before the length: 0x7FFFFFFF records in a 98-byte buffer give
  // STATUS_INVALID_PARAMETER, not STATUS_BUFFER_TOO_SMALL. Bytes beyond the counted records are
  // accepted, as with 200 bytes for one record.
  const std::vector<Case> cases = {
      {"header only, count 1", cut(Batch({one}), 8), STATUS_BUFFER_TOO_SMALL},
      {"seven bytes", cut(Batch({one}), 7), STATUS_BUFFER_TOO_SMALL},
      {"count 0", Batch({one}, 1, 0), STATUS_INVALID_PARAMETER},
      {"count 33", Batch(thirtyThree), STATUS_INVALID_PARAMETER},
      {"count 2 in 97 bytes", cut(Batch({one, one}), 97), STATUS_BUFFER_TOO_SMALL},
      {"version 2", Batch({one}, 2), STATUS_REVISION_MISMATCH},
      {"version 0", Batch({one}, 0), STATUS_REVISION_MISMATCH},
      {"huge count", Batch({one}, 1, 0x7FFFFFFF), STATUS_INVALID_PARAMETER},
      {"count 1 in exactly 98 bytes", Batch({one}), STATUS_SUCCESS},
      {"count 1 with extra bytes", [&] { auto b = Batch({one}); b.resize(200); return b; }(), STATUS_SUCCESS},
      {"count 32", Batch(std::vector<std::vector<uint8_t>>(32, one)), STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    uint32_t count = 0;
    EXPECT_EQ(c.status, qelhid::CheckSubmit(c.bytes.data(), c.bytes.size(), &count)) << c.name;
  }
}

TEST(HidReports, TouchSlotsFollowTheRecord) {
  // Twelve contacts claimed: ten slots.
  std::vector<Contact> many;
  for (uint8_t i = 0; i < 10; ++i) many.push_back({i, 1, uint16_t(100 * i), uint16_t(50 * i)});
  auto r = qelhid::TouchReport(AsRecord(TouchRecord(many, 12)));
  EXPECT_EQ(10, r.contactCount);

  // Down + unconfident: tip and in range without confidence, size 936; up: confidence only, size 0.
  auto frame = DecodeHidReport([&] {
    auto t = qelhid::TouchReport(AsRecord(TouchRecord({{7, 0x03, 32767, 5}, {8, 0x00, 1, 2}, {9, 0x02, 3, 4}})));
    // Viewing the report as raw bytes lets the decoder check the layout that is sent, not just the
    // struct's fields.
    const auto* p = reinterpret_cast<const uint8_t*>(&t);
    return std::vector<uint8_t>(p, p + sizeof t);
  }());
  ASSERT_EQ(1, frame.kind);
  ASSERT_EQ(3u, frame.touch.contacts.size());
  // Record flags map to slot flags as 0x03 to 0x06, 0x01 to 0x07, 0x00 to 0x01 and 0x02 to 0x00:
  // down sets tip and in-range, and unconfident clears the confidence bit 0x01.
  EXPECT_EQ(0x06, frame.bytes[1]);
  EXPECT_EQ(7, frame.touch.contacts[0].id);
  EXPECT_EQ(32767, frame.touch.contacts[0].x);
  EXPECT_EQ(936, frame.touch.contacts[0].width);
  EXPECT_EQ(936, frame.touch.contacts[0].height);
  EXPECT_EQ(0x01, frame.bytes[11]);
  EXPECT_EQ(0, frame.touch.contacts[1].width);
  EXPECT_EQ(0x00, frame.bytes[21]);
  // A confident down contact.
  auto down = qelhid::TouchReport(AsRecord(TouchRecord({{1, 0x01, 5, 5}})));
  EXPECT_EQ(0x07, down.slots[0].flags);
}

TEST(HidReports, PenButtonsSwapEraserAndInvert) {
  struct Case {
    uint32_t flags;
    uint8_t buttons;
  };
  // Bits 0x04 and 0x08 trade places, so 0x14 becomes 0x18 and the reverse. 0x13 has neither and
  // passes unchanged, and bits above 0x1F are dropped, so 0xFFFFFFE0 gives 0.
  for (auto c : std::vector<Case>{{0x14, 0x18}, {0x18, 0x14}, {0x13, 0x13}, {0x00, 0x00}, {0xFFFFFFE0, 0x00}}) {
    auto r = qelhid::PenReport(AsRecord(PenRecord(c.flags, 1, 2, 3, -90, 90)));
    EXPECT_EQ(c.buttons, r.buttons) << std::hex << c.flags;
    EXPECT_EQ(-90, r.tiltX);
    EXPECT_EQ(90, r.tiltY);
    EXPECT_EQ(3, r.pressure);
  }
}

TEST(HidReports, HeldFlagsAndReleaseOfTwoContactsThenNothing) {
  qelhid::InputState state{};
  Collect sink;
  // Contact 5 arrives already up, so it is not held and the release below lifts only 3 and 4.
  qelhid::ApplyRecord(AsRecord(TouchRecord({{3, 1, 100, 200}, {4, 1, 300, 400}, {5, 0, 9, 9}})), &state, sink);
  qelhid::ApplyRecord(AsRecord(PenRecord(0x10, 5, 6)), &state, sink);
  qelhid::ApplyRecord(AsRecord(KeyRecord(0x02, {4, 5})), &state, sink);
  qelhid::ApplyRecord(AsRecord(Record(9)), &state, sink);  // unknown kind: skipped
  ASSERT_EQ(3u, sink.reports.size());
  EXPECT_TRUE(state.touchHeld && state.penHeld && state.keysHeld);

  sink.reports.clear();
  qelhid::ReleaseAll(&state, sink);
  // One release report per held kind, in the order touch, pen, keys.
  ASSERT_EQ(3u, sink.reports.size());
  auto lift = DecodeHidReport(sink.reports[0]);
  ASSERT_EQ(2u, lift.touch.contacts.size());
  EXPECT_EQ(3, lift.touch.contacts[0].id);
  EXPECT_EQ(100, lift.touch.contacts[0].x);
  EXPECT_EQ(4, lift.touch.contacts[1].id);
  EXPECT_EQ(0x01, lift.bytes[1]);
  EXPECT_EQ(0x01, lift.bytes[11]);
  // The ID byte is blanked in a copy for the comparison with zeros and checked by itself on the
  // next line.
  EXPECT_EQ(std::vector<uint8_t>(12, 0) , [&] { auto p = sink.reports[1]; p[0] = 0; return p; }());
  EXPECT_EQ(2, sink.reports[1][0]);
  EXPECT_EQ((std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0}), sink.reports[2]);
  EXPECT_FALSE(qelhid::AnyHeld(state));

  sink.reports.clear();
  // The first release cleared the held state, so a second one has nothing to send. The lease timer
  // depends on this to lift input only once.
  qelhid::ReleaseAll(&state, sink);
  EXPECT_TRUE(sink.reports.empty());
}

// Whether touch is held follows the latest touch record: a record whose contacts are all up ends
// the hold, and ReleaseAll is not needed for it.
TEST(HidReports, LiftedContactsStopHoldingTouch) {
  qelhid::InputState state{};
  Collect sink;
  qelhid::ApplyRecord(AsRecord(TouchRecord({{1, 1, 1, 1}})), &state, sink);
  EXPECT_TRUE(state.touchHeld);
  qelhid::ApplyRecord(AsRecord(TouchRecord({{1, 0, 1, 1}})), &state, sink);
  EXPECT_FALSE(state.touchHeld);
  // A report with no contacts is still sent.
  qelhid::ApplyRecord(AsRecord(TouchRecord({})), &state, sink);
  // The down, the lift and the empty touch record each produced a report.
  EXPECT_EQ(3u, sink.reports.size());
  qelhid::ApplyRecord(AsRecord(KeyRecord(0, {})), &state, sink);
  // A key record without modifiers or keys does not count as held input.
  EXPECT_FALSE(state.keysHeld);
}

}  // namespace
