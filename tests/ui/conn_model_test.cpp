// The connection model: its groups, routes and texts, on plain facts and on a real controller.
#include "app/ui/connection/model/conn_model.h"

#include "app/common/ui_language.h"
#include "tests/controller/device_links_fixture.h"

#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Readable failure messages.
static void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using app::ConnDevice;
using app::ConnFacts;
using app::ConnGroup;
using app::ConnModel;
using app::StreamFunction;
using app::TransportKind;

// A fixed clock, so deadlines given as kNow plus an offset leave an exact number of milliseconds.
constexpr qint64 kNow = 1'800'000'000'000;

// Restores the interface language after each test.
struct Language {
  // The language is a global read when a text is built. The guard needs a name: an unnamed
  // temporary would put the old value back at the end of its own statement.
  explicit Language(bool english) : was(app::S::english) { app::S::english = english; }
  ~Language() { app::S::english = was; }
  bool was;
};

app::SessionInfo session(const QString& id, TransportKind kind, const QString& name = QStringLiteral("Tab")) {
  app::SessionInfo s;
  s.id = id;
  s.name = name;
  s.kind = kind;
  return s;
}

// The address alone is enough for a route; addresses is for tablets seen on several networks.
app::DiscoveredDevice found(const QString& id, const QString& address, const QStringList& addresses = {},
                            const QString& name = QStringLiteral("Tab")) {
  app::DiscoveredDevice d;
  d.id = id;
  d.name = name;
  d.address = address;
  d.addresses = addresses;
  return d;
}

app::PairedDevice paired(const QString& id, const QString& name = QStringLiteral("Tab")) {
  return app::PairedDevice{false, id, name};
}

app::PairRequest request(const QString& id, const QString& name = QStringLiteral("Tab")) {
  app::PairRequest r;
  r.id = id;
  r.name = name;
  r.req = QStringLiteral("r-") + id;
  return r;
}

// Facts with the clock set and the rest at its defaults. The LAN, USB and Wi-Fi Direct routes
// start enabled, so the rows below have to switch off what they want off.
ConnFacts facts() {
  ConnFacts f;
  f.nowMs = kNow;
  return f;
}

std::string describe(const ConnDevice& d) {
  // Indexed by the value of the enum: the order here must match that of ConnGroup, or groups are
  // reported under wrong names.
  static const char* groups[] = {"connected", "mine", "fresh"};
  QString out = QString::fromLatin1(groups[static_cast<int>(d.group)]) + QLatin1Char(' ') + d.id + QStringLiteral(" {");
  QStringList routes;
  // Routes are a set without an order of its own; asking for them one by one gives a stable text
  // to compare.
  if (d.routes.contains(TransportKind::usb)) routes << QStringLiteral("usb");
  if (d.routes.contains(TransportKind::wifiDirect)) routes << QStringLiteral("wd");
  if (d.routes.contains(TransportKind::wifiLan)) routes << QStringLiteral("lan");
  // The model counts a hotspot as LAN, so this word in a result means that a route slipped through
  // unconverted.
  if (d.routes.contains(TransportKind::hotspot)) routes << QStringLiteral("hotspot");
  out += routes.join(QLatin1Char(',')) + QLatin1Char('}');
  if (d.paired) out += QStringLiteral(" paired");
  if (d.viaBluetooth) out += QStringLiteral(" bt");
  if (d.address) out += QStringLiteral(" @") + *d.address;
  // Shows that a deadline is there, not its value; the countdown is checked through the status
  // texts.
  if (d.reconnectBy) out += QStringLiteral(" rc");
  return out.toStdString();
}

// Keeps the order of the list, so comparing the result checks sorting as well as content.
std::vector<std::string> describe(const QList<ConnDevice>& list) {
  std::vector<std::string> out;
  for (const ConnDevice& d : list) out.push_back(describe(d));
  return out;
}

struct BuildCase {
  const char* what;
  // Changes a fresh set of facts, so a row states just what differs from the defaults.
  std::function<void(ConnFacts&)> setUp;
  QList<app::PairRequest> requests;
  std::vector<std::string> expected;
};

