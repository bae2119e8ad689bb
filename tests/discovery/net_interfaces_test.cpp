// Reading interface data the way the Linux listing does: the route table, sysfs folders
// built in a scratch directory, and (read only) the machine's own interfaces.
#include "app/link/discovery/lan_ip_rank.h"
#include "app/link/discovery/net_interfaces.h"
#include "app/link/discovery/usb_tethering_monitor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <cerrno>
#include <ifaddrs.h>
#include <unistd.h>

using namespace app;

namespace {

// Only the first and last interface rows qualify. Each has flags 0003, which is the up bit 1 plus
// the gateway bit 2, and both destination and mask are zero. Flags 0001 lack the gateway bit and
// 0002 lacks the up bit, so those rows drop out even where the destination is zero.
TEST(DefaultRoutes, ReadsOnlyUpGatewayRoutesToAnywhere) {
  const QByteArray table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "wlp2s0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"     // no gateway flag
      "eth1\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"     // not up
      "eth2\t00000000\t0100000A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"     // half the space
      "usb0\t00000000\t012AA8C0\t0003\t0\t0\t0\n"                        // truncated
      "enp1\tZZZZZZZZ\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"     // not hex
      "  \n"
      "eth3   00000000   0100000A   0003   0 0 100   00000000   0 0 0";  // spaces, no final line feed
  // eth3 counts although its row is split by runs of spaces and ends without a line feed, so
  // fields may be parted by either kind of blank. The bad rows before it are skipped one by one
  // and do not end the parse.
  EXPECT_EQ(defaultRouteInterfaces(table), (QSet<QString>{"wlp2s0", "eth3"}));
  EXPECT_TRUE(defaultRouteInterfaces({}).isEmpty());
  EXPECT_TRUE(defaultRouteInterfaces("Iface\tDestination\n\xff\xfe\x00garbage").isEmpty());
}

// Type 1 alone settles nothing: with the wireless flag it is Wi-Fi, with only a device it is
// Ethernet, and with neither it is virtual. Wireless wins when both are set. Type 32 with a device
// has no mapping and gives 0, the value for unknown.
TEST(InterfaceTypes, FromKernelHardwareTypes) {
  struct Case {
    int arphrd;
    bool wireless, device;
    int want;
  };
  for (const Case& c : {Case{1, true, true, kIfTypeWifi}, Case{1, false, true, kIfTypeEthernet},
                        Case{1, false, false, kIfTypeVirtual}, Case{512, false, false, kIfTypePpp},
                        Case{772, false, false, kIfTypeLoopback}, Case{768, false, false, kIfTypeTunnel},
                        Case{776, false, false, kIfTypeTunnel}, Case{778, false, false, kIfTypeTunnel},
                        Case{65534, false, false, kIfTypeVirtual}, Case{32, false, true, 0}}) {
    EXPECT_EQ(ifTypeFromHardwareType(c.arphrd, c.wireless, c.device), c.want) << c.arphrd;
  }
}

// Builds a small sysfs look-alike under a temporary folder. SystemNetInterfaces takes the folder
// as a constructor argument, so the tests can describe interfaces that the machine does not have.
class SysfsTree : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString net() const { return dir.path() + "/class/net"; }

