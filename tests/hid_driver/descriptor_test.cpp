// The driver's report descriptor as the system's own HID descriptor reader sees it,
// and that reader's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/hid/hid_descriptor.h"
#include "platform/hid/report_descriptor.h"

namespace {

using platform::hid::ParsedDescriptor;
using platform::hid::ReportType;

// The driver's bytes go through the platform's parser, and the sizes that come out must match the
// reports the driver sends, report ID byte included.
TEST(HidDescriptor, Is978BytesWithTheThreeReportsAndCollections) {
  const auto& d = qelhid::ReportDescriptor();
  ASSERT_EQ(978u, d.size());
  ParsedDescriptor p;
  std::string error;
  ASSERT_TRUE(platform::hid::ParseReportDescriptor(d.data(), d.size(), &p, &error)) << error;
  EXPECT_TRUE(p.usesReportIds);
  // Report 1 is the ID byte, ten touch slots of 10 bytes and the contact count: 1 + 100 + 1 = 102.
  EXPECT_EQ(102u, p.ReportBytes(ReportType::Input, 1));
  EXPECT_EQ(2u, p.ReportBytes(ReportType::Feature, 1));
  EXPECT_EQ(12u, p.ReportBytes(ReportType::Input, 2));
  EXPECT_EQ(9u, p.ReportBytes(ReportType::Input, 3));
  EXPECT_EQ(4u, p.reportBits.size());  // nothing else: no output reports
  ASSERT_EQ(3u, p.collections.size());
  // Expected order is touch screen (0x0D/0x04), pen (0x0D/0x02) and keyboard (0x01/0x06).
  EXPECT_EQ(0x0D, p.collections[0].usagePage);
  EXPECT_EQ(0x04, p.collections[0].usage);
  EXPECT_EQ(0x0D, p.collections[1].usagePage);
  EXPECT_EQ(0x02, p.collections[1].usage);
  EXPECT_EQ(0x01, p.collections[2].usagePage);
  EXPECT_EQ(0x06, p.collections[2].usage);
  EXPECT_EQ(std::vector<uint8_t>{1}, p.collections[0].reportIds);
  EXPECT_EQ(std::vector<uint8_t>{3}, p.collections[2].reportIds);
}

TEST(HidDescriptor, ItemSizesFollowTheRules) {
  const auto& d = qelhid::ReportDescriptor();
  // Opening: Usage Page 0x0D, Usage 0x04, Collection 1, Report ID 1, each with one data byte.
  const std::vector<uint8_t> head{0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x01};
  EXPECT_EQ(head, std::vector<uint8_t>(d.begin(), d.begin() + 8));
  // End Collection items carry no data byte; the descriptor ends with one.
  EXPECT_EQ(0xC0, d.back());
  // Logical -90..90 and Usage Maximum 0xFF with two data bytes.
  const std::vector<uint8_t> tilt{0x16, 0xA6, 0xFF, 0x26, 0x5A, 0x00};
  // The low two bits of an item's prefix encode its data length, and the data is little-endian:
  // 0x16 is followed by 0xFFA6, which is -90 as a signed 16-bit value, and 0x26 by 0x005A, which
  // is 90.
  EXPECT_NE(std::search(d.begin(), d.end(), tilt.begin(), tilt.end()), d.end());
  const std::vector<uint8_t> usageMax{0x2A, 0xFF, 0x00};
  EXPECT_NE(std::search(d.begin(), d.end(), usageMax.begin(), usageMax.end()), d.end());
}

TEST(HidDescriptorReader, RefusesMalformedDescriptors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // In the truncated item, 0x09 announces one data byte that never comes. 0x75 0x21 asks for
  // 33-bit fields. In the shared ID case the second collection sets no ID, but the report ID is a
  // global item that survives End Collection, so its input still belongs to report 1.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"truncated item", {0x05, 0x01, 0x09}},
      {"long item", {0xFE, 0x02, 0x00, 0x00, 0x00}},
      {"collection not closed", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01}},
      {"end without collection", {0xC0}},
      {"input outside a collection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
      {"report id 0", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x00, 0xC0}},
      {"pop without push", {0xB4}},
      {"push without pop", {0xA4}},
      {"report size above 32", {0xA1, 0x01, 0x75, 0x21, 0x95, 0x01, 0x81, 0x02, 0xC0}},
      {"huge count", {0xA1, 0x01, 0x75, 0x08, 0x96, 0xFF, 0xFF, 0x81, 0x02, 0xC0}},
      {"id shared between collections",
       {0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0, 0xA1, 0x01, 0x81, 0x02, 0xC0}},
      {"reserved main item", {0xA1, 0x01, 0xD0, 0xC0}},
  };
  for (const auto& c : cases) {
    ParsedDescriptor p;
    std::string error;
    EXPECT_FALSE(platform::hid::ParseReportDescriptor(c.bytes.data(), c.bytes.size(), &p, &error)) << c.name;
    // An error text is required only for non-empty input; for empty input the refusal alone
    // counts.
    if (!c.bytes.empty()) {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(HidDescriptorReader, PushAndPopRestoreSizes) {
  // Report 1: 8 bits, then a pushed 16-bit field, then after pop 8 bits again: 32 bits.
  const std::vector<uint8_t> d{0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xA4, 0x75, 0x10,
                               0x81, 0x02, 0xB4, 0x81, 0x02, 0xC0};
  ParsedDescriptor p;
  std::string error;
  ASSERT_TRUE(platform::hid::ParseReportDescriptor(d.data(), d.size(), &p, &error)) << error;
  // The 32 bits make 4 bytes and the ID byte makes 5. If Pop left the size at 16, the last field
  // would raise this to 6.
  EXPECT_EQ(5u, p.ReportBytes(ReportType::Input, 1));
  // An ID the descriptor does not define has size 0, not 1 for a lone ID byte.
  EXPECT_EQ(0u, p.ReportBytes(ReportType::Input, 2));
}

}  // namespace