TEST(ConnModelBuild, GroupsRoutesAndOrder) {
  const std::vector<BuildCase> cases = {
      {"nothing known", [](ConnFacts&) {}, {}, {}},
      {"paired, discovered and in session: listed once, connected",
       [](ConnFacts& f) {
         // All four sources name the same tablet and give one entry. LAN comes from the session,
         // Wi-Fi Direct is added by the request, and a connected entry shows neither the address
         // nor the Bluetooth mark.
         f.sessions = {session("a", TransportKind::wifiLan)};
         f.paired = {paired("a")};
         f.discovered = {found("a", "10.0.0.5")};
       },
       {request("a")},
       {"connected a {wd,lan} paired"}},
      {"blocked: dropped from fresh, kept in mine",
       [](ConnFacts& f) {
         // Blocking hides c, which was discovered, and d, which sent a request. b is blocked too,
         // but being paired it stays listed, with its route and address.
         f.paired = {paired("b")};
         f.blocked = {"b", "c", "d"};
         f.discovered = {found("c", "10.0.0.7"), found("b", "10.0.0.8")};
       },
       {request("d")},
       {"mine b {lan} paired @10.0.0.8"}},
      {"Wi-Fi Direct on: requests add the route and Bluetooth-only tablets",
       [](ConnFacts& f) {
         // p and r are known nearby through their requests alone, so they get the Bluetooth mark.
         // d has sent a request too but was discovered at an address, so it is not marked.
         f.sessions = {session("s", TransportKind::wifiDirect)};
         f.paired = {paired("p")};
         f.discovered = {found("d", "192.168.49.3")};
       },
       {request("p"), request("r"), request("d")},
       {"connected s {wd}", "mine p {wd} paired bt", "fresh d {wd} @192.168.49.3", "fresh r {wd} bt"}},
      {"Wi-Fi Direct off: requests ignored, the route kept only by a session on it",
       [](ConnFacts& f) {
         // The same tablets as above with the route off: r disappears, p counts as unseen, and d
         // stays listed by its address with no route left. s keeps the route because its session
         // is running on it.
         f.wifiDirectEnabled = false;
         f.sessions = {session("s", TransportKind::wifiDirect)};
         f.paired = {paired("p")};
         f.discovered = {found("d", "192.168.49.3")};
       },
       {request("p"), request("r"), request("d")},
       {"connected s {wd}", "mine p {} paired", "fresh d {} @192.168.49.3"}},
      {"USB offered to every session while a tablet waits on the cable",
       [](ConnFacts& f) {
         // Nothing says which tablet is on the cable, so both sessions are offered USB. The
         // hotspot session of b shows up as LAN.
         f.usbCableReady = true;
         f.sessions = {session("a", TransportKind::wifiLan), session("b", TransportKind::hotspot)};
       },
       {},
       {"connected a {usb,lan}", "connected b {usb,lan}"}},
      {"no USB offered once a session runs over USB",
       [](ConnFacts& f) {
         // The cable is still reported ready, but one session on USB is enough to withdraw the
         // offer from a.
         f.usbCableReady = true;
         f.sessions = {session("a", TransportKind::wifiLan), session("u", TransportKind::usb)};
       },
       {},
       {"connected a {lan}", "connected u {usb}"}},
      {"no USB offered with the USB route off, a session keeps its own",
       [](ConnFacts& f) {
         // Switching the route off stops offers; it does not take away the route that u is using.
         f.usbEnabled = false;
         f.usbCableReady = true;
         f.sessions = {session("a", TransportKind::wifiLan), session("u", TransportKind::usb)};
       },
       {},
       {"connected a {lan}", "connected u {usb}"}},
      {"LAN off: discovered tablets lose it, a session on it keeps it",
       [](ConnFacts& f) {
         // The hotspot session counts as LAN and keeps that route though LAN is off. f loses the
         // route but not its address, so it is still listed.
         f.lanEnabled = false;
         f.sessions = {session("a", TransportKind::hotspot)};
         f.discovered = {found("a", "10.0.0.2"), found("f", "10.0.0.3")};
       },
       {},
       {"connected a {lan}", "fresh f {} @10.0.0.3"}},
      {"hosted range counts as Wi-Fi Direct when the PC runs the group",
       [](ConnFacts& f) { f.discovered = {found("h", "192.168.137.20")}; },
       {},
       {"fresh h {wd} @192.168.137.20"}},
      {"hosted range counts as Wi-Fi with the tablet running the group",
       [](ConnFacts& f) {
         // The same address as in the row above: this role alone turns it from Wi-Fi Direct into
         // LAN.
         f.wifiDirectRole = QStringLiteral("ago");
         f.discovered = {found("h", "192.168.137.20")};
       },
       {},
       {"fresh h {lan} @192.168.137.20"}},
      {"every recent address is classified, the tether prefix as USB",
       [](ConnFacts& f) {
         f.tetherPrefix = QStringLiteral("192.168.42.");
         f.discovered = {found("m", "10.0.0.9", {"192.168.42.129", "192.168.49.4", "10.0.0.9"})};
       },
       {},
       {"fresh m {usb,wd,lan} @10.0.0.9"}},
      {"mine: seen before unseen, each in paired order",
       [](ConnFacts& f) {
         // A request counts as seen just as discovery does. That moves p2 and p3 to the front, and
         // within both halves the paired order holds: p2, p3, then p1, p4.
         f.paired = {paired("p1"), paired("p2"), paired("p3"), paired("p4")};
         f.discovered = {found("p3", "10.0.0.3")};
       },
       {request("p2")},
       {"mine p2 {wd} paired bt", "mine p3 {lan} paired @10.0.0.3", "mine p1 {} paired", "mine p4 {} paired"}},
      {"fresh: discovery order, then requests; first entry of an id wins",
       [](ConnFacts& f) {
         // The second f2 does not replace the address of the first, and the second r2 adds no
         // entry. The request of f1 adds a route to the discovered entry instead of listing the
         // tablet twice.
         f.discovered = {found("f2", "10.0.0.2"), found("f1", "10.0.0.1"), found("f2", "10.0.0.99")};
       },
       {request("r2"), request("f1"), request("r1"), request("r2", "again")},
       {"fresh f2 {lan} @10.0.0.2", "fresh f1 {wd,lan} @10.0.0.1", "fresh r2 {wd} bt", "fresh r1 {wd} bt"}},
      {"reconnect deadline carried by the session only",
       [](ConnFacts& f) {
         // Both ids have a deadline, but gone has no session, so its entry carries none.
         f.sessions = {session("a", TransportKind::wifiLan)};
         f.reconnectBy = {{"a", kNow + 5000}, {"gone", kNow + 5000}};
         f.paired = {paired("gone")};
       },
       {},
       {"connected a {lan} rc", "mine gone {} paired"}},
  };
  for (const BuildCase& c : cases) {
    ConnFacts f = facts();
    c.setUp(f);
    EXPECT_EQ(describe(ConnModel::build(f, c.requests)), c.expected) << c.what;
  }
}

