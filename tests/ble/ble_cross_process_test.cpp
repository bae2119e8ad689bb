// The air between processes: a central in a child process while the host runs here, and
// either side killed. The child is this program again, running only BleChild.Run.
#include "tests/ble/ble_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/support/child_process.h"

namespace ble_test {
namespace {

using host::BlePlugin;
namespace fs = std::filesystem;

// A file that does not exist yet gives an empty string, so callers can poll for a child's output
// before the child has made it. Reading the stream to its end also suits /proc files, whose
// reported size is 0.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path SelfExe() { return fs::read_symlink("/proc/self/exe"); }

// children_ holds the processes still to be reaped. A test that has reaped its child must clear
// the list, since the system may give that pid to another process, which TearDown would then kill.
class CrossProcess : public BleTest {
 protected:
  // Starts this program as a child playing role; its output goes to dir_/role.
  pid_t StartChild(const std::string& role) {
    const fs::path dir = dir_ / role;
    fs::create_directories(dir);
    ::setenv("QEL_BLE_CHILD", role.c_str(), 1);
    // The child inherits the role through the environment, together with the back-end choice made
    // in SetUp. The variable is set only around the start: left in place, BleChild.Run in the
    // parent would play the role too, and as "host" it would never return.
    const pid_t pid = testing_support::StartCaptured(SelfExe(), {"--gtest_filter=BleChild.Run"}, dir);
    ::unsetenv("QEL_BLE_CHILD");
    children_.push_back(pid);
    return pid;
  }
  std::string Output(const std::string& role) { return ReadFile(dir_ / role / "out"); }
  // The whole output is searched on each poll, so text printed before the call counts as well.
  bool Said(const std::string& role, const std::string& text) {
    return WaitFor([&] { return Output(role).find(text) != std::string::npos; });
  }
  void TearDown() override {
    // Some roles pause for ever, so the kill comes before the wait. A child that a test already
    // killed stays a zombie until it is reaped here, so its pid still names the same process.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      testing_support::WaitExit(pid, 10000);
    }
    // The base class comes last, so no child is still on the air while it is being settled.
    BleTest::TearDown();
  }
  std::vector<pid_t> children_;
};

TEST_F(CrossProcess, ACentralInAnotherProcessReadsAndWrites) {
  StartAndWait("{\"id\":\"host-1\",\"port\":50000}");
  // The state is set after the start because creating the service empties it.
  Call("set_state", {{"state", "{\"comparing\":true}"}});
  const pid_t pid = StartChild("central");
  // BleChild.Run has no branch for "central": that role falls through to the plain sequence of
  // read, read and write at its end.
  const auto run = testing_support::FinishCaptured(pid, dir_ / "central", 60000);
  children_.clear();
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("host={\"id\":\"host-1\",\"port\":50000}\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("state={\"comparing\":true}\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("write=ok\n"), std::string::npos) << run.out;
  // The child wrote and left: its request went with its session.
  EXPECT_TRUE(WaitFor([&] { return Requests().empty(); }));
  EXPECT_EQ(*engine::GetString(Status(), "clientReq"), "{\"id\":\"child\"}");
}

TEST_F(CrossProcess, AKilledCentralLeavesTheRequests) {
  StartAndWait();
  StartChild("stay");
  // The child prints this only after its write was answered, so the kill below cannot come too
  // early. A killed process never calls Disconnect: the host has to notice the loss by itself.
  ASSERT_TRUE(Said("stay", "written"));
  ASSERT_TRUE(WaitFor([&] { return Requests() == std::vector<std::string>{"{\"id\":\"child\"}"}; }));
  ::kill(children_.back(), SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return Requests().empty(); }));
  // The host goes on serving others.
  auto c = Connect("dev-a");
  EXPECT_TRUE(c->Write(BlePlugin::kClientRequestUuid, "{}", true, 10000).ok);
}

// Here the roles are swapped: the child hosts and this process is the central. The fixture's own
// plugin stays idle until the end, so the child's service is the one that the scan finds.
TEST_F(CrossProcess, AKilledHostFailsThePendingRead) {
  const pid_t pid = StartChild("host");
  ASSERT_TRUE(Said("host", "ready"));
  std::vector<air::Advertisement> found;
  ASSERT_TRUE(WaitFor([&] {
    found = air::Scan(BlePlugin::kServiceUuid);
    return !found.empty();
  }));
  ASSERT_EQ(found.front().pid, pid);
  air::Central c("dev-a");
  ASSERT_TRUE(c.Connect(found.front(), 5000));
  EXPECT_EQ(c.Read(BlePlugin::kStateUuid, 10000).value, "child state");
  // A host that hangs: the central's own limit ends the read.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // kill returns before the process has really stopped, so the state letter in /proc is polled;
  // otherwise the read below might still be answered.
  ASSERT_TRUE(WaitFor([&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The line has the form "4711 (name) T ...", and the name may itself hold spaces and brackets.
    // The last bracket therefore marks its end, and the state letter stands two characters further
    // on.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "T") == 0;
  }));
  EXPECT_EQ(c.Read(BlePlugin::kStateUuid, 200).error, "timeout");
  // A host that dies: the pending read fails at once.
  auto pending = std::async(std::launch::async, [&] { return c.Read(BlePlugin::kStateUuid, 120000); });
  ::kill(pid, SIGKILL);
  // The host is still stopped, so it cannot answer before the kill. With a limit of 120000 on the
  // read, "disconnected" instead of "timeout" shows that the host's death ended it.
  EXPECT_EQ(pending.get().error, "disconnected");
  EXPECT_FALSE(c.Connected());
  // The dead host could not withdraw its advertisement. It must be gone before the next start,
  // because FindService takes the first one it sees.
  EXPECT_TRUE(WaitFor([&] { return air::Scan(BlePlugin::kServiceUuid).empty(); }));
  // Another host takes its place.
  StartAndWait();
  air::Central d("dev-b");
  ASSERT_TRUE(d.Connect(FindService(), 5000));
  EXPECT_TRUE(d.Read(BlePlugin::kHostInfoUuid, 10000).ok);
}

TEST_F(CrossProcess, TheProgramEndsWhileWorkersRun) {
  // The child returns from its main while a radio bounce, a delayed restart and a creation are
  // under way on the product's record and clock.
  const pid_t pid = StartChild("exit");
  const auto run = testing_support::FinishCaptured(pid, dir_ / "exit", 60000);
  children_.clear();
  // The exit code matters more than the text: a crash while the process shuts down would come
  // after "leaving" had been printed.
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("leaving"), std::string::npos) << run.out;
}

}  // namespace

