// The answers to the kernel's requests on /dev/uhid, without the device.
#include "platform/wdf/vhf_uhid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using platform::vhf::internal::UhidDevice;

// Builds a kernel request with the bytes not set here at zero. It lives on the heap because the
// event's union holds a data block of several kilobytes.
std::unique_ptr<uhid_event> GetReport(uint32_t id, uint8_t rnum, uint8_t rtype) {
  auto ev = std::make_unique<uhid_event>();
  std::memset(ev.get(), 0, sizeof *ev);
  ev->type = UHID_GET_REPORT;
  ev->u.get_report.id = id;
  ev->u.get_report.rnum = rnum;
  ev->u.get_report.rtype = rtype;
  return ev;
}

// A refusal is still a reply: it carries the request's id, EIO and size 0, so the kernel is not
// left waiting.
TEST(UhidAnswerTest, FeatureRequestsGetTheReportOrARefusal) {
  struct Case {
    const char* name;
    uint8_t rtype;
    bool answers;
    size_t size;
    uint16_t err;
    uint16_t sent;
  } cases[] = {
      {"a feature report", UHID_FEATURE_REPORT, true, 3, 0, 3},
      {"an empty feature report", UHID_FEATURE_REPORT, true, 0, 0, 0},
      {"no answer", UHID_FEATURE_REPORT, false, 3, EIO, 0},
      {"too long", UHID_FEATURE_REPORT, true, UHID_DATA_MAX + 1, EIO, 0},
      {"an input report", UHID_INPUT_REPORT, true, 3, EIO, 0},
  };
  for (const Case& c : cases) {
    const UhidDevice::FeatureFn feature = [&](uint8_t id, std::vector<uint8_t>* report) {
      EXPECT_EQ(id, 5) << c.name;
      // Fills the report even when the callback then returns false, so the "no answer" case shows
      // that the return value decides, not the data.
      report->assign(c.size, 0x42);
      return c.answers;
    };
    auto ev = GetReport(77, 5, c.rtype);
    // Request and reply share one event here, so Answer has to read the id and report type before
    // it overwrites them.
    ASSERT_TRUE(UhidDevice::Answer(*ev, sizeof *ev, feature, ev.get())) << c.name;
    // Fields of the packed event are copied before they are compared.
    const uint32_t type = ev->type, id = ev->u.get_report_reply.id;
    const uint16_t err = ev->u.get_report_reply.err, sent = ev->u.get_report_reply.size;
    EXPECT_EQ(type, uint32_t(UHID_GET_REPORT_REPLY)) << c.name;
    EXPECT_EQ(id, 77u) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(sent, c.sent) << c.name;
    // Checks the last byte sent, index 2 for a 3-byte report; size 0 has no such byte.
    if (c.sent) {
      EXPECT_EQ(int(ev->u.get_report_reply.data[c.sent - 1]), 0x42) << c.name;
    }
  }
}

TEST(UhidAnswerTest, SetRequestsAreRefusedAndOtherOrShortEventsGetNoAnswer) {
  auto ev = std::make_unique<uhid_event>();
  std::memset(ev.get(), 0, sizeof *ev);
  ev->type = UHID_SET_REPORT;
  ev->u.set_report.id = 9;
  ASSERT_TRUE(UhidDevice::Answer(*ev, sizeof *ev, nullptr, ev.get()));
  const uint32_t type = ev->type, id = ev->u.set_report_reply.id;
  const uint16_t err = ev->u.set_report_reply.err;
  EXPECT_EQ(type, uint32_t(UHID_SET_REPORT_REPLY));
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(err, EIO);

  auto get = GetReport(1, 1, UHID_FEATURE_REPORT);
  // Six bytes cover the 4-byte type but cut off the request after it. The length must be checked
  // before the callback is used, since it is null here.
  EXPECT_FALSE(UhidDevice::Answer(*get, sizeof get->type + 2, nullptr, get.get()));
  get->type = UHID_OUTPUT;
  EXPECT_FALSE(UhidDevice::Answer(*get, sizeof *get, nullptr, get.get()));
}

}  // namespace
