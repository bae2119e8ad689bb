// qeldevnode run as a program against a private system root.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/state_file.h"
#include "platform/setup/device_nodes.h"
#include "tests/setup/inf_fixture.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform::setup;

struct ToolRun {
  // Stays -1 when the pipe cannot be made, and is also the result when the tool is ended by a
  // signal.
  int exit = -1;
  std::string out;
};

// Runs qeldevnode with args in cwd and collects its standard output.
ToolRun RunTool(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  const char* bin = std::getenv("QEL_BIN_DIR");
  std::string exe = (std::filesystem::path(bin ? bin : ".") / "qeldevnode").string();
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  // The child's standard output becomes the pipe. It leaves through _exit, so the copied test
  // process runs no exit handlers and flushes no buffers a second time.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // 127 also reports a failed execv, which keeps a tool that never started apart from its own
    // results 0, 1 and 2.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{exe.data()};
    // execv wants writable char pointers, hence the copy. It must not grow or go away once argv
    // points into it.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has just closed its write end; otherwise the read loop would never see the end of
  // the output. Reading comes before waitpid so that a tool with more output than the pipe holds
  // cannot block for good.
  ToolRun r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A process's exit status keeps the low eight bits of 3010 here.
constexpr int kRebootExit = ERROR_SUCCESS_REBOOT_REQUIRED & 0xFF;

// Compared as the whole output, so a wrong command line may print nothing else on standard output.
const std::string kUsage =
    "qeldevnode install <file.inf> <hardware-id> | remove <hardware-id> | count <hardware-id>"
    " | wait <{interface-guid}|\\\\.\\name> <milliseconds>\n";

class QelDevNodeTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    drv_ = dir_ / "drv";
    inf_ = drv_ / "QelVDD.inf";
    WriteText(inf_, kDisplayInf);
    WriteText(drv_ / "libQelVDD.so", "");
  }
  // Runs in dir_, so a relative path such as drv/QelVDD.inf resolves to the fixture's INF.
  ToolRun Tool(const std::vector<std::string>& args) { return RunTool(args, dir_); }
  // Unlike the nodes the install command makes, these have no driver yet.
  std::string MakeNode(const std::vector<std::string>& ids) {
    DeviceNode n;
    int err = 0;
    EXPECT_TRUE(CreateNode("Display", "{4d36e968-e325-11ce-bfc1-08002be10318}", &n, &err));
    EXPECT_TRUE(SetHardwareIds(n.instanceId, ids, &err));
    EXPECT_TRUE(RegisterNode(n.instanceId, &err));
    return n.instanceId;
  }
  // Sets a field of every node file.
  template <typename T>
  void MarkNodes(const char* field, const T& value) {
    // The tool is a separate process and sees nodes only through their files, so conditions that
    // no call here can produce are written straight into the JSON. Only nodes that exist at this
    // moment are marked.
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "devnodes")) {
      if (entry.path().extension() != ".json") continue;
      auto j = platform::ReadJson(entry.path());
      ASSERT_TRUE(j);
      (*j)[field] = value;
      platform::WriteJson(entry.path(), *j);
    }
  }
  // Marks every node as one the system can only finish with a restart.
  void NeedRestart() { MarkNodes("needsRestart", true); }
  std::filesystem::path drv_, inf_;
};

TEST_F(QelDevNodeTest, WrongCommandLinesPrintUsage) {
  // Covers too few and too many arguments, an unknown command, a wait target that is neither form,
  // and a wait time that is not a number.
  const std::vector<std::vector<std::string>> lines = {
      {}, {"install", inf_.string()}, {"install", inf_.string(), "Root\\QelVDD", "x"},
      {"count"}, {"remove", "a", "b"}, {"list", "Root\\QelVDD"},
      {"wait", "not-a-guid", "100"}, {"wait", "{A422AA4F-6F1E-49C2-A415-F64C47AC6E87}", "soon"},
  };
  for (const auto& args : lines) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.exit, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, kUsage);
  }
  // The install line that lacks its hardware id names a real INF, yet no node may come of it.
  EXPECT_TRUE(ListNodes("").empty());
}

