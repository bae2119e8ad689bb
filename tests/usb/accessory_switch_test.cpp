// The accessory-mode switch through the driver and through WinUSB control transfers.
#include <cstring>

#include "host/links/usb/accessory_switch.h"
#include "tests/usb/usb_fixture.h"

using host::AccessorySwitch;
using platform::usb::SimControlRecord;
using platform::usb::SimInterface;
using platform::usb::SimPhoneConfig;

namespace {

// These match the ids of a default SimPhoneConfig, which is why tests can add a phone without
// setting ids and still look it up by this pair.
constexpr uint16_t kVid = 0x04E8, kPid = 0x6860;

// The requests of a complete switch, as the phone must see them.
void ExpectFullHandshake(const std::vector<SimControlRecord>& log, bool viaDriver) {
  // One protocol query, six strings and one start make eight. The ASSERT leaves only this helper,
  // but it does so before the log is indexed.
  ASSERT_EQ(log.size(), 8u);
  // 0xC0 is a vendor request that reads from the device, 0x40 one that writes to it. Request 51
  // reads the two-byte protocol version.
  EXPECT_EQ(log[0].setup.requestType, 0xC0);
  EXPECT_EQ(log[0].setup.request, 51);
  EXPECT_EQ(log[0].setup.length, 2);
  for (uint16_t i = 0; i < 6; ++i) {
    const auto& r = log[1 + i];
    EXPECT_EQ(r.setup.requestType, 0x40);
    EXPECT_EQ(r.setup.request, 52);
    // The index tells the phone which string it gets, so order and index must agree. String 3,
    // "1.0", goes out as 4 bytes with its zero.
    EXPECT_EQ(r.setup.index, i);
    // Each string goes with its zero terminator.
    std::vector<uint8_t> want(host::kAccessoryStrings[i], host::kAccessoryStrings[i] + std::strlen(host::kAccessoryStrings[i]) + 1);
    EXPECT_EQ(r.data, want) << "string " << i;
    EXPECT_EQ(r.setup.length, want.size());
  }
  EXPECT_EQ(log[7].setup.request, 53);
  EXPECT_EQ(log[7].setup.length, 0);
  for (const auto& r : log) EXPECT_EQ(r.viaDriver, viaDriver);
}

class SwitchTest : public UsbFixture {};

TEST_F(SwitchTest, DriverPathSendsTheSameHandshakeForProtocolOneAndTwo) {
  for (uint16_t version : {1, 2}) {
    SimPhoneConfig cfg;
    cfg.vid = kVid;
    // The bus is not reset between passes, so each phone gets a product id of its own, 0x6861 and
    // then 0x6862. The second switch cannot pick the phone that has already switched.
    cfg.pid = static_cast<uint16_t>(kPid + version);
    cfg.aoaProtocol = version;
    auto phone = bus_->AddPhone(cfg);
    Driver();
    std::string reason;
    ASSERT_TRUE(AccessorySwitch::ViaDriver(kVid, cfg.pid, &reason)) << reason;
    ExpectFullHandshake(phone->ControlLog(), true);
    EXPECT_EQ(phone->Strings()[3], "1.0");
    EXPECT_TRUE(phone->InAccessoryMode());
  }
}

TEST_F(SwitchTest, WinUsbPathSendsTheHandshakeOnTheDebugInterface) {
  auto phone = bus_->AddPhone(SimPhoneConfig{});
  std::string reason;
  // Driver() is not called in this test: the WinUSB path has to work without the driver.
  ASSERT_TRUE(AccessorySwitch::ViaWinUsb(kVid, kPid, &reason)) << reason;
  ExpectFullHandshake(phone->ControlLog(), false);
  EXPECT_NE(LogText().find("[usb] WinUSB: 1 interface cua may\r\n"), std::string::npos);
  EXPECT_NE(LogText().find("[usb] WinUSB: AOA protocol=2\r\n"), std::string::npos);
}

TEST_F(SwitchTest, DriverPathReasons) {
  struct Case {
    const char* name;
    bool driver;
    bool hidden;
    uint16_t protocol;
    std::set<uint8_t> stalls;
    const char* reason;
    size_t requests;  // control requests that reached the phone
  };
  // The last column shows where the switch stops. A stalled request still counts as having reached
  // the phone: a failing string gives 1 + 1 = 2, so the other five are not tried, and a failing
  // start gives 1 + 6 + 1 = 8.
  const Case cases[] = {
      {"no driver", false, false, 2, {}, "driver_not_installed", 0},
      {"phone not listed", true, true, 2, {}, "device_not_found_by_driver", 0},
      {"protocol 0", true, false, 0, {}, "no_aoa_support", 1},
      {"get protocol stalls", true, false, 2, {51}, "no_aoa_support", 1},
      {"a string stalls", true, false, 2, {52}, "aoa_handshake_failed", 2},
      {"start stalls", true, false, 2, {53}, "aoa_handshake_failed", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh bus, driver state and phone. TearDown comes first because the
    // framework has already run SetUp once, and it will run the last TearDown itself.
    TearDown();
    SetUp();
    SimPhoneConfig cfg;
    cfg.aoaProtocol = c.protocol;
    cfg.stallRequests = c.stalls;
    auto phone = bus_->AddPhone(cfg);
    if (c.driver) Driver();
    // Hiding goes through Driver(), so a hidden phone implies an installed driver. That separates
    // "not listed" from "not installed".
    if (c.hidden) Driver().Hide(kVid, kPid);
    std::string reason;
    EXPECT_FALSE(AccessorySwitch::ViaDriver(kVid, kPid, &reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(phone->ControlLog().size(), c.requests);
    EXPECT_FALSE(phone->InAccessoryMode());
  }
}

TEST_F(SwitchTest, WinUsbPathReasons) {
  struct Case {
    const char* name;
    bool adbBound;
    int adbOpenError;
    uint16_t protocol;
    std::set<uint8_t> stalls;
    const char* reason;
  };
  // Both the binding and the open error belong to the debug interface. A stalled protocol query is
  // reported here as aoa_handshake_failed, whereas the driver path calls it no_aoa_support; only
  // an answer of 0 gives no_aoa_support on both.
  const Case cases[] = {
      {"debug interface not bound", false, 0, 2, {}, "device_not_found_by_driver"},
      {"debug interface held by another program", true, platform::usb::ERROR_SHARING_VIOLATION, 2, {},
       "adb_holds_device"},
      {"debug interface not ours to open", true, platform::ERROR_ACCESS_DENIED, 2, {}, "usb_access_denied"},
      {"other open failure", true, platform::ERROR_GEN_FAILURE, 2, {}, "device_not_found_by_driver"},
      {"protocol 0", true, 0, 0, {}, "no_aoa_support"},
      {"get protocol stalls", true, 0, 2, {51}, "aoa_handshake_failed"},
      {"start stalls", true, 0, 2, {53}, "aoa_handshake_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SimPhoneConfig cfg;
    cfg.aoaProtocol = c.protocol;
    cfg.stallRequests = c.stalls;
    // The first interface (class 0x06, still image) is never bound, so the outcome depends on the
    // second one, whose 0xFF/0x42/0x01 is the ADB triple.
    cfg.interfaces = {SimInterface{0x06, 0x01, 0x01, {}, false, 0, {}},
                      SimInterface{0xFF, 0x42, 0x01, {}, c.adbBound, c.adbOpenError, {}}};
    bus_->AddPhone(cfg);
    std::string reason;
    EXPECT_FALSE(AccessorySwitch::ViaWinUsb(kVid, kPid, &reason));
    EXPECT_EQ(reason, c.reason);
  }
}

// A failed request on the WinUSB path is logged with its number, index and error.
TEST_F(SwitchTest, WinUsbLogsTheFailedRequest) {
  SimPhoneConfig cfg;
  cfg.stallRequests = {52};
  bus_->AddPhone(cfg);
  std::string reason;
  EXPECT_FALSE(AccessorySwitch::ViaWinUsb(kVid, kPid, &reason));
  // Index 0 is the first string, and 31 is the Windows code ERROR_GEN_FAILURE.
  EXPECT_NE(LogText().find("[usb] WinUSB control req=52 idx=0 LOI GetLastError=31\r\n"), std::string::npos);
}

// ---- the driver's device list ----

std::vector<uint8_t> ListReply(uint32_t count, const std::vector<std::pair<uint16_t, uint16_t>>& ids,
                               size_t size = host::kAoaListReplySize) {
  std::vector<uint8_t> r(size, 0);
  // The count is written as given, whatever the number of ids, so a test can make the header
  // disagree with the entries. The min keeps a three-byte reply within its buffer.
  std::memcpy(r.data(), &count, std::min<size_t>(4, size));
  for (size_t i = 0; i < ids.size(); ++i) {
    const size_t at = 4 + i * host::kAoaListEntrySize;
    if (at + 8 > size) break;
    // Ids are stored low byte first: 0x04E8 becomes E8 04. The path starts 4 bytes into the entry,
    // and the zeroed buffer ends it after the 'P'.
    r[at] = ids[i].first & 0xFF, r[at + 1] = ids[i].first >> 8;
    r[at + 2] = ids[i].second & 0xFF, r[at + 3] = ids[i].second >> 8;
    r[at + 4] = 'P';
  }
  return r;
}

TEST(AoaDeviceList, EntriesAreHeldToTheCountTheReplyAndSixtyFour) {
  std::vector<std::pair<uint16_t, uint16_t>> many(64, {1, 1});
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    size_t returned;
    size_t entries;
  };
  // The count, the bytes returned and the cap of 64 each limit the result, and the smallest wins.
  // With a count of 40 but room for three entries and 100 bytes, the partial fourth is dropped,
  // leaving 3.
  const Case cases[] = {
      {"empty reply", {}, 0, 0},
      {"count cut short", ListReply(1, {{kVid, kPid}}), 3, 0},
      {"count 0", ListReply(0, {{kVid, kPid}}), host::kAoaListReplySize, 0},
      {"count 2", ListReply(2, {{kVid, kPid}, {2, 2}}), host::kAoaListReplySize, 2},
      {"count past 64", ListReply(0xFFFFFFFFu, many), host::kAoaListReplySize, 64},
      {"count past the bytes returned", ListReply(40, many), 4 + 3 * host::kAoaListEntrySize + 100, 3},
      {"count past a small buffer", ListReply(64, {{kVid, kPid}}, 4 + host::kAoaListEntrySize),
       4 + host::kAoaListEntrySize, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned length is passed apart from the buffer. In "count cut short" the buffer does
    // hold a phone, but only 3 bytes count as received, too few even for the count.
    EXPECT_EQ(host::ParseAoaDeviceList(c.reply.data(), c.returned).size(), c.entries);
  }
}

TEST(AoaDeviceList, APathWithoutItsZeroStopsAtTwoHundredCharacters) {
  auto reply = ListReply(1, {{kVid, kPid}});
  // The path begins at byte 8, after the 4-byte count and two 2-byte ids, and takes 2 bytes a
  // character. The 200th sits at 406, so no zero is left before the next entry at 408.
  for (size_t c = 0; c < 200; ++c) reply[8 + 2 * c] = 'x';
  reply[8 + 400] = 'y';  // the next entry's vendor id, beyond the path
  const auto entries = host::ParseAoaDeviceList(reply.data(), reply.size());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, std::u16string(200, u'x'));
}

TEST_F(SwitchTest, MalformedDriverListsFindNoPhoneAndSendNothing) {
  auto phone = bus_->AddPhone(SimPhoneConfig{});
  std::vector<std::pair<uint16_t, uint16_t>> others(64, {1, 1});
  // The phone becomes entry 65, wholly inside the reply and covered by its count, so only the cap
  // of 64 keeps it from being found.
  auto phoneAt65 = others;
  phoneAt65.push_back({kVid, kPid});
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
  };
  const Case cases[] = {
      {"count 0", ListReply(0, {{kVid, kPid}})},
      {"phone beyond the 64th entry", ListReply(65, phoneAt65, 4 + 65 * host::kAoaListEntrySize)},
      {"reply shorter than its count", ListReply(5, {{kVid, kPid}}, 100)},
      {"three bytes", ListReply(1, {}, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.reply;
    // The lambda holds its own copy of the bytes, so the reply does not depend on the loop's
    // variables.
    Driver().SetListReply([bytes] { return bytes; });
    std::string reason;
    EXPECT_FALSE(AccessorySwitch::ViaDriver(kVid, kPid, &reason));
    EXPECT_EQ(reason, "device_not_found_by_driver");
    // Checked at the driver and at the phone. The cases share one fixture, so a request sent in an
    // earlier case would show up in the later ones too.
    EXPECT_EQ(Driver().ControlRequests(), 0);
    EXPECT_TRUE(phone->ControlLog().empty());
  }
}

}  // namespace