TEST(ConnModelBuild, NamesComeFromEachSource) {
  ConnFacts f = facts();
  f.sessions = {session("s", TransportKind::wifiLan, "From session")};
  // The ids overlap on purpose: s is in session and stored, p is stored and announced, d is
  // announced and asks. The result shows which source wins: session, then stored, then announced,
  // then asked.
  f.paired = {paired("s", "Stored s"), paired("p", "Stored p")};
  f.discovered = {found("p", "10.0.0.1", {}, "Announced p"), found("d", "10.0.0.2", {}, "Announced d")};
  const auto list = ConnModel::build(f, {request("d", "Asked d"), request("r", "Asked r")});
  QStringList names;
  for (const ConnDevice& d : list) names << d.name;
  EXPECT_EQ(names, (QStringList{"From session", "Stored p", "Announced d", "Asked r"}));
}

// Builds a device directly, without ConnModel::build, so a test can set combinations of fields one
// at a time.
ConnDevice device(ConnGroup group, bool paired, QSet<TransportKind> routes = {}) {
  ConnDevice d;
  d.id = QStringLiteral("dev");
  d.group = group;
  d.paired = paired;
  d.routes = routes;
  return d;
}

TEST(ConnModelStatus, Texts) {
  struct Case {
    const char* what;
    std::function<void(ConnDevice&, ConnFacts&)> setUp;
    bool connecting;
    const char* english;
    const char* vietnamese;
  };
  // Gives the device a session under its own id, the same id the holder rows use to tell its
  // streams from those of others.
  const auto inSession = [](ConnDevice& d) { d.session = session(d.id, TransportKind::wifiLan); };
  const std::vector<Case> cases = {
      {"reconnect wait, 1 ms left",
       [&](ConnDevice& d, ConnFacts&) { inSession(d); d.reconnectBy = kNow + 1; }, false,
       "Connection lost · waiting 1 s", "Mất kết nối · chờ nối lại 1 s"},
      {"reconnect wait, passed",
       [&](ConnDevice& d, ConnFacts&) { inSession(d); d.reconnectBy = kNow - 10; }, false,
       "Connection lost · waiting 0 s", "Mất kết nối · chờ nối lại 0 s"},
      {"reconnect wait wins over streaming",
       [&](ConnDevice& d, ConnFacts& f) {
         inSession(d);
         // 29001 ms round up to 30 s. The device holds the screen as well, but the wait is
         // reported first.
         d.reconnectBy = kNow + 29001;
         f.holders.insert(StreamFunction::screen, d.id);
       },
       false, "Connection lost · waiting 30 s", "Mất kết nối · chờ nối lại 30 s"},
      {"calling a paired tablet", [](ConnDevice& d, ConnFacts&) { d.paired = true; }, true, "Calling the tablet…",
       "Đang gọi máy tính bảng…"},
      {"calling a new tablet", [](ConnDevice&, ConnFacts&) {}, true, "Waiting for Pair on the tablet…",
       "Chờ bấm Ghép trên máy tính bảng…"},
      {"new over Bluetooth",
       [](ConnDevice& d, ConnFacts&) {
         // For a tablet known through Bluetooth the text names Bluetooth, not the Wi-Fi Direct
         // route it would be reached by.
         d.viaBluetooth = true;
         d.routes = {TransportKind::wifiDirect};
       },
       false, "Bluetooth · not paired", "Bluetooth · chưa ghép"},
      {"new, best route first",
       [](ConnDevice& d, ConnFacts&) {
         // Both routes are open; Wi-Fi Direct ranks above LAN, whatever the order in which they
         // were put into the set.
         d.address = QStringLiteral("192.168.49.2");
         d.routes = {TransportKind::wifiLan, TransportKind::wifiDirect};
       },
       false, "Wi-Fi Direct · not paired", "Wi-Fi Direct · chưa ghép"},
      {"new without a route", [](ConnDevice& d, ConnFacts&) { d.address = QStringLiteral("10.0.0.1"); }, false,
       "Wi-Fi · not paired", "Wi-Fi · chưa ghép"},
      {"paired, not seen", [](ConnDevice& d, ConnFacts&) { d.paired = true; }, false, "Not nearby",
       "Không thấy quanh đây"},
      {"paired, seen on USB and LAN",
       [](ConnDevice& d, ConnFacts&) {
         // USB ranks above LAN in the same way.
         d.paired = true;
         d.address = QStringLiteral("10.0.0.1");
         d.routes = {TransportKind::wifiLan, TransportKind::usb};
       },
       false, "Ready · USB", "Sẵn sàng · USB"},
      {"paired, seen over Bluetooth",
       [](ConnDevice& d, ConnFacts&) {
         d.paired = true;
         d.viaBluetooth = true;
         d.routes = {TransportKind::wifiDirect};
       },
       false, "Ready · Bluetooth", "Sẵn sàng · Bluetooth"},
      {"paired, seen without a route",
       [](ConnDevice& d, ConnFacts&) {
         // Without a route a paired tablet is just Ready, whereas the unpaired one above falls
         // back to Wi-Fi.
         d.paired = true;
         d.address = QStringLiteral("10.0.0.1");
       },
       false, "Ready", "Sẵn sàng"},
      {"session holding nothing (another holds the screen)",
       [&](ConnDevice& d, ConnFacts& f) {
         // The holder is another device, so this session counts as idle even though the screen is
         // being streamed.
         inSession(d);
         f.holders.insert(StreamFunction::screen, QStringLiteral("other"));
       },
       false, "Connected · idle", "Đã nối · chưa phát"},
      {"session holding everything",
       [&](ConnDevice& d, ConnFacts& f) {
         inSession(d);
         // Inserted in another order than the text lists them: the order in the status is fixed,
         // not that of the holders. This row also passes connecting as true, and the session's own
         // text wins over it.
         for (auto fn : {StreamFunction::audio, StreamFunction::mic, StreamFunction::camera, StreamFunction::screen})
           f.holders.insert(fn, d.id);
       },
       true, "Streaming Screen, Camera, Mic, Speaker", "Đang phát Màn hình, Camera, Mic, Loa"},
      {"a start the device has not answered yet",
       [&](ConnDevice& d, ConnFacts& f) {
         inSession(d);
         f.holders.insert(StreamFunction::camera, d.id);
         // A starting function has a holder already; this set moves it from the streaming words to
         // the starting ones.
         f.starting.insert(StreamFunction::camera);
       },
       false, "Starting Camera…", "Đang bật Camera…"},
      {"streaming one, starting another",
       [&](ConnDevice& d, ConnFacts& f) {
         inSession(d);
         f.holders.insert(StreamFunction::screen, d.id);
         f.holders.insert(StreamFunction::camera, d.id);
         // Just the camera is starting, so the two held functions are split between both halves of
         // the text.
         f.starting.insert(StreamFunction::camera);
       },
       false, "Streaming Screen · starting Camera…", "Đang phát Màn hình · đang bật Camera…"},
  };
  for (const Case& c : cases) {
    // Each row begins as an unpaired device in the fresh group, and the group stays so even with a
    // session or a pairing. The texts must therefore follow from the other fields.
    ConnDevice d = device(ConnGroup::fresh, false);
    ConnFacts f = facts();
    c.setUp(d, f);
    {
      Language en(true);
      EXPECT_EQ(ConnModel::status(f, d, c.connecting), QString::fromUtf8(c.english)) << c.what;
    }
    Language vi(false);
    EXPECT_EQ(ConnModel::status(f, d, c.connecting), QString::fromUtf8(c.vietnamese)) << c.what;
  }
}