TEST_F(QelDevNodeTest, CountAndRemoveWithoutNodes) {
  ToolRun r = Tool({"count", "Root\\QelVDD"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "0\n");
  // Nothing to remove counts as success, so remove can be repeated.
  r = Tool({"remove", "Root\\QelVDD"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "0 node\n");
}

TEST_F(QelDevNodeTest, InstallCreatesOnceThenOnlyUpdates) {
  ToolRun r = Tool({"INSTALL", "drv/QelVDD.inf", "Root\\QelVDD"});  // relative to the working folder
  EXPECT_EQ(r.exit, 0);
  // The path was given relative, but the tool prints it in full.
  EXPECT_EQ(r.out, "da tao node cho Root\\QelVDD\nda cai driver " + inf_.string() + "\n");
  auto nodes = ListNodes("ROOT");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].instanceId, "ROOT\\DISPLAY\\0000");
  EXPECT_TRUE(nodes[0].registered);
  EXPECT_EQ(nodes[0].hardwareIds, std::vector<std::string>{"Root\\QelVDD"});
  EXPECT_EQ(nodes[0].driverLibrary, (drv_ / "libQelVDD.so").string());

  // The id in other case still finds the node made above, so no second one is created. The message
  // repeats the spelling of the command line.
  r = Tool({"install", inf_.string(), "ROOT\\QELVDD"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "da co 1 node ROOT\\QELVDD -> chi cap nhat driver\nda cai driver " + inf_.string() + "\n");
  r = Tool({"Count", "root\\qelvdd"});
  EXPECT_EQ(r.out, "1\n");

  // A restart pending on the node turns success into 3010.
  NeedRestart();
  r = Tool({"install", inf_.string(), "Root\\QelVDD"});
  // 3010 is 0x0BC2, so the caller sees 0xC2, which is 194.
  EXPECT_EQ(r.exit, kRebootExit);
  EXPECT_EQ(r.out, "da co 1 node Root\\QelVDD -> chi cap nhat driver\nda cai driver " + inf_.string() +
                       "\ncan khoi dong lai\n");
}

// Only the first two nodes count, and the second counts once although both of its ids match. The
// other three drop out for another id, no registration and an unreadable list.
TEST_F(QelDevNodeTest, CountsEachMatchingNodeOnce) {
  MakeNode({"Other", "ROOT\\QELVDD"});
  MakeNode({"Root\\QelVDD", "root\\qelvdd"});
  MakeNode({"Root\\Else"});
  DeviceNode loose;  // never registered
  int err = 0;
  ASSERT_TRUE(CreateNode("Display", "{4d36e968-e325-11ce-bfc1-08002be10318}", &loose, &err));
  ASSERT_TRUE(SetHardwareIds(loose.instanceId, {"Root\\QelVDD"}, &err));
  // A list too long for the property buffer cannot be read: that node is skipped.
  MakeNode({std::string(2100, 'x'), "Root\\QelVDD"});

  ToolRun r = Tool({"count", "Root\\QelVDD"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "2\n");
}

TEST_F(QelDevNodeTest, RemoveTakesOffEveryMatchingNode) {
  MakeNode({"Root\\QelVDD"});
  MakeNode({"Root\\Else"});
  MakeNode({"Other", "root\\qelvdd"});
  ToolRun r = Tool({"REMOVE", "Root\\QelVDD"});
  EXPECT_EQ(r.exit, 0);
  // The three nodes were numbered 0000 to 0002 in order of creation, and the one between the two
  // matches stays.
  EXPECT_EQ(r.out, "da go ROOT\\DISPLAY\\0000\nda go ROOT\\DISPLAY\\0002\n2 node\n");
  auto nodes = ListNodes("");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].instanceId, "ROOT\\DISPLAY\\0001");

  // Takes the freed number 0000, which is why that id shows up again in the output below.
  MakeNode({"Root\\QelVDD"});
  NeedRestart();
  r = Tool({"remove", "Root\\QelVDD"});
  EXPECT_EQ(r.exit, kRebootExit);
  EXPECT_EQ(r.out, "da go ROOT\\DISPLAY\\0000\n1 node\n");
}

