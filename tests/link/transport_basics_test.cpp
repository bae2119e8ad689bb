/*
 * Pins the text forms and small rules of the link transport: hello parsing, greeting framing,
 * route classification, port announcements, BYE detection, log cleaning and media port picking.
 * Most tests are tables or direct calls that share no state, so a case can be added without
 * touching the others. Port picking is the exception: pick() runs the coroutine to its end against
 * a FakeProbe whose scripted system ports are used up in order. The tests then compare the
 * rewritten port list, the returned message lines and the number of system calls.
 */
#include "app/link/transport/media_ports.h"
#include "app/link/transport/transport.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <deque>
#include <map>
#include <set>
#include <vector>

using namespace app;

namespace {

// Only the first two colons separate fields, so "HELLO:tab1:Room:2" gives the name "Room:2". The
// id and the name must both be non-empty, and the prefix is case-sensitive.
TEST(ParseHello, ReadsIdAndNameAndRefusesMalformedLines) {
  struct Case {
    const char* line;
    std::optional<Hello> want;
  };
  const Case cases[] = {
      {"HELLO:tab1:Study Tab", Hello{"tab1", "Study Tab"}},
      {"HELLO:tab1:Room:2", Hello{"tab1", "Room:2"}},
      {"HELLO::x", std::nullopt},
      {"HELLO:tab1:", std::nullopt},
      {"HELLO:tab1", std::nullopt},
      {"hello:tab1:x", std::nullopt},
      {"HELLO:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHello(QString::fromUtf8(c.line)), c.want) << c.line;
  }
}

TEST(GreetingLine, TrimsAndKeepsTheBytesAfterTheLine) {
  // Trimming applies to the line alone. The rest starts right after the newline and is handed on
  // byte for byte, newline included, because it already belongs to the next command.
  auto step = takeGreetingLine(QByteArray("  HELLO:tab1:Study Tab\r\nCMD:X\n"));
  ASSERT_EQ(step.result, GreetingStep::Result::line);
  EXPECT_EQ(step.line, "HELLO:tab1:Study Tab");
  EXPECT_EQ(parseHello(step.line), (Hello{"tab1", "Study Tab"}));
  EXPECT_EQ(step.rest, QByteArray("CMD:X\n"));

  EXPECT_EQ(takeGreetingLine("HELLO:tab1:Stu").result, GreetingStep::Result::needMore);
  // The byte c3 opens a two-byte UTF-8 sequence, and a newline cannot complete it, so a finished
  // line is refused instead of decoded with a replacement character.
  EXPECT_EQ(takeGreetingLine("HELLO:t:\xc3\n").result, GreetingStep::Result::badUtf8);
  // UTF-8 names pass.
  step = takeGreetingLine("HELLO:t:M\xc3\xa1y b\xe1\xba\xa3ng\n");
  ASSERT_EQ(step.result, GreetingStep::Result::line);
  EXPECT_EQ(parseHello(step.line)->name, QString::fromUtf8("Máy bảng"));
}

TEST(GreetingLine, LimitsTheLineLength) {
  // "HELLO:t:" is 8 bytes, so this line is exactly kMaxHelloLineBytes long. The newline does not
  // count towards the limit: at the limit the reader still waits for it, while one byte more is
  // refused at once, with or without a newline.
  const QByteArray atLimit = QByteArray("HELLO:t:") + QByteArray(kMaxHelloLineBytes - 8, 'n');
  EXPECT_EQ(takeGreetingLine(atLimit).result, GreetingStep::Result::needMore);
  EXPECT_EQ(takeGreetingLine(atLimit + "\nrest").result, GreetingStep::Result::line);
  EXPECT_EQ(takeGreetingLine(atLimit + "n").result, GreetingStep::Result::tooLong);
  EXPECT_EQ(takeGreetingLine(atLimit + "n\n").result, GreetingStep::Result::tooLong);
}

TEST(TransportKindFromHost, FollowsTheRouteRules) {
  struct Case {
    const char* host;
    // Neither nullopt nor an empty string matches a host. The empty case needs its own check,
    // since every string starts with the empty string and each host would otherwise turn into usb.
    std::optional<QString> prefix;
    bool pcRunsGroup;
    TransportKind want;
  };
  const Case cases[] = {
      {"192.168.137.20", std::nullopt, false, TransportKind::hotspot},
      {"192.168.137.20", std::nullopt, true, TransportKind::wifiDirect},
      {"192.168.49.5", std::nullopt, false, TransportKind::wifiDirect},
      {"192.168.42.129", QString("192.168.42."), false, TransportKind::usb},
      {"192.168.42.129", QString(""), false, TransportKind::wifiLan},
      {"192.168.42.129", std::nullopt, false, TransportKind::wifiLan},
      {"rev:10.0.0.7", QString("rev:"), false, TransportKind::wifiLan},
      {"usb:aoa", std::nullopt, false, TransportKind::usb},
      {"10.0.0.7", std::nullopt, true, TransportKind::wifiLan},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transportKindFromHost(c.host, c.prefix, c.pcRunsGroup), c.want) << c.host;
  }
}

TEST(ChannelPortsText, ListsMediaPortsInMapOrder) {
  ChannelPorts defaults;
  for (auto ch : mediaChannels()) defaults.append({ch, defaultPort(ch)});
  EXPECT_EQ(encodeChannelPorts(defaults), "CHANNEL_PORTS:screen=8182,cursor=8183,camera=8184,audio=8185,mic=8186");
  // Output follows the order of the list, not the channel numbers, so mic comes before screen
  // here. The control entry is left out because only media channels are announced.
  ChannelPorts withControl{{LogicalChannel::mic, 9000}, {LogicalChannel::control, 5000}, {LogicalChannel::screen, 1}};
  EXPECT_EQ(encodeChannelPorts(withControl), "CHANNEL_PORTS:mic=9000,screen=1");
}

TEST(TextForms, MatchTheWireNames) {
  EXPECT_EQ(toString(LogicalChannel::camera), "LogicalChannel.camera");
  EXPECT_EQ(channelNumber(LogicalChannel::mic), 5);
  EXPECT_EQ(logicalChannelFromNumber(6), std::nullopt);
  EXPECT_EQ(toString(TransportKind::wifiDirect), "TransportKind.wifiDirect");
  EXPECT_EQ(transportKindFromName("hotspot"), TransportKind::hotspot);
  // toString() writes the type name in front, but transportKindFromName() accepts only the bare
  // name, so the output of one cannot be fed to the other.
  EXPECT_EQ(transportKindFromName("TransportKind.usb"), std::nullopt);
  EXPECT_EQ(toString(DeviceLinkEventType::rejected), "DeviceLinkEventType.rejected");
  EXPECT_EQ((ChannelEndpoint{"0.0.0.0", 8182, ChannelEndpointKind::tcp}).toString(), "0.0.0.0:8182");
  // An accessory endpoint has no meaningful port, so its text is the host alone, without ":0".
  EXPECT_EQ((ChannelEndpoint{"usb:aoa", 0, ChannelEndpointKind::usbAccessory}).toString(), "usb:aoa");
}

// Length is judged before trimming. "  BYE \n" is seven bytes and passes, while the nine-byte line
// is refused although it would trim to BYE.
TEST(ByePacket, OnlyAShortTrimmedByeCounts) {
  EXPECT_TRUE(isByePacket("BYE"));
  EXPECT_TRUE(isByePacket("BYE\r\n"));
  EXPECT_TRUE(isByePacket("  BYE \n"));
  EXPECT_FALSE(isByePacket("BYE:user"));
  EXPECT_FALSE(isByePacket("     BYE\n"));  // nine bytes
  EXPECT_FALSE(isByePacket("bye"));
  EXPECT_FALSE(isByePacket("BYE\xff"));
}

TEST(LogSafe, DropsWhatCouldForgeOrReorderALogLine) {
  struct Case {
    const char* label;
    QString in;
    QString out;
  };
  // Together these two halves form one emoji; alone each is invalid UTF-16. In the table, a low
  // half followed by a high half is also dropped, because the order is wrong for a pair.
  const QChar loneHigh(0xD83D), loneLow(0xDE00);
  // Only the escape character itself goes: the harmless text "[0m" after it stays. A tab is
  // dropped as a control character, while ordinary spaces are kept.
  const std::vector<Case> cases = {
      {"line breaks and escapes", QString::fromUtf8("Tab\r\nThiết bị kết nối: x\x1b[0m"),
       QString::fromUtf8("TabThiết bị kết nối: x[0m")},
      {"separators and NEL", QString::fromUtf8("a\u2028b\u2029c\u0085d"), "abcd"},
      {"bidi overrides and isolates", QString::fromUtf8("Tab \u202Egnp.exe\u202C \u2066x\u2069\u200F"), "Tab gnp.exe x"},
      {"other format characters", QString::fromUtf8("a\u200Bb\uFEFFc\u00ADd"), "abcd"},
      {"lone surrogates", QString("a") + loneHigh + "b" + loneLow + "c" + loneLow + loneHigh, "abc"},
      {"pairs, accents and spaces stay", QString::fromUtf8("Máy bảng 2 😀\t!"), QString::fromUtf8("Máy bảng 2 😀!")},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(logSafe(c.in), c.out) << c.label;

  // Long text is cut with an ellipsis, never inside a surrogate pair.
  const QString longText(1000, QLatin1Char('x'));
  // The ellipsis comes on top of the bound, so a cut text can be kLogSafeMaxChars + 1 long. Text
  // exactly at the bound gets no ellipsis.
  EXPECT_EQ(logSafe(longText), QString(kLogSafeMaxChars, QLatin1Char('x')) + QChar(0x2026));
  EXPECT_EQ(logSafe(QString(kLogSafeMaxChars, QLatin1Char('y'))), QString(kLogSafeMaxChars, QLatin1Char('y')));
  const QString emoji = QString::fromUtf8("😀");
  QString pairs;
  for (int i = 0; i < kLogSafeMaxChars; ++i) pairs += emoji;
  QString odd = QStringLiteral("z") + pairs;  // the last pair that fits would be split
  const QString cut = logSafe(odd);
  // The leading z shifts each pair to an odd index. With a bound of 10, z and four pairs fill nine
  // units and the tenth would be a lone high half, so it is left out and the ellipsis brings the
  // size back to 10. This equality needs kLogSafeMaxChars to be even.
  EXPECT_EQ(cut.size(), kLogSafeMaxChars);
  EXPECT_FALSE(cut.at(cut.size() - 2).isHighSurrogate());
  EXPECT_EQ(cut.back(), QChar(0x2026));
  // Dropped characters do not count towards the bound.
  EXPECT_EQ(logSafe(QString(5000, QChar(0x202E)) + "ok"), "ok");
  // A caller may ask for a shorter bound.
  EXPECT_EQ(logSafe(QString(100, QLatin1Char('a')), 10), QString(10, QLatin1Char('a')) + QChar(0x2026));
  EXPECT_EQ(logSafe(QString(10, QLatin1Char('a')), 10), QString(10, QLatin1Char('a')));
}

// Probe double: a set of taken ports and a script of ports the system hands out for port 0.
struct FakeProbe {
  std::set<int> taken;
  std::deque<int> systemPorts;
  // Counts requests for port 0, including those that fail, so a test can check where the retries
  // stop.
  int systemCalls = 0;
  std::optional<int> operator()(int port) {
    // System ports are not checked against the taken set, so a script may hand out a clashing port
    // on purpose. An empty script stands for a system with no port to give.
    if (port == 0) {
      ++systemCalls;
      if (systemPorts.empty()) return std::nullopt;
      const int p = systemPorts.front();
      systemPorts.pop_front();
      return p;
    }
    if (taken.count(port)) return std::nullopt;
    return port;
  }
};

// The Qt application must exist before waitFor(), which runs an event loop until the task ends.
// The lambda holds the probe by reference; passing the probe itself could leave the used script
// and systemCalls in a copy.
ChannelPorts pick(FakeProbe& probe, QStringList* lines) {
  testing_support::qtApp();
  ChannelPorts ports;
  for (auto ch : mediaChannels()) ports.append({ch, defaultPort(ch)});
  *lines = QCoro::waitFor(pickMediaPorts([&probe](int p) { return probe(p); }, &ports));
  return ports;
}

TEST(PickMediaPorts, KeepsFreeDefaultsAndMovesTakenOnes) {
  FakeProbe free;
  QStringList lines;
  auto ports = pick(free, &lines);
  EXPECT_TRUE(lines.isEmpty());
  EXPECT_EQ(encodeChannelPorts(ports), "CHANNEL_PORTS:screen=8182,cursor=8183,camera=8184,audio=8185,mic=8186");

  FakeProbe cursorTaken;
  cursorTaken.taken = {8183};
  cursorTaken.systemPorts = {41000};
  ports = pick(cursorTaken, &lines);
  EXPECT_EQ(encodeChannelPorts(ports), "CHANNEL_PORTS:screen=8182,cursor=41000,camera=8184,audio=8185,mic=8186");
  EXPECT_EQ(lines, QStringList{QString::fromUtf8("Cổng cursor 8183 đang bị chương trình khác dùng → dùng 41000")});
}

TEST(PickMediaPorts, NeverGivesOnePortTwiceAndKeepsTheDefaultWhenNoneIsFound) {
  // The system hands out the screen's port three times for the camera: the camera keeps its default.
  FakeProbe probe;
  // 8182 already belongs to screen, so each of the three offers is rejected. After the third the
  // camera keeps 8184 even though the probe reports it taken, and the message line says so.
  probe.taken = {8184};
  probe.systemPorts = {8182, 8182, 8182};
  QStringList lines;
  auto ports = pick(probe, &lines);
  EXPECT_EQ(probe.systemCalls, 3);
  EXPECT_EQ(portOf(ports, LogicalChannel::camera), 8184);
  EXPECT_EQ(lines, QStringList{QString::fromUtf8("Cổng camera 8184 bận và không xin được cổng khác — giữ 8184")});

  // A replacement taken earlier in the run is not reused for a later default.
  FakeProbe clash;
  // Screen finds 8182 taken and receives 8185. When audio's turn comes the probe still calls 8185
  // free, so only the record of ports already given out sends audio on to 42000. Both moves
  // produce a line.
  clash.taken = {8182};
  clash.systemPorts = {8185, 42000};
  ports = pick(clash, &lines);
  EXPECT_EQ(portOf(ports, LogicalChannel::screen), 8185);
  EXPECT_EQ(portOf(ports, LogicalChannel::audio), 42000);
  EXPECT_EQ(lines.size(), 2);
}

}  // namespace
