// Reading and writing discovery datagrams, and the device-side reader of the emulator.
#include "app/link/discovery/udp_discovery.h"
#include "tests/emulator/discovery_peer.h"

#include <gtest/gtest.h>

using namespace app;

namespace {

// Checks the text datagrams of discovery in both directions, with the app's reader and writer
// against the emulator's. A table of raw texts runs through DiscoveryMessage::decode, where a row
// marked invalid needs no further fields, so their defaults are not compared. The later tests
// encode with one side and decode with the other, so a change of format has to be made in both.
// Fields are split at bars, and the message name, being last, may itself contain bars.
struct MessageCase {
  const char* text;
  bool valid;
  DiscoveryRole role = DiscoveryRole::host;
  int port = 0;
  const char* id = "";
  const char* name = "";
};

class DiscoveryMessageDecode : public ::testing::TestWithParam<MessageCase> {};

TEST_P(DiscoveryMessageDecode, Reads) {
  const MessageCase& c = GetParam();
  // fromUtf8 turns malformed bytes into U+FFFD instead of failing, so the decoder sees a changed
  // tag, role or port and has to refuse it.
  const auto m = DiscoveryMessage::decode(QString::fromUtf8(c.text));
  // Has to be fatal: the checks below dereference m, which is empty if a valid row was refused.
  ASSERT_EQ(m.has_value(), c.valid) << c.text;
  if (!c.valid) return;
  EXPECT_EQ(m->role, c.role);
  EXPECT_EQ(m->port, c.port);
  EXPECT_EQ(m->id, QString::fromUtf8(c.id));
  EXPECT_EQ(m->name, QString::fromUtf8(c.name));
}

// The port has to be plain ASCII digits from 1 to 65535, though leading zeros pass: 05000 reads as
// 5000. 4294972296 is 2^32 + 5000, which would wrap to a valid 5000 in 32 bits, and \xd9\xa8 is a
// digit eight outside ASCII. Tag and role match exactly, including case and spaces, and neither id
// nor name may be empty, though a single space is a name.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryMessageDecode,
    ::testing::Values(
        MessageCase{"QEL1|HOST|5000|abc|My PC", true, DiscoveryRole::host, 5000, "abc", "My PC"},
        MessageCase{"QEL1|CLIENT|1|d|n", true, DiscoveryRole::client, 1, "d", "n"},
        MessageCase{"QEL1|CLIENT|65535|d|n", true, DiscoveryRole::client, 65535, "d", "n"},
        MessageCase{"QEL1|CLIENT|05000|d|n", true, DiscoveryRole::client, 5000, "d", "n"},
        MessageCase{"QEL1|CLIENT|7|d|a|b||c|", true, DiscoveryRole::client, 7, "d", "a|b||c|"},
        MessageCase{"QEL1|CLIENT|7|d| ", true, DiscoveryRole::client, 7, "d", " "},
        MessageCase{"QEL1|CLIENT|7|d|Bảng \xe1\xbb\x9f", true, DiscoveryRole::client, 7, "d", "Bảng \xe1\xbb\x9f"},
        // truncated
        MessageCase{"", false}, MessageCase{"QEL1", false}, MessageCase{"QEL1|HOST", false},
        MessageCase{"QEL1|HOST|5000", false}, MessageCase{"QEL1|HOST|5000|abc", false},
        // wrong fields
        MessageCase{"QEL1|HOST|5000|abc|", false}, MessageCase{"QEL1|HOST|5000||n", false},
        MessageCase{"QEL1|HOST||abc|n", false}, MessageCase{"QEL1|HOST|0|abc|n", false},
        MessageCase{"QEL1|HOST|65536|abc|n", false}, MessageCase{"QEL1|HOST|4294972296|abc|n", false},
        MessageCase{"QEL1|HOST|-1|abc|n", false}, MessageCase{"QEL1|HOST|+80|abc|n", false},
        MessageCase{"QEL1|HOST|0x50|abc|n", false}, MessageCase{"QEL1|HOST|80 |abc|n", false},
        MessageCase{"QEL1|HOST|8.0|abc|n", false}, MessageCase{"QEL1|HOST|\xd9\xa8|abc|n", false},
        MessageCase{"QEL1|Host|80|abc|n", false}, MessageCase{"QEL1||80|abc|n", false},
        MessageCase{"QEL1C|HOST|80|abc|n", false}, MessageCase{" QEL1|HOST|80|abc|n", false},
        MessageCase{"QEL1 |HOST|80|abc|n", false},
        // malformed UTF-8 after decoding with replacement
        MessageCase{"QEL\xff|HOST|80|abc|n", false}, MessageCase{"QEL1|HO\xc0ST|80|abc|n", false},
        MessageCase{"QEL1|HOST|8\xed\xa0\x80|abc|n", false}));