TEST(ConnModelStatus, SecsLeftRoundsUpWholeSeconds) {
  // Rounding up means that 0 appears just when no time is left: 1 and 1000 ms both read 1, while
  // 1001 reads 2. Times already past give 0.
  const std::vector<std::pair<qint64, int>> cases = {{-5000, 0}, {0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {60000, 60}};
  for (const auto& [left, secs] : cases) EXPECT_EQ(ConnModel::secsLeft(kNow + left, kNow), secs) << left;
}

TEST(ConnModelStatus, IdleSummary) {
  const auto mineSeen = [] {
    ConnDevice d = device(ConnGroup::mine, true);
    // The address is what makes a paired tablet count as seen, and so as ready.
    d.address = QStringLiteral("10.0.0.1");
    return d;
  };
  // Four devices, but the summary counts 2 ready and 1 new: the paired tablet without an address
  // is in neither number.
  const QList<ConnDevice> all = {mineSeen(), mineSeen(), device(ConnGroup::mine, true), device(ConnGroup::fresh, false)};
  struct Case {
    // Milliseconds from kNow; when empty, no cable retry is pending.
    std::optional<qint64> retryIn;
    QList<ConnDevice> devices;
    const char* english;
    const char* vietnamese;
  };
  // With nothing to count and no retry the text says that it is looking, and a paired tablet out
  // of sight does not change that. A pending retry replaces those words even with an empty list;
  // 2500 ms read as 3 s.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "Looking for tablets…", "Đang tìm máy tính bảng…"},
      {std::nullopt, {device(ConnGroup::mine, true)}, "Looking for tablets…", "Đang tìm máy tính bảng…"},
      {2500, {}, "Cable: retry in 3 s", "Cáp: thử lại sau 3 s"},
      {2500, all, "Cable: retry in 3 s · 2 ready · 1 new", "Cáp: thử lại sau 3 s · 2 máy sẵn sàng · 1 máy mới"},
      {std::nullopt, {device(ConnGroup::fresh, false)}, "1 new", "1 máy mới"},
  };
  for (const Case& c : cases) {
    ConnFacts f = facts();
    if (c.retryIn) f.usbRetryAt = kNow + *c.retryIn;
    {
      Language en(true);
      EXPECT_EQ(ConnModel::idleSummary(f, c.devices), QString::fromUtf8(c.english));
    }
    Language vi(false);
    EXPECT_EQ(ConnModel::idleSummary(f, c.devices), QString::fromUtf8(c.vietnamese));
  }
}