// The children's side.
TEST(BleChild, Run) {
  const char* role = std::getenv("QEL_BLE_CHILD");
  if (!role) GTEST_SKIP() << "runs as a child of the cross-process tests";
  const std::string r = role;
  // Output to a file is buffered, and these children may be killed at any moment. Without the
  // flush the parent would wait for a line that never reaches the file.
  auto say = [](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  if (r == "host") {
    auto state = std::make_shared<host::BleServiceState>(host::SteadyBleClock(), [](std::string_view) {});
    engine::BinaryMessenger messenger;
    host::BlePlugin plugin(&messenger, state);
    engine::MethodReply reply;
    auto call = [&](const char* method, EncodableMap args) {
      plugin.HandleMethodCall(engine::MethodCall{method, EncodableValue(std::move(args))},
                              std::make_unique<engine::MethodResult>([&](engine::MethodReply rr) { reply = rr; }));
    };
    call("start_advertise", {{"hostInfo", "child host"}});
    ASSERT_TRUE(WaitFor([&] {
      call("status", {});
      return *engine::GetBool(*reply.value.get_if<EncodableMap>(), "advertising");
    }));
    // The creation empties the state: it is set once the service runs.
    call("set_state", {{"state", "child state"}});
    say("ready");
    // Only a signal ends this role, so no destructor runs and nothing is stopped in an orderly
    // way, which is what the parent's test needs.
    for (;;) ::pause();
  }
  if (r == "exit") {
    auto state = host::BleServiceState::Process();
    {
      // The plugin and messenger are destroyed at the end of this block while workers still run.
      // The shared state outlives them.
      engine::BinaryMessenger messenger;
      host::BlePlugin plugin(&messenger);
      auto call = [&](const char* method, EncodableMap args) {
        plugin.HandleMethodCall(engine::MethodCall{method, EncodableValue(std::move(args))},
                                std::make_unique<engine::MethodResult>([](engine::MethodReply) {}));
      };
      call("start_advertise", {{"hostInfo", "H"}});
      auto advertising = [&] {
        std::lock_guard lock(state->mu);
        return state->advertising;
      };
      ASSERT_TRUE(WaitFor(advertising));
      // Aborted, restarted after a second, aborted again: the radio bounces.
      air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
      // The fall to false is awaited first. Without it the next wait could pass on the old true
      // value, before the restart had happened.
      ASSERT_TRUE(WaitFor([&] { return !advertising(); }));
      ASSERT_TRUE(WaitFor(advertising));
      air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
      ASSERT_TRUE(WaitFor([&] { return state->radioBounces.load() == 1; }));
      call("start_advertise", {{"hostInfo", "H2"}});
    }
    say("leaving");
    return;
  }
  std::vector<air::Advertisement> found;
  ASSERT_TRUE(WaitFor([&] {
    found = air::Scan(BlePlugin::kServiceUuid);
    return !found.empty();
  }));
  air::Central c("BluetoothLE#child");
  ASSERT_TRUE(c.Connect(found.front(), 5000));
  if (r == "stay") {
    ASSERT_TRUE(c.Write(BlePlugin::kClientRequestUuid, "{\"id\":\"child\"}", true, 10000).ok);
    say("written");
    for (;;) ::pause();
  }
  const auto host = c.Read(BlePlugin::kHostInfoUuid, 10000);
  ASSERT_TRUE(host.ok) << host.error;
  say("host=" + host.value);
  const auto st = c.Read(BlePlugin::kStateUuid, 10000);
  ASSERT_TRUE(st.ok) << st.error;
  say("state=" + st.value);
  // A failed write is printed and not asserted, so the parent's comparison shows the error text.
  const auto w = c.Write(BlePlugin::kClientRequestUuid, "{\"id\":\"child\"}", true, 10000);
  say(std::string("write=") + (w.ok ? "ok" : w.error));
}

}  // namespace ble_test
