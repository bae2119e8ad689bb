// The BlueZ back-end against a scripted bluetoothd (python-dbusmock's bluez5 template with the
// GATT and advertising managers, bluez_gatt_template.py) on a private bus that stands in for
// the system bus. The scripted daemon also plays the centrals: it calls ReadValue and
// WriteValue of the registered characteristics as BlueZ would for a device.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/links/ble/ble_plugin.h"
#include "platform/radio/bluetooth.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_root.h"

namespace ble_bluez_test {
namespace {

namespace fs = std::filesystem;
namespace ble = platform::ble;
using engine::EncodableMap;
using engine::EncodableValue;
using host::BlePlugin;
using Status = ble::GattServiceProviderAdvertisementStatus;

// The condition runs on the calling thread about every 5 ms, so it must take whatever locks its
// data needs. It is evaluated once more after the deadline, which lets a change made during the
// last sleep still count. A timeout returns false and fails nothing by itself, so callers wrap the
// call in ASSERT_TRUE or EXPECT_TRUE.
bool WaitFor(const std::function<bool()>& cond, int limitMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that does not exist yet reads as an empty string, so this can be polled before the child
// process has written anything.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private bus with the scripted bluetoothd on it, for the whole program.
class PrivateBluez : public ::testing::Environment {
 public:
  // Null until SetUp runs. The fixtures reach the bus through this pointer, because googletest
  // owns the environment object.
  static PrivateBluez* instance;
  bool available = false;
  std::string why;
  std::string address;
  std::string backend;

  // Each step needs the one before it: the bus gives the address, the address goes into the
  // environment, and the scripted daemon then joins that bus. A step that fails records its reason
  // in why and returns without failing, so the tests are skipped on a machine that lacks the
  // tools.
  void SetUp() override {
    instance = this;
    if (testing_support::RunCaptured("/usr/bin/python3", {"-c", "import dbusmock"}, Scratch("probe"), 30000).code != 0) {
      why = "python3-dbusmock is not installed";
      return;
    }
    // With --print-address=1 the daemon writes its address to standard output, which is captured
    // in the file "out". With --nofork the started process remains the daemon itself, so daemon_
    // is the pid that TearDown has to kill.
    daemon_ = testing_support::StartCaptured("/usr/bin/dbus-daemon",
                                             {"--session", "--print-address=1", "--nofork", "--nopidfile"},
                                             Scratch("bus"));
    // Waiting for the newline, and not just for some text, keeps a half-written address from being
    // used.
    if (!WaitFor([&] { return ReadFile(Scratch("bus") / "out").find('\n') != std::string::npos; })) {
      why = "the private bus did not start";
      return;
    }
    address = ReadFile(Scratch("bus") / "out");
    address = address.substr(0, address.find('\n'));
    // The back-end takes the system bus from here and chooses BlueZ itself once it sees an adapter.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("QEL_BLE_BACKEND");
    // --system makes dbusmock join the bus named by DBUS_SYSTEM_BUS_ADDRESS, so it has to start
    // after the setenv above. Otherwise it would look for the machine's real system bus.
    mock_ = testing_support::StartCaptured("/usr/bin/python3", {"-m", "dbusmock", "--system", "-t", QEL_BLUEZ_TEMPLATE},
                                           Scratch("mock"));
    testing_support::qtApp();
    conn_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(address), "mock"));
    // This call is both the readiness probe and the creation of hci0. Until the mock owns the name
    // org.bluez the call comes back as an error, and it is repeated until a real reply arrives.
    if (!WaitFor([&] { return Call("AddLeAdapter", {QString("hci0"), QString("qel-pc")}).type() == QDBusMessage::ReplyMessage; })) {
      why = "the scripted bluetoothd did not answer: " + ReadFile(Scratch("mock") / "err");
      return;
    }
    // The back-end is chosen now, with the adapter in place, whichever test runs first.
    backend = ble::BackendName();
    // Set last, so that a SetUp that returned early leaves it false and the fixtures skip.
    available = true;
  }