TEST(DiscoveryMessage, EncodesAndReadsBack) {
  // The bars in the name are written unescaped and still read back whole, because the reader takes
  // everything after the fourth bar as the name.
  const DiscoveryMessage m{DiscoveryRole::host, 5000, "0a1b", "PC|with|bars"};
  EXPECT_EQ(m.encode(), "QEL1|HOST|5000|0a1b|PC|with|bars");
  EXPECT_EQ(DiscoveryMessage::decode(m.encode()), m);
  EXPECT_EQ((DiscoveryMessage{DiscoveryRole::client, 7, "d", "n"}.encode()), "QEL1|CLIENT|7|d|n");
  EXPECT_EQ(toString(DiscoveryRole::host), "DiscoveryRole.host");
  EXPECT_EQ(toString(DiscoveryRole::client), "DiscoveryRole.client");

  // What the device reads from the host's beacon.
  const auto seen = emu::parseHostBeacon(m.encode().toStdString());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->port, 5000);
  EXPECT_EQ(seen->id, "0a1b");
  EXPECT_EQ(seen->name, "PC|with|bars");
  // And what the host reads from the device's announcement.
  EXPECT_EQ(DiscoveryMessage::decode(QString::fromStdString(emu::clientAnnouncement(7000, "t", "Tab"))),
            (DiscoveryMessage{DiscoveryRole::client, 7000, "t", "Tab"}));
}

TEST(ConnectRequest, ReadsOnlyWellFormedRequests) {
  EXPECT_EQ(ConnectRequest::encode("tab", "host"), "QEL1C|tab|host|");
  // Both writers have to give the same bytes, including the closing bar that leaves the third
  // field empty.
  EXPECT_EQ(QString::fromStdString(emu::connectRequest("tab", "host")), ConnectRequest::encode("tab", "host"));
  const auto ask = emu::parseConnectRequest(ConnectRequest::encode("tab", "host").toStdString());
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ(ask->targetId, "tab");
  EXPECT_EQ(ask->senderId, "host");

  struct Case {
    const char* text;
    std::optional<ConnectRequest> want;
  };
  // The third field is optional, and an empty one counts as absent. Text after a further bar is
  // ignored, so "||y" gives no third value, not "y". Both ids have to be present and non-empty,
  // and the tag is case-sensitive.
  const std::vector<Case> cases = {
      {"QEL1C|tab|host|", ConnectRequest{"tab", "host", std::nullopt}},
      {"QEL1C|tab|host", ConnectRequest{"tab", "host", std::nullopt}},
      {"QEL1C|tab|host|x", ConnectRequest{"tab", "host", QStringLiteral("x")}},
      {"QEL1C|tab|host||y", ConnectRequest{"tab", "host", std::nullopt}},
      {"QEL1C|tab", std::nullopt},
      {"QEL1C", std::nullopt},
      {"", std::nullopt},
      {"QEL1C||host|", std::nullopt},
      {"QEL1C|tab||", std::nullopt},
      {"QEL1|tab|host|", std::nullopt},
      {"qel1c|tab|host|", std::nullopt},
      {"QEL1C\xff|tab|host|", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectRequest::decode(QString::fromUtf8(c.text)), c.want) << c.text;
}

// The emulator's readers take only what a host sends: a CLIENT message is refused as a beacon, and
// a plain QEL1 tag is refused as a connect request.
TEST(EmulatorDiscoveryReaders, RefuseWhatTheHostWouldNotSend) {
  for (const char* bad : {"", "QEL1|CLIENT|5000|id|n", "QEL1|HOST|0|id|n", "QEL1|HOST|65536|id|n",
                          "QEL1|HOST|123456|id|n", "QEL1|HOST|5000||n", "QEL1|HOST|5000|id|", "QEL1|HOST|x|id|n",
                          "QEL1|HOST|5000|id"}) {
    EXPECT_FALSE(emu::parseHostBeacon(bad).has_value()) << bad;
  }
  for (const char* bad : {"", "QEL1C|t", "QEL1C||s|", "QEL1C|t||", "QEL1|t|s|"}) {
    EXPECT_FALSE(emu::parseConnectRequest(bad).has_value()) << bad;
  }
}

}  // namespace
