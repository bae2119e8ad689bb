// The emulator program over the air, in a process of its own, against a host scripted by the test
// on the same system root: the pairing service on the simulated Bluetooth LE air and the PC's
// side of Wi-Fi Direct through the runtime calls. It asks to pair, shows its code, brings up the
// link the state names and dials the PC's link address from its own; its options are checked.
#include "platform/net/net_scope.h"
#include "platform/radio/bluetooth_air.h"
#include "platform/radio/wifi_direct.h"
#include "platform/radio/wifi_direct_air.h"
#include "tests/emulator/emu_crypto.h"
#include "tests/emulator_radio/gatt_server.h"
#include "tests/emulator_radio/scripted_peers.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
namespace wfd = platform::wfd;
using radio_test::Json;
using testing_support::WaitFor;

// Upper bound in milliseconds for a single wait on the emulator process, its requests or its
// connection.
constexpr int kLimitMs = 30000;
const std::string kNonce = "a1b2c3d4e5f60718";

// A file that cannot be opened reads as empty, so polling may begin before the emulator has
// written anything.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The PC's name as the host states give it in hostWdName; empty if the system call fails.
std::string HostName() {
  char host[256] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

// A listener for the control connection on every loopback address, and the one connection the
// tablet opens: its first line and the link address it came from.
class ControlPort {
 public:
  // Port 0 lets the system pick a free port, and getsockname reads back which one. If either step
  // fails, port_ stays 0.
  ControlPort() : fd_(platform::OpenLoopbackListener(0)) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~ControlPort() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Accepts the tablet and reads its greeting line; false when none came.
  bool accept(std::string* line, std::string* from) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error, so anything but 1 means no tablet came.
    if (::poll(&p, 1, kLimitMs) != 1) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    conn_ = ::accept(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (conn_ < 0) return false;
    char text[INET_ADDRSTRLEN] = {};
    *from = platform::LinkAddressOf(::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text));
    line->clear();
    char c = 0;
    // Reading byte by byte leaves whatever follows the newline in the socket. A greeting that
    // reaches 4096 bytes without a newline is refused.
    while (line->size() < 4096) {
      pollfd q{conn_, POLLIN, 0};
      // The time limit applies to each byte afresh. A peer that closes early makes recv return 0,
      // which also counts as failure.
      if (::poll(&q, 1, kLimitMs) != 1 || ::recv(conn_, &c, 1, 0) != 1) return false;
      if (c == '\n') return true;
      line->push_back(c);
    }
    return false;
  }
  void hangUp() {
    if (conn_ >= 0) ::close(conn_);
    // Marks the connection as closed, so the destructor does not close a descriptor number that
    // may since belong to something else.
    conn_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int conn_ = -1;
};

class EmulatorProgramAir : public TempRootTest {
 protected:
  void SetUp() override {
    // The base comes first because the run directory is made under its dir_.
    TempRootTest::SetUp();
    const char* bin = std::getenv("QEL_BIN_DIR");
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // no server and no child.
    ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
    program = fs::path(bin) / "qel-device-emulator";
    run = dir_ / "run";
    fs::create_directories(run);
    // Both airs are emptied before the server is created, so the reset cannot wipe what the server
    // sets up.
    wfd::air::Reset();
    platform::ble::air::Reset();
    server = std::make_unique<radio_test::GattServer>();
    ASSERT_TRUE(server->ok());
    server->setHostInfo(radio_test::hostRecord(hostKey, "QEL-PC", 5000, {}));
  }
  void TearDown() override {
    // The pid > 0 guard matters: kill with -1 would signal every process this user may signal.
    // Tests that have already waited for the child set pid back to -1, so a reused process number
    // is not hit.
    if (pid > 0 && testing_support::Running(pid)) ::kill(pid, SIGKILL);
    if (pid > 0) testing_support::WaitExit(pid, 10000);
    // The server outlives the child, which may be using it until it exits.
    server.reset();
    TempRootTest::TearDown();
  }

  void start(const std::vector<std::string>& args) {
    // The child's output lands in the run directory as "out" and "err", which events() and
    // diagnostics() read back while it runs or after it has ended.
    pid = testing_support::StartCaptured(program, args, run);
    ASSERT_GT(pid, 0);
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    std::istringstream lines(ReadAll(run / "out"));
    // The file may be read while the child is halfway through a line. With exceptions off, such a
    // piece parses to a discarded value, which ble() skips because it is not an object.
    for (std::string l; std::getline(lines, l);) out.push_back(Json::parse(l, nullptr, false));
    return out;
  }
  // The first "ble" event of that state, once it is printed.
  std::optional<Json> ble(const std::string& state) {
    std::optional<Json> found;
    WaitFor(
        [&] {
          // The whole output is scanned again on each poll, so an event printed earlier is found
          // too, even after the child has exited.
          for (const Json& e : events())
            if (e.is_object() && e.value("event", "") == "ble" && e.value("state", "") == state) return (found = e).has_value();
          return false;
        },
        kLimitMs);
    return found;
  }
  // The tablet's last request once cond holds for it.
  Json request(const std::function<bool(const Json&)>& cond) {
    Json last;
    WaitFor(
        [&] {
          const auto writes = server->writes();
          if (writes.empty()) return false;
          // Only the newest write is looked at, so a request that is quickly followed by another
          // can be missed. On a timeout the last one parsed is returned, which is why callers
          // check it.
          last = Json::parse(writes.back(), nullptr, false);
          return last.is_object() && cond(last);
        },
        kLimitMs);
    return last;
  }
  // The host opens the attempt: its comparing state, until the tablet shows the code.
  void begin(const std::string& id) {
    server->setState(Json{{"comparing", true}, {"nonce", kNonce}, {"target", id}, {"expiresAt", 1900000000000LL}}.dump());
    ASSERT_TRUE(ble("code")) << diagnostics();
  }
  std::string diagnostics() const { return ReadAll(run / "out") + ReadAll(run / "err"); }

  // Both variables are set when the fixture is constructed, before SetUp builds the server and
  // before the child inherits the environment.
  testing_support::EnvGuard env{"QEL_NET_SCOPE", "loopback"};
  testing_support::EnvGuard backend{"QEL_BLE_BACKEND", "sim"};
  fs::path program, run;
  emu::SigningKey hostKey = emu::SigningKey::generate();
  std::unique_ptr<radio_test::GattServer> server;
  // -1 means there is no child to kill or wait for.
  pid_t pid = -1;
};

TEST_F(EmulatorProgramAir, AndroidGoTheTabletsGroupAndTheDialFromItsAddress) {
  start({"--ble", "--code", "482913", "--name", "Air Tab", "--wd-name", "Air-Tab"});
  const Json first = request([](const Json& r) { return r.contains("id"); });
  ASSERT_TRUE(first.is_object()) << diagnostics();
  const std::string id = first["id"];
  EXPECT_EQ(first["name"], "Air Tab");
  EXPECT_EQ(first["wdName"], "Air-Tab");
  EXPECT_EQ(first["pair"], true);
  // Without --wd-role pc-go the tablet offers no "wgo" capability.
  EXPECT_FALSE(first.contains("caps"));
  EXPECT_EQ(server->requests().size(), 1u);

  // Written out instead of calling begin(), because the code event itself is examined next.
  server->setState(Json{{"comparing", true}, {"nonce", kNonce}, {"target", id}, {"expiresAt", 1900000000000LL}}.dump());
  const auto code = ble("code");
  ASSERT_TRUE(code) << diagnostics();
  EXPECT_EQ((*code)["code"], "482913");

  server->setState(Json{{"approved", true}, {"phase", "approved"}, {"target", id}, {"nonce", kNonce}}.dump());
  ASSERT_TRUE(ble("group")) << diagnostics();
  // The tablet's id on the air is "emu-" plus the first 16 characters of its pairing id: an id
  // starting 0123456789abcdef gives emu-0123456789abcdef.
  const std::string tabletAirId = "emu-" + id.substr(0, 16);
  wfd::WiFiDirectDevice device;
  // Each pass starts a new connection attempt and waits for it to settle, so an early failure is
  // simply retried. Results are taken only from a completed operation, and device is declared
  // outside so that the link stays up afterwards.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto op = wfd::WiFiDirectDevice::FromIdAsync(tabletAirId);
        WaitFor([&] { return op.Status() != wfd::AsyncStatus::Started; }, kLimitMs);
        return op.Status() == wfd::AsyncStatus::Completed && (device = op.GetResults());
      },
      kLimitMs));
  const std::string pcIp = device.GetConnectionEndpointPairs().at(0).LocalHostName->DisplayName;

  // The listener is open before the state names its port, so the tablet's dial cannot arrive too
  // early.
  ControlPort control;
  ASSERT_GT(control.port(), 0);
  server->setState(Json{{"approved", true}, {"wdHostIp", pcIp}, {"port", control.port()}, {"target", id}, {"nonce", kNonce}}.dump());
  std::string hello, from;
  ASSERT_TRUE(control.accept(&hello, &from)) << diagnostics();
  EXPECT_EQ(hello, "HELLO:" + id + ":Air Tab");
  // The dial must come from the tablet's own address in the group, not from a plain loopback one.
  EXPECT_EQ(from, "192.168.49.1");
  // Closing the connection right after the greeting is what ends the emulator's run.
  control.hangUp();
  const auto rc = testing_support::WaitExit(pid, kLimitMs);
  EXPECT_EQ(rc, 1) << diagnostics();  // never authenticated
  // The child has been waited for, so TearDown must leave this process number alone.
  pid = -1;
  const auto ready = ble("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["wdHostIp"], pcIp);
}