TEST_F(QelDevNodeTest, RemoveFailsWhenANodeSurvives) {
  MakeNode({"Root\\QelVDD"});
  // Has to run before the second node is made, so that only the first refuses removal. NeedRestart
  // comes after both and marks both.
  MarkNodes("removeRefused", 5);  // the node is in use
  MakeNode({"Root\\QelVDD"});
  NeedRestart();
  ToolRun r = Tool({"remove", "Root\\QelVDD"});
  // The other node is still removed, and the restart it asks for does not hide the failure.
  EXPECT_EQ(r.exit, 2);
  // The closing number counts the matching nodes, not the removed ones: 2 matched and 1 went.
  EXPECT_EQ(r.out, "LOI go ROOT\\DISPLAY\\0000: 0x00000005\nda go ROOT\\DISPLAY\\0001\n2 node\n");
  auto nodes = ListNodes("");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].instanceId, "ROOT\\DISPLAY\\0000");
  EXPECT_EQ(Tool({"count", "Root\\QelVDD"}).out, "1\n");
}

TEST_F(QelDevNodeTest, FailedInstallsLeaveTheNodesAsTheyWere) {
  WriteText(dir_ / "nolib" / "QelVDD.inf", kDisplayInf);
  WriteText(dir_ / "bad" / "QelVDD.inf", "[Version]\nSignature=\"$Windows NT$\"\n");
  // The folder name, two separators and QelVDD.inf come to 262 characters before dir_ is added,
  // past the Windows limit of 260, while the 250-character name alone is still a valid one. The
  // file is not written, so the length has to be reported ahead of a missing file.
  std::string longPath = (dir_ / std::string(250, 'p') / "QelVDD.inf").string();
  struct Case {
    const char* name;
    std::string inf;
    std::string id;
    std::string out;
  } cases[] = {
      {"INF not there", (dir_ / "none.inf").string(), "Root\\QelVDD", "LOI khong thay INF: 0x00000002\n"},
      {"INF path too long", longPath, "Root\\QelVDD", "LOI duong dan INF: 0x000000CE\n"},
      {"INF malformed", (dir_ / "bad" / "QelVDD.inf").string(), "Root\\QelVDD", "LOI doc class cua INF: 0xE0000003\n"},
      {"library missing", (dir_ / "nolib" / "QelVDD.inf").string(), "Root\\QelVDD",
       "da tao node cho Root\\QelVDD\nLOI cai driver (UpdateDriverForPlugAndPlayDevices): 0x00000002\n"},
      {"no model for the id", inf_.string(), "Root\\Else",
       "da tao node cho Root\\Else\nLOI cai driver (UpdateDriverForPlugAndPlayDevices): 0xE0000203\n"},
  };
  // The first three cases fail before a node is made. The last two print that one was created, so
  // the empty list afterwards shows that the tool took it back.
  for (const auto& c : cases) {
    ToolRun r = Tool({"install", c.inf, c.id});
    EXPECT_EQ(r.exit, 2) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(ListNodes("").empty()) << c.name;
  }

  // A node that was there before the failed run stays, untouched.
  MakeNode({"Root\\QelVDD"});
  // The rollback covers only a node created by the same run; this one existed before and has to
  // stay.
  ToolRun r = Tool({"install", (dir_ / "nolib" / "QelVDD.inf").string(), "Root\\QelVDD"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out,
            "da co 1 node Root\\QelVDD -> chi cap nhat driver\n"
            "LOI cai driver (UpdateDriverForPlugAndPlayDevices): 0x00000002\n");
  auto nodes = ListNodes("");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].driverLibrary, "");
  EXPECT_EQ(Tool({"count", "Root\\QelVDD"}).out, "1\n");
}

}  // namespace

namespace {

// A driver that never answers: the wait ends at its bound and says so.
TEST_F(QelDevNodeTest, AWaitForADriverThatDoesNotAnswerEndsAtItsBound) {
  // The GUID is well formed, so this gets past the usage check and really waits. Running out of
  // time gives 2, not the 1 of a wrong command line.
  ToolRun r = Tool({"wait", "{A422AA4F-6F1E-49C2-A415-F64C47AC6E87}", "200"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "chua tra loi sau 200 ms: {A422AA4F-6F1E-49C2-A415-F64C47AC6E87}\n");
}

}  // namespace