TEST(ConnModelStatus, RouteAndStreamNames) {
  EXPECT_EQ(app::routeShort(TransportKind::usb), "USB");
  EXPECT_EQ(app::routeShort(TransportKind::wifiDirect), "Wi-Fi Direct");
  EXPECT_EQ(app::routeShort(TransportKind::wifiLan), "Wi-Fi");
  EXPECT_EQ(app::routeShort(TransportKind::hotspot), "Wi-Fi");
  ConnDevice d = device(ConnGroup::connected, true);
  d.session = session(d.id, TransportKind::hotspot);
  // A session on a hotspot reports LAN as its route, so callers need not treat the two apart.
  EXPECT_EQ(d.route(), TransportKind::wifiLan);
  EXPECT_FALSE(device(ConnGroup::mine, true).route());
  // A hotspot entry in the set does not count as a usable route: the result is empty, not LAN.
  EXPECT_FALSE(device(ConnGroup::mine, true, {TransportKind::hotspot}).bestRoute());
}

// Names from devices: shown as plain text, cleaned and cut, from whichever source they come.
TEST(ConnModelNames, OddNamesAreCleanedAndCut) {
  // Made from code points, as these invisible marks would reorder the text of this source in an
  // editor.
  const QString rlo = QString(QChar(0x202E));
  const QString pdf = QString(QChar(0x202C));
  // Takes two UTF-16 units, which is what the row about splitting a pair relies on.
  const QString emoji = QString::fromUtf8("😀");
  struct Case {
    const char* what;
    QString name;
    QString shown;
  };
  // The limit is 64 UTF-16 units including the ellipsis: 10,000 characters become 63 and the
  // ellipsis, while 64 stay whole. With 62 letters and an emoji, a cut at 63 would keep half of
  // the pair, so that half goes too. Tabs, line breaks and the line separator turn into one space,
  // \r\n together as well; other control and direction marks vanish. If nothing visible is left,
  // the first 8 characters of the id stand in.
  const std::vector<Case> cases = {
      {"empty", QString(), QStringLiteral("abcdef01")},
      {"blank", QStringLiteral(" \t\n "), QStringLiteral("abcdef01")},
      {"only invisible", rlo + pdf + QChar(0x200B), QStringLiteral("abcdef01")},
      {"10,000 characters", QString(10000, QLatin1Char('x')), QString(63, QLatin1Char('x')) + QChar(0x2026)},
      {"exactly the limit", QString(64, QLatin1Char('y')), QString(64, QLatin1Char('y'))},
      {"cut never splits a pair", QString(62, QLatin1Char('a')) + emoji + QStringLiteral("tail"),
       QString(62, QLatin1Char('a')) + QChar(0x2026)},
      {"right-to-left override", QStringLiteral("Tab") + rlo + QStringLiteral("gpj.exe") + pdf,
       QStringLiteral("Tabgpj.exe")},
      {"control characters", QStringLiteral("Tab\tA\nB\r\nC") + QChar(0x01) + QChar(0x7F) + QChar(0x1B) +
                                 QStringLiteral("[31mD") + QChar(0x2028) + QStringLiteral("E"),
       QStringLiteral("Tab A B C[31mD E")},
      {"markup stays literal text", QStringLiteral("<b>Bold</b> &amp;"), QStringLiteral("<b>Bold</b> &amp;")},
      {"lone surrogate", QStringLiteral("A") + QChar(0xD800) + QStringLiteral("B"), QStringLiteral("AB")},
      {"Vietnamese and emoji kept", QString::fromUtf8("Máy tính bảng của Lan ") + emoji,
       QString::fromUtf8("Máy tính bảng của Lan ") + emoji},
  };
  const QString id = QStringLiteral("abcdef0123456789");
  for (const Case& c : cases) {
    EXPECT_EQ(ConnModel::displayName(c.name, id), c.shown) << c.what;
    ConnFacts f = facts();
    // Each source of a name: a session, the trust store, discovery and a Bluetooth request.
    f.sessions = {session(id, TransportKind::wifiLan, c.name)};
    // The prefixes keep the four ids apart; with one id the sources would merge into a single
    // entry.
    f.paired = {paired(QStringLiteral("p-") + id, c.name)};
    f.discovered = {found(QStringLiteral("d-") + id, "10.0.0.1", {}, c.name)};
    const auto list = ConnModel::build(f, {request(QStringLiteral("r-") + id, c.name)});
    // Stops here on a wrong size, since list[0] is read below.
    ASSERT_EQ(list.size(), 4) << c.what;
    for (const ConnDevice& d : list) {
      EXPECT_LE(d.name.size(), ConnModel::kMaxNameChars) << c.what;
      EXPECT_FALSE(d.name.isEmpty()) << c.what;
      for (const QChar ch : d.name)
        EXPECT_TRUE(ch.category() != QChar::Other_Control && ch.category() != QChar::Other_Format) << c.what;
    }
    // Just the session's entry is compared in full. The others have prefixed ids, so an empty name
    // would give them a different fallback text.
    EXPECT_EQ(list[0].name, c.shown) << c.what;
  }
  // The id of an unnamed device is cleaned too.
  EXPECT_EQ(ConnModel::displayName(QString(), QStringLiteral("\x1b[2Jab") + rlo + QStringLiteral("cdefghij")),
            QStringLiteral("[2Jabcde"));
}