  // Also has to cope with a SetUp that stopped halfway, when one or both processes were never
  // started.
  void TearDown() override {
    for (pid_t pid : {mock_, daemon_}) {
      // The check matters beyond tidiness: kill with pid -1 signals every process the user may
      // signal, and pid 0 signals the whole process group.
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      testing_support::WaitExit(pid, 10000);
    }
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // Blocks the calling thread for up to 30 s. An error comes back as a message of another type and
  // raises no test failure, so callers that care must check type() or errorName().
  QDBusMessage Call(const char* method, const QVariantList& args = {}, const char* path = "/",
                    const char* iface = "org.bluez.Mock") {
    QDBusMessage m = QDBusMessage::createMethodCall("org.bluez", path, iface, method);
    m.setArguments(args);
    return conn_->call(m, QDBus::Block, 30000);
  }

 private:
  // The parent directory is made on first use and shared by all later names. mkdtemp replaces the
  // X characters in place, which is why it is given the string's own writable buffer.
  fs::path Scratch(const char* name) {
    if (scratch_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "qel-bluez-XXXXXX").string();
      if (::mkdtemp(tmpl.data())) scratch_ = tmpl;
    }
    fs::create_directories(scratch_ / name);
    return scratch_ / name;
  }

  fs::path scratch_;
  // -1 stands for "not started", the value TearDown passes over.
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  std::unique_ptr<QDBusConnection> conn_;
};
PrivateBluez* PrivateBluez::instance = nullptr;
// The variable exists only for the side effect of its initializer, which registers the environment
// during static initialization, before the tests run. googletest takes ownership and deletes the
// object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateBluez);

class Bluez : public TempRootTest {
 protected:
  // GTEST_SKIP returns from this function only. The test body is then not run, but a derived SetUp
  // carries on and has to check IsSkipped() itself.
  void SetUp() override {
    TempRootTest::SetUp();
    if (!PrivateBluez::instance || !PrivateBluez::instance->available)
      GTEST_SKIP() << (PrivateBluez::instance ? PrivateBluez::instance->why : "no environment");
  }
  static QDBusMessage Mock(const char* method, const QVariantList& args = {}) {
    return PrivateBluez::instance->Call(method, args);
  }
  static QStringList Applications() { return Mock("Applications").arguments().value(0).toStringList(); }
  // Maps each advertisement's key to its properties. The nested map arrives as a raw D-Bus
  // argument, so qdbus_cast is needed to unpack it.
  static QMap<QString, QVariantMap> Advertisements() {
    return qdbus_cast<QMap<QString, QVariantMap>>(Mock("Advertisements").arguments().value(0));
  }
  // Uses the standard Properties interface on the adapter's object, not the mock's own one. Set
  // takes a variant, hence the QDBusVariant around the bool; a bare bool would give the call the
  // wrong signature.
  static void SetPowered(bool on) {
    const QDBusMessage r = PrivateBluez::instance->Call(
        "Set", {QString("org.bluez.Adapter1"), QString("Powered"), QVariant::fromValue(QDBusVariant(on))},
        "/org/bluez/hci0", "org.freedesktop.DBus.Properties");
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
  }
  // A device connected to the adapter; its object path.
  static QString Device(const char* address) {
    const QDBusMessage r = Mock("AddDevice", {QString("hci0"), QString(address), QString("Tab")});
    Mock("ConnectDevice", {QString("hci0"), QString(address)});
    return r.arguments().value(0).toString();
  }
  // fromValue keeps the offset an unsigned 16-bit value on the bus; a plain int would be sent as a
  // 32-bit one.
  static QDBusMessage Read(const QString& device, const char* uuid, quint16 offset = 0) {
    return Mock("CentralRead", {QVariant::fromValue(QDBusObjectPath(device)), QString(uuid), QVariant::fromValue(offset)});
  }
  // The device goes as a plain string, unlike in Read, so that an empty one can stand for a write
  // without a device. An empty object path is not valid in D-Bus.
  static QDBusMessage Write(const QString& device, const char* uuid, const QByteArray& value,
                            const char* type = "request", quint16 offset = 0) {
    return Mock("CentralWrite", {device, QString(uuid), value, QString(type), QVariant::fromValue(offset)});
  }
};

// A plugin on the process's back-end, with its log lines kept.
class BluezPlugin : public Bluez {
 protected:
  void SetUp() override {
    Bluez::SetUp();
    if (IsSkipped()) return;
    // The state is shared with the plugin so that tests can look into it directly. It runs on the
    // steady clock, so delays pass in real time here. The log callback captures the fixture, which
    // must therefore outlive any job that still logs.
    state_ = std::make_shared<host::BleServiceState>(host::SteadyBleClock(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    plugin_ = std::make_unique<BlePlugin>(&messenger_, state_);
  }
  // plugin_ is null when the test was skipped. Otherwise advertising is stopped, and the wait
  // lasts until no job is pending and the daemon holds neither application nor advertisement. The
  // daemon is shared by all tests, and a leftover would break the next one's count of exactly one.
  void TearDown() override {
    if (plugin_) {
      Call("stop_advertise");
      EXPECT_TRUE(WaitFor([&] { return !state_->JobsPending() && Applications().isEmpty() && Advertisements().isEmpty(); }));
      plugin_.reset();
    }
    Bluez::TearDown();
  }
  // The reply is written into a local by reference, so this works only for methods that answer
  // before HandleMethodCall returns.
  engine::MethodReply Call(const std::string& method, EncodableMap args = {}) {
    engine::MethodReply out;
    plugin_->HandleMethodCall(engine::MethodCall{method, EncodableValue(std::move(args))},
                              std::make_unique<engine::MethodResult>([&](engine::MethodReply r) { out = std::move(r); }));
    return out;
  }
  EncodableMap Status() { return *Call("status").value.get_if<EncodableMap>(); }
  bool Advertising() { return *engine::GetBool(Status(), "advertising"); }
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    // One status reply is held for the whole loop, so that all entries come from the same moment.
    const EncodableMap s = Status();
    for (const auto& v : *engine::GetList(s, "clientReqs")) out.push_back(*v.get_if<std::string>());
    return out;
  }

  std::shared_ptr<host::BleServiceState> state_;
  engine::BinaryMessenger messenger_;
  std::unique_ptr<BlePlugin> plugin_;
  // Guards lines_, which the log callback appends to and the tests read.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Compares both the name taken in SetUp and a fresh query, so the choice must also have stayed the
// same since.
TEST_F(Bluez, ChosenWhenBluezHasAnAdapter) {
  EXPECT_EQ(PrivateBluez::instance->backend, "bluez");
  EXPECT_EQ(ble::BackendName(), "bluez");
}

TEST_F(BluezPlugin, ServesCentralsThroughBluez) {
  // The text is 722 bytes long: 20 before the padding, 700 of padding and 2 after it. That is more
  // than the 512 bytes an attribute value may hold, so a real central would need more than one
  // part.
  const std::string hostInfo = "{\"id\":\"host\",\"pad\":\"" + std::string(700, 'p') + "\"}";
  ASSERT_TRUE(Call("start_advertise", {{"hostInfo", hostInfo}}).ok());
  ASSERT_TRUE(WaitFor([&] { return Advertising(); })) << *engine::GetString(Status(), "phase");

  // What bluetoothd was given: the application with its three characteristics, the advertisement.
  ASSERT_EQ(Applications().size(), 1);
  const auto ads = Advertisements();
  ASSERT_EQ(ads.size(), 1);
  const QVariantMap ad = ads.first();
  EXPECT_EQ(ad.value("Type").toString(), "peripheral");
  EXPECT_EQ(ad.value("ServiceUUIDs").toStringList(), QStringList{BlePlugin::kServiceUuid});
  EXPECT_EQ(ad.value("Discoverable").toBool(), true);

  const QString tab = Device("AA:BB:CC:DD:EE:01");
  // A read answers the whole text; a long read's next part starts at its offset.
  QDBusMessage r = Read(tab, BlePlugin::kHostInfoUuid);
  ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
  EXPECT_EQ(r.arguments().value(0).toByteArray().toStdString(), hostInfo);
  // From offset 512 the remaining 210 of the 722 bytes are expected.
  r = Read(tab, BlePlugin::kHostInfoUuid, 512);
  EXPECT_EQ(r.arguments().value(0).toByteArray().toStdString(), hostInfo.substr(512));
  Call("set_state", {{"state", "{\"comparing\":true}"}});
  EXPECT_EQ(Read(tab, BlePlugin::kStateUuid).arguments().value(0).toByteArray(), "{\"comparing\":true}");
  r = Read(tab, BlePlugin::kClientRequestUuid);
  EXPECT_EQ(r.errorName(), "org.bluez.Error.NotPermitted");

  // A write is kept under the device's id.
  r = Write(tab, BlePlugin::kClientRequestUuid, "{\"id\":\"tab\"}");
  ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
  // No wait is needed: a write of type "request" is answered only after the plugin has taken the
  // value.
  EXPECT_EQ(Requests(), std::vector<std::string>{"{\"id\":\"tab\"}"});
  {
    // connections is shared with the plugin's callbacks, so it is read under the state's own
    // mutex.
    std::lock_guard lock(state_->mu);
    ASSERT_EQ(state_->connections.size(), 1u);
    // The part after the dash is the device's address in lower case, although the device was added
    // with an upper-case one.
    EXPECT_EQ(state_->connections.begin()->first, "BluetoothLE#BluetoothLE00:01:02:03:04:05-aa:bb:cc:dd:ee:01");
  }
  // A long write comes in parts: each continues the value at its offset.
  ASSERT_EQ(Write(tab, BlePlugin::kClientRequestUuid, "{\"id\":\"tab\",").type(), QDBusMessage::ReplyMessage);
  // The first part, {"id":"tab", is 12 bytes long, so offset 12 continues exactly where it ended.
  // The first part had offset 0 and so replaced the earlier request instead of extending it.
  ASSERT_EQ(Write(tab, BlePlugin::kClientRequestUuid, "\"x\":1}", "request", 12).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(Requests(), std::vector<std::string>{"{\"id\":\"tab\",\"x\":1}"});
  // The value held is 18 bytes long, so offset 99 would leave a gap and is refused.
  EXPECT_EQ(Write(tab, BlePlugin::kClientRequestUuid, "y", "request", 99).errorName(), "org.bluez.Error.InvalidOffset");
  // Past the book's cap: refused.
  EXPECT_EQ(Write(tab, BlePlugin::kClientRequestUuid, QByteArray(20000, 'z')).errorName(),
            "org.bluez.Error.InvalidValueLength");
  // Without response, and without a device.
  ASSERT_EQ(Write(tab, BlePlugin::kClientRequestUuid, "{\"cmd\":1}", "command").type(), QDBusMessage::ReplyMessage);
  // A command carries no response, so the call may return before the value is stored; hence the
  // wait. It replaces the same device's earlier request.
  ASSERT_TRUE(WaitFor([&] { return Requests() == std::vector<std::string>{"{\"cmd\":1}"}; }));
  ASSERT_EQ(Write("", BlePlugin::kClientRequestUuid, "anon").type(), QDBusMessage::ReplyMessage);
  // The write without a device is kept as an entry of its own and leaves the tab's request in
  // place.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"{\"cmd\":1}", "anon"}));

  // The device disconnects: its request goes.
  Mock("DisconnectDevice", {QString("hci0"), QString("AA:BB:CC:DD:EE:01")});
  // Only the entry of the disconnected device goes. The anonymous one belongs to no device and
  // stays.
  EXPECT_TRUE(WaitFor([&] { return Requests() == std::vector<std::string>{"anon"}; }));
  {
    std::lock_guard lock(mu_);
    // {"id":"tab"} is 12 bytes long, and so is the first part of the long write.
    EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(),
                            [](const std::string& l) { return l.find("] clientReq 12 byte") != std::string::npos; }));
  }
}

TEST_F(BluezPlugin, AReleasedAdvertisementIsRestarted) {
  ASSERT_TRUE(Call("start_advertise", {{"hostInfo", "H"}}).ok());
  ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
  Mock("ReleaseAdvertisements");
  // The gap lasts only about the 1 s restart delay, and the 5 ms polling is fine enough to catch
  // it. The phase below has to be read within the same gap.
  ASSERT_TRUE(WaitFor([&] { return !Advertising(); }));
  EXPECT_EQ(*engine::GetString(Status(), "phase"), "advertise status=3");
  // The restart (1 s on the steady clock) registers it again.
  EXPECT_TRUE(WaitFor([&] { return Advertising() && Advertisements().size() == 1; }));
}

// Collects what the provider's status callback reports, for the test thread to poll. The mutex is
// needed because the two may be different threads.
struct Outcome {
  std::mutex mu;
  std::vector<ble::GattServiceProviderAdvertisementStatusChangedEventArgs> events;
  // Before the first event this gives Created, a status none of the tests wait for.
  Status Last() {
    std::lock_guard lock(mu);
    return events.empty() ? Status::Created : events.back().Status;
  }
  // Locks separately from Last(), so the pair is not one snapshot. The tests call it only after
  // Last() has reached the Aborted they waited for.
  ble::BluetoothError LastError() {
    std::lock_guard lock(mu);
    return events.empty() ? ble::BluetoothError::Success : events.back().Error;
  }
};

// Builds a provider with one readable characteristic and hooks up its status events before any
// start, so no status is missed. On failure it records the error and returns an empty provider,
// which the caller should test for.
ble::GattServiceProvider MakeProvider(const std::shared_ptr<Outcome>& out) {
  const auto r = ble::GattServiceProvider::CreateAsync(BlePlugin::kServiceUuid).get();
  EXPECT_EQ(r.Error, ble::BluetoothError::Success);
  ble::GattServiceProvider p = r.ServiceProvider;
  if (!p) return p;
  ble::GattLocalCharacteristicParameters params;
  params.CharacteristicProperties = ble::GattCharacteristicProperties::Read;
  EXPECT_EQ(p.Service().CreateCharacteristicAsync(BlePlugin::kHostInfoUuid, params).get().Error,
            ble::BluetoothError::Success);
  // The handler holds its own reference to the Outcome, so an event that comes after the test's
  // variable is gone still has somewhere to go.
  p.AdvertisementStatusChanged([out](const ble::GattServiceProvider&,
                                     const ble::GattServiceProviderAdvertisementStatusChangedEventArgs& a) {
    std::lock_guard lock(out->mu);
    out->events.push_back(a);
  });
  return p;
}

TEST_F(Bluez, AdvertisingOutcomes) {
  struct Case {
    const char* method;
    const char* error;
    ble::BluetoothError expected;
  };
  // Each row names the registration call to fail, the D-Bus error it gets and the BluetoothError
  // the back-end must translate it to.
  const Case cases[] = {
      {"RegisterAdvertisement", "org.bluez.Error.NotPermitted", ble::BluetoothError::ResourceInUse},
      {"RegisterAdvertisement", "org.bluez.Error.NotReady", ble::BluetoothError::RadioNotAvailable},
      {"RegisterApplication", "org.bluez.Error.Failed", ble::BluetoothError::OtherError},
      {"RegisterApplication", "org.freedesktop.DBus.Error.AccessDenied", ble::BluetoothError::DisabledByPolicy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.error);
    auto out = std::make_shared<Outcome>();
    ble::GattServiceProvider p = MakeProvider(out);
    ASSERT_TRUE(p);
    // The scripted failure hits one call only, which is why the second start below can succeed on
    // the same provider.
    Mock("FailNext", {QString(c.method), QString(c.error), QString("scripted")});
    p.StartAdvertising({true, true});
    ASSERT_TRUE(WaitFor([&] { return out->Last() == Status::Aborted; }));
    EXPECT_EQ(out->LastError(), c.expected);
    // The next start works.
    p.StartAdvertising({true, true});
    ASSERT_TRUE(WaitFor([&] { return out->Last() == Status::Started; }));
    p.StopAdvertising();
    EXPECT_TRUE(WaitFor([&] { return out->Last() == Status::Stopped; }));
    // Stopped may be reported before the daemon has dropped everything, so the next case waits for
    // an empty daemon.
    ASSERT_TRUE(WaitFor([&] { return Applications().isEmpty() && Advertisements().isEmpty(); }));
  }

  // The adapter powered off aborts the advertisement; the radio turns it on again.
  auto out = std::make_shared<Outcome>();
  ble::GattServiceProvider p = MakeProvider(out);
  p.StartAdvertising({true, false});
  ASSERT_TRUE(WaitFor([&] { return out->Last() == Status::Started; }));
  // The second start parameter was false here, and it must show up as the advertisement's
  // Discoverable property.
  EXPECT_EQ(Advertisements().first().value("Discoverable").toBool(), false);
  SetPowered(false);
  ASSERT_TRUE(WaitFor([&] { return out->Last() == Status::Aborted; }));
  EXPECT_EQ(out->LastError(), ble::BluetoothError::RadioNotAvailable);
  const auto radios = ble::Radio::GetRadiosAsync().get();
  ASSERT_EQ(radios.size(), 1u);
  ble::Radio radio = radios[0];
  EXPECT_EQ(radio.Kind(), ble::RadioKind::Bluetooth);
  EXPECT_EQ(radio.State(), ble::RadioState::Off);
  EXPECT_EQ(radio.SetStateAsync(ble::RadioState::On).get(), ble::RadioAccessStatus::Allowed);
  EXPECT_EQ(radio.State(), ble::RadioState::On);
  p.StartAdvertising({true, true});
  // The last event was Aborted until now, so seeing Started proves that the new start took effect.
  ASSERT_TRUE(WaitFor([&] { return out->Last() == Status::Started; }));
  p.StopAdvertising();
  // Gives up the test's handle on the provider before checking that nothing stays registered.
  p = {};
  EXPECT_TRUE(WaitFor([&] { return Applications().isEmpty() && Advertisements().isEmpty(); }));
}

TEST_F(Bluez, RadioAccess) {
  EXPECT_EQ(ble::Radio::RequestAccessAsync().get(), ble::RadioAccessStatus::Allowed);
  // The denial is a setting of the shared daemon and stays in force until it is reversed at the
  // end of the test.
  Mock("DenyPower", {true});
  EXPECT_EQ(ble::Radio::RequestAccessAsync().get(), ble::RadioAccessStatus::DeniedBySystem);
  ble::Radio radio = ble::Radio::GetRadiosAsync().get().at(0);
  EXPECT_EQ(radio.SetStateAsync(ble::RadioState::Off).get(), ble::RadioAccessStatus::DeniedBySystem);
  // The refused switch must leave the radio as it was.
  EXPECT_EQ(radio.State(), ble::RadioState::On);
  Mock("DenyPower", {false});
}

// Takes the shared adapter away and must put an equivalent one back, since tests that run later
// rely on hci0.
TEST_F(Bluez, WithoutAnAdapter) {
  const QDBusMessage removed = Mock("RemoveAdapter", {QString("hci0")});
  ASSERT_EQ(removed.type(), QDBusMessage::ReplyMessage) << removed.errorName().toStdString() << " "
                                                         << removed.errorMessage().toStdString();
  EXPECT_EQ(ble::GattServiceProvider::CreateAsync(BlePlugin::kServiceUuid).get().Error,
            ble::BluetoothError::RadioNotAvailable);
  EXPECT_TRUE(ble::Radio::GetRadiosAsync().get().empty());
  // An adapter without the GATT and advertising managers.
  Mock("AddAdapter", {QString("hci0"), QString("qel-pc")});
  // An adapter that is present but lacks the managers gives NotSupported, which sets it apart from
  // the RadioNotAvailable of no adapter at all.
  EXPECT_EQ(ble::GattServiceProvider::CreateAsync(BlePlugin::kServiceUuid).get().Error,
            ble::BluetoothError::NotSupported);
  Mock("RemoveAdapter", {QString("hci0")});
  ASSERT_EQ(Mock("AddLeAdapter", {QString("hci0"), QString("qel-pc")}).type(), QDBusMessage::ReplyMessage);
  // Creating a provider again shows that the back-end noticed the returned adapter without a
  // restart of the process.
  EXPECT_EQ(ble::GattServiceProvider::CreateAsync(BlePlugin::kServiceUuid).get().Error, ble::BluetoothError::Success);
}

}  // namespace
}  // namespace ble_bluez_test