  // Creates the parent folders first, because opening a file for writing does not create them. The
  // ASSERT leaves only this helper, so a failed write marks the test as failed but the test body
  // runs on.
  void write(const QString& rel, const QByteArray& text) {
    const QString path = net() + "/" + rel;
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  // The driver is given by a link, and its name is the last part of the link's target. Making the
  // device folder has a second effect: it marks the interface as backed by hardware, which is what
  // sets usb0 (Ethernet) apart from docker0 (virtual) when both have type 1.
  void driver(const QString& iface, const QString& name) {
    const QString target = dir.path() + "/bus/drivers/" + name;
    QDir().mkpath(target);
    QDir().mkpath(net() + "/" + iface + "/device");
    ASSERT_EQ(::symlink(target.toUtf8().constData(), (net() + "/" + iface + "/device/driver").toUtf8().constData()),
              0);
  }
};

TEST_F(SysfsTree, ClassifiesInterfacesAndNamesTheirDrivers) {
  ASSERT_TRUE(dir.isValid());
  write("wlan0/type", "1\n");
  QDir().mkpath(net() + "/wlan0/wireless");
  driver("wlan0", "iwlwifi");
  write("wlan0/uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\nIFINDEX=3\n");
  write("usb0/type", "1\n");
  driver("usb0", "rndis_host");
  write("docker0/type", "1\n");
  write("docker0/uevent", "DEVTYPE=bridge\nINTERFACE=docker0\n");
  write("wg0/type", "65534\n");
  write("wg0/uevent", "DEVTYPE=wireguard\n");
  write("lo/type", "772\n");
  write("odd/type", "garbage\n");

  SystemNetInterfaces s(net(), dir.path() + "/route");
  struct Want {
    const char* name;
    int ifType;
    const char* driver;
    const char* description;
  };
  // The description is the driver name where there is one, so wlan0 gives iwlwifi and not the wlan
  // of its DEVTYPE. Without a driver it falls back to DEVTYPE, as for docker0 and wg0. Unreadable
  // types, absent folders, a name with a path step and an empty name all give type 0 and empty
  // texts, not an error.
  for (const Want& w : {Want{"wlan0", kIfTypeWifi, "iwlwifi", "iwlwifi"},
                        Want{"usb0", kIfTypeEthernet, "rndis_host", "rndis_host"},
                        Want{"docker0", kIfTypeVirtual, "", "bridge"}, Want{"wg0", kIfTypeVirtual, "", "wireguard"},
                        Want{"lo", kIfTypeLoopback, "", ""}, Want{"odd", 0, "", ""}, Want{"missing", 0, "", ""},
                        Want{"../class", 0, "", ""}, Want{"", 0, "", ""}}) {
    const auto info = s.readSysInfo(w.name);
    EXPECT_EQ(info.ifType, w.ifType) << w.name;
    EXPECT_EQ(info.driver, w.driver) << w.name;
    EXPECT_EQ(info.description, w.description) << w.name;
  }
}

TEST(SystemInterfaces, ListsThisMachineLoopbackWithoutFailing) {
  SystemNetInterfaces s;
  const auto adapters = s.adapters();
  ASSERT_TRUE(adapters.has_value());
  const auto plain = s.addresses();
  ASSERT_TRUE(plain.has_value());
  for (const auto& i : *adapters) {
    // Other interfaces differ from machine to machine, so only loopback is checked. On a machine
    // without an interface called lo the loop checks nothing.
    if (i.name != "lo") continue;
    EXPECT_EQ(i.ifType, kIfTypeLoopback);
    EXPECT_FALSE(i.hasGateway);
    ASSERT_FALSE(i.ipv4.isEmpty());
    EXPECT_EQ(i.ipv4[0].address, "127.0.0.1");
    EXPECT_EQ(i.ipv4[0].prefixLength, 8);
    EXPECT_TRUE(i.ipv4[0].broadcast.isEmpty());
  }
}

TEST(SystemInterfaces, AListingTheSystemRefusesIsAFailureNotAnEmptyList) {
  // The third argument takes the place of the system's listing call and follows its contract: -1
  // with errno set.
  SystemNetInterfaces s(QStringLiteral("/nonexistent"), QStringLiteral("/nonexistent"), [](ifaddrs**) {
    errno = ENOBUFS;
    return -1;
  });
  EXPECT_EQ(s.adapters(), std::nullopt);
  EXPECT_EQ(s.addresses(), std::nullopt);
  EXPECT_THROW(UsbTetheringMonitor::queryTetherAddress(s), NetListingError);
  // The coroutine captures nothing and takes the source by reference. That is sound because
  // waitFor blocks until it has finished, while s is still alive. The await has to sit inside the
  // try, since the error is rethrown at that point.
  auto refused = [](NetInterfaceSource& source) -> QCoro::Task<bool> {
    try {
      co_await listLanCandidates(source);
    } catch (const NetListingError&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(QCoro::waitFor(refused(s)));
}

}  // namespace