// The model reads a running controller: sessions, trust store, block list, discovery, holders,
// reconnect waits and its clock.
TEST(ConnModelController, ReadsTheControllersState) {
  links_test::ControllerFixture fx;
  ASSERT_TRUE(fx.start());
  app::DashboardController& c = *fx.c;

  ASSERT_TRUE(fx.ctx().sessions->registerSession("tab-1", "Tab\n<b>1</b>", "192.168.49.7"));
  ASSERT_TRUE(fx.ctx().sessions->acquire(StreamFunction::screen, "tab-1"));
  // Storing is asynchronous; waiting for it makes sure the entry is there before the model is
  // built.
  ASSERT_TRUE(QCoro::waitFor(fx.trust->remember("tab-2", QByteArray(32, 'k'), "Mine")));
  ASSERT_TRUE(QCoro::waitFor(fx.blocked->block("tab-3", "Blocked")));
  // Counted from the fixture's clock, the one the controller reads, so the countdown does not
  // depend on real time.
  fx.links().reconnectDeadlines["tab-1"] = fx.clock.wallMs() + 2500;

  // A tablet's beacon over loopback.
  QUdpSocket tablet;
  // Port 0 lets the system choose a free one, so parallel runs do not collide.
  ASSERT_TRUE(tablet.bind(QHostAddress(QHostAddress::LocalHost), 0));
  const app::DiscoveryMessage beacon{app::DiscoveryRole::client, 5000, "tab-5", "Seen"};
  tablet.writeDatagram(beacon.encode().toUtf8(), QHostAddress(QHostAddress::LocalHost),
                       fx.ctx().discovery->boundPort());
  // The datagram arrives through the event loop, so the test has to run it until the beacon has
  // been handled.
  ASSERT_TRUE(testing_support::runUntil([&] { return !c.discoveredDevices().isEmpty(); }));

  // tab-3 is blocked, so its request must not show up; tab-4 is known from its request alone.
  const QList<app::PairRequest> requests = {request("tab-3"), request("tab-4")};
  const auto list = ConnModel::build(c, requests);
  // tab-1 has a session but was not stored as trusted, hence no paired mark. tab-2 is stored but
  // unseen, and the loopback address of tab-5 counts as LAN.
  EXPECT_EQ(describe(list), (std::vector<std::string>{"connected tab-1 {wd} rc", "mine tab-2 {} paired",
                                                      "fresh tab-5 {lan} @127.0.0.1", "fresh tab-4 {wd} bt"}));
  ASSERT_EQ(list.size(), 4);
  // The line break has become a space and the tags are kept as literal text.
  EXPECT_EQ(list[0].name, "Tab <b>1</b>");

  Language en(true);
  EXPECT_EQ(ConnModel::status(c, list[0]), "Connection lost · waiting 3 s");
  fx.links().reconnectDeadlines.erase("tab-1");
  // The device carries its own copy of the deadline, so the list is built again after the erase.
  // With the wait gone, the screen held since the start shows through.
  EXPECT_EQ(ConnModel::status(c, ConnModel::build(c, requests)[0]), "Streaming Screen");
  EXPECT_EQ(ConnModel::heldBy(c, "tab-1"), QList<StreamFunction>{StreamFunction::screen});
  // This overload takes the time from the controller, so 1 ms ahead on the fixture's clock gives
  // 1.
  EXPECT_EQ(ConnModel::secsLeft(c, fx.clock.wallMs() + 1), 1);
}

}  // namespace