TEST_F(EmulatorProgramAir, PcGoJoinsThePcGroupAndDialsFromItsClientAddress) {
  wfd::WiFiDirectAdvertisementPublisher publisher;
  wfd::WiFiDirectConnectionListener listener;
  std::mutex mu;
  // Holding the operations keeps the accepted links up until the test is over.
  std::vector<wfd::AsyncOp<wfd::WiFiDirectDevice>> accepts;
  listener.ConnectionRequested([&](const wfd::ConnectionRequestedEventArgs& args) {
    wfd::ConnectionParameters go;
    go.GroupOwnerIntent = 14;
    auto op = wfd::WiFiDirectDevice::FromIdAsync(args.GetConnectionRequest().DeviceInformation().Id(), go);
    std::lock_guard<std::mutex> lock(mu);
    accepts.push_back(op);
  });
  // Started after the handler is in place, so no join request goes unanswered.
  publisher.Start();

  start({"--ble", "--code", "482913", "--wd-role", "pc-go", "--wd-name", "Air-Tab"});
  const Json first = request([](const Json& r) { return r.contains("id"); });
  ASSERT_TRUE(first.is_object()) << diagnostics();
  // With pc-go the tablet announces that it can join a group owned by the PC.
  EXPECT_EQ(first["caps"], Json::array({"wgo"}));
  const std::string id = first["id"];
  begin(id);
  server->setState(Json{{"approved", true}, {"phase", "approved"}, {"target", id}, {"nonce", kNonce}, {"role", "wgo"},
                        {"hostWdName", HostName()}, {"hasGroup", false}}
                       .dump());
  // A reported failure also ends the wait, so its reason is printed at once instead of after the
  // full limit.
  const Json joined = request([](const Json& r) { return r.value("joined", false) || r.contains("joinFail"); });
  ASSERT_EQ(joined.value("joined", false), true) << joined << diagnostics();
  const std::string clientIp = joined["clientIp"];
  EXPECT_EQ(clientIp.rfind("192.168.137.", 0), 0u) << clientIp;
  EXPECT_EQ(joined["nonce"], kNonce);

  ControlPort control;
  server->setState(Json{{"approved", true}, {"role", "wgo"}, {"wdHostIp", "192.168.137.1"}, {"port", control.port()},
                        {"target", id}, {"nonce", kNonce}}
                       .dump());
  std::string hello, from;
  ASSERT_TRUE(control.accept(&hello, &from)) << diagnostics();
  // No --name was given here, so only the part of the greeting up to the name is compared.
  EXPECT_EQ(hello.rfind("HELLO:" + id + ":", 0), 0u) << hello;
  // The dial has to use the same client address that the tablet reported when it joined. The
  // emulator is still running at this point, and TearDown stops it.
  EXPECT_EQ(from, clientIp);
}

TEST_F(EmulatorProgramAir, AScriptedJoinFailureAndTheHostsFailureEndTheRun) {
  // No PC group exists in this test, yet the expected reason is "scripted failure", which shows
  // that the option decides the result and not a real join attempt.
  start({"--ble", "--code", "482913", "--wd-role", "pc-go", "--join-fail"});
  const Json first = request([](const Json& r) { return r.contains("id"); });
  ASSERT_TRUE(first.is_object()) << diagnostics();
  const std::string id = first["id"];
  begin(id);
  server->setState(Json{{"approved", true}, {"phase", "approved"}, {"target", id}, {"nonce", kNonce}, {"role", "wgo"},
                        {"hostWdName", HostName()}, {"hasGroup", false}}
                       .dump());
  const Json failedJoin = request([](const Json& r) { return r.contains("joinFail"); });
  EXPECT_EQ(failedJoin["joinFail"], "scripted failure");
  // The text is not plain ASCII, so the comparison below also proves that it passes through the
  // state and the printed event unchanged.
  const std::string reason = "Máy tính bảng không vào được nhóm Wi-Fi Direct của máy tính (scripted failure).";
  server->setState(Json{{"failed", true}, {"target", id}, {"nonce", kNonce}, {"reason", reason}}.dump());
  EXPECT_EQ(testing_support::WaitExit(pid, kLimitMs), 1) << diagnostics();
  pid = -1;
  const auto failed = ble("failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["reason"], reason);
  // This looks at the raw output, so it relies on the JSON being printed without a space after the
  // colon.
  EXPECT_NE(ReadAll(run / "out").find("\"reason\":\"refused\""), std::string::npos) << diagnostics();
}

TEST_F(EmulatorProgramAir, TheReverseRequestNamesAPortTheTabletListensOn) {
  start({"--ble", "--known", "--rev", "127.0.0.1", "--name", "Rev Tab"});
  const Json r = request([](const Json& j) { return j.contains("rev"); });
  ASSERT_TRUE(r.is_object()) << diagnostics();
  EXPECT_EQ(r["name"], "Rev Tab");
  // contains() is asked first because reading a missing key of a const Json object is not allowed.
  EXPECT_FALSE(r.contains("pair") && r["pair"] == true);
  // The fatal type check protects the conversion to int further down.
  ASSERT_TRUE(r["rev"]["port"].is_number_integer());
  EXPECT_EQ(r["rev"]["ips"], Json::array({"127.0.0.1"}));
  ASSERT_TRUE(ble("requested")) << diagnostics();
  // The host's dial reaches the tablet there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The socket call expects the port in network byte order.
  to.sin_port = htons(static_cast<uint16_t>(r["rev"]["port"].get<int>()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect is proof enough that the port is listening; nothing needs to be sent.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  ::close(fd);
}

TEST_F(EmulatorProgramAir, OptionsOverTheAirAreCheckedBeforeAnythingRuns) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--ble", "--port", "5000", "--code", "123456"}, "--ble finds the host itself"},
      {{"--ble", "--host", "127.0.0.1", "--code", "123456"}, "--ble finds the host itself"},
      {{"--ble", "--discover", "--code", "123456"}, "--ble finds the host itself"},
      {{"--ble"}, "--ble needs --code"},
      {{"--ble", "--code", "123456", "--wd-role", "group-owner"}, "--wd-role must be android-go or pc-go"},
      {{"--ble", "--code", "123456", "--wd-name", ""}, "--wd-name must be a line of 1 to 32 bytes"},
      {{"--ble", "--code", "123456", "--wd-name", std::string(33, 'n')}, "--wd-name must be a line of 1 to 32 bytes"},
      {{"--ble", "--code", "123456", "--wd-name", "a\tb"}, "--wd-name must be a line of 1 to 32 bytes"},
      {{"--ble", "--code", "123456", "--join-fail"}, "--join-fail needs --wd-role pc-go"},
      {{"--ble", "--code", "123456", "--rev", "127.0.0.1"}, "--rev needs --known"},
      {{"--ble", "--known", "--rev", "127.0.0.1", "--wd-role", "pc-go"}, "--rev excludes"},
      {{"--ble", "--known", "--rev"}, "--rev needs a value"},
      {{"--ble", "--known", "--rev", "10.0.0.5"}, "--rev must be a loopback IPv4 address"},
      {{"--ble", "--known", "--rev", "::1"}, "--rev must be a loopback IPv4 address"},
      {{"--ble", "--known", "--rev", "rev.example"}, "--rev must be a loopback IPv4 address"},
      {{"--port", "5000", "--wd-role", "pc-go"}, "need --ble"},
      {{"--port", "5000", "--rev", "127.0.0.1"}, "need --ble"},
      {{"--wd-name", "x"}, "need --ble"},
  };
  for (const auto& [args, message] : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    // RunCaptured does not touch pid, so TearDown finds no child to stop.
    const auto r = testing_support::RunCaptured(program, args, run, kLimitMs);
    // A refused command line exits with 2, apart from the 1 of a run that started and failed.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Checked after all the rows: not one refused command line got as far as writing to the host.
  EXPECT_TRUE(server->writes().empty());
}

}  // namespace
