/*
 * Checks how requests to run programs are routed, recorded and, for one known script, carried out.
 * RunProcess hands a request to the installed runner or else to the system runner, which keeps a
 * list of what it was asked. That list is shared by the whole process, so the tests clear it
 * around their work. The helpers at the top build the nested PowerShell command that re-enables
 * device nodes, and SystemProgramsTest sets up nodes to see whether it took effect. The last test
 * covers the two text parsers on their own.
 */
#include "platform/process/process_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process/system_programs.h"
#include "platform/setup/device_nodes.h"
#include "platform/setup/device_tree.h"
#include "tests/support/temp_root.h"

using namespace platform;

namespace {

// PowerShell's -EncodedCommand form: UTF-16LE, base64.
std::string Encode(const std::string& ascii) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  // A zero byte after each character gives UTF-16LE for ASCII input only; other text would come
  // out wrong.
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t w = 0;
    for (size_t k = 0; k < 3; ++k) w = w << 8 | (k < n ? uint8_t(bytes[i + k]) : 0);
    // A group of n bytes gives n + 1 letters and is filled up with '='. For "x" the bytes are 78
    // 00, so n is 2, w is 0x780000, and the six-bit values 30, 0 and 0 give "eAA=".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(w >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// PowerShell writes a quote inside a single-quoted string as two, so O'NEIL becomes 'O''NEIL'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Two ids A and B give the first line $ids = @('A','B'), followed by the loop that runs pnputil
// for each.
std::string EnableScript(const std::vector<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + Quote(id);
  return "$ids = @(" + list + ")\nforeach ($i in $ids) { & pnputil.exe /enable-device $i | Out-Null }";
}

// The request the application makes: PowerShell starting an elevated PowerShell with the script.
ProcessRequest Elevating(const std::string& script) {
  // The script is encoded here as an argument of the inner PowerShell, and the whole command is
  // encoded again below. Base64 has no quote character, so it can stand between single quotes as
  // it is.
  const std::string elevate =
      "Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
      "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','" +
      Encode(script) + "'";
  // The request itself is not marked elevated; the elevation is asked for by -Verb RunAs inside
  // the command.
  return {"powershell", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", Encode(elevate)},
          false};
}

// Reports success for every request without starting anything, and keeps the requests in the order
// they came.
class RecordingRunner : public ProcessRunner {
 public:
  ProcessResult Run(const ProcessRequest& request) override {
    seen.push_back(request);
    ProcessResult r;
    r.started = true;
    r.exitCode = 0;
    r.output = "ok";
    return r;
  }
  std::vector<ProcessRequest> seen;
};

}  // namespace

TEST(ProcessRunnerTest, TheSystemRunnerStartsNothingAndRecordsWhatWasAsked) {
  // Requests left by earlier tests would upset the count below.
  SystemProcessRunner().ClearRequests();
  const ProcessRequest request{"powershell", {"-NoProfile", "-Command", "Get-Date"}, true};
  const ProcessResult result = RunProcess(request);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.error, "powershell: not available on this system");
  ASSERT_EQ(SystemProcessRunner().Requests().size(), 1u);
  EXPECT_EQ(SystemProcessRunner().Requests()[0], request);
  SystemProcessRunner().ClearRequests();
}

TEST(ProcessRunnerTest, AnInstalledRunnerTakesTheRequestsUntilItIsRemoved) {
  SystemProcessRunner().ClearRequests();
  RecordingRunner recording;
  SetProcessRunner(&recording);
  const ProcessResult result = RunProcess({"tool", {"a b", "'c'"}, false});
  // Removed right after the call, before any ASSERT can return: the runner is a local object and
  // must not stay installed after its end.
  SetProcessRunner(nullptr);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.output, "ok");
  ASSERT_EQ(recording.seen.size(), 1u);
  EXPECT_EQ(recording.seen[0].args, (std::vector<std::string>{"a b", "'c'"}));
  EXPECT_FALSE(recording.seen[0].elevated);
  // While another runner is installed, the system runner does not even record the request.
  EXPECT_TRUE(SystemProcessRunner().Requests().empty());

  (void)RunProcess({"tool", {}, false});
  EXPECT_EQ(recording.seen.size(), 1u);
  EXPECT_EQ(SystemProcessRunner().Requests().size(), 1u);
  SystemProcessRunner().ClearRequests();
}

TEST(ProcessRunnerTest, TheSystemRunnerKeepsOnlyTheLatestRequests) {
  SystemProcessRunner().ClearRequests();
  const size_t extra = 10;
  // The requests are numbered from 0 and ten more than the list holds, so 0 to 9 drop out: the
  // oldest one kept is 10 and the newest is kKeptRequests + 9.
  for (size_t i = 0; i < UnavailableProcessRunner::kKeptRequests + extra; ++i)
    (void)RunProcess({"tool", {std::to_string(i)}, false});
  const auto kept = SystemProcessRunner().Requests();
  ASSERT_EQ(kept.size(), UnavailableProcessRunner::kKeptRequests);
  EXPECT_EQ(kept.front().args, std::vector<std::string>{std::to_string(extra)});
  EXPECT_EQ(kept.back().args, std::vector<std::string>{std::to_string(UnavailableProcessRunner::kKeptRequests + extra - 1)});
  SystemProcessRunner().ClearRequests();
}

// Builds one root node with two children for each test. The second child's id has an apostrophe,
// so the quoting must survive the way through the script and back.
class SystemProgramsTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    int error = 0;
    setup::DeviceNode root;
    ASSERT_TRUE(setup::CreateNode("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", &root, &error));
    ASSERT_TRUE(setup::AddChildNode({kTouch, root.instanceId, {"HID_DEVICE_SYSTEM_VHF&COL01"}, 0}, &error));
    ASSERT_TRUE(setup::AddChildNode({kQuoted, root.instanceId, {"X"}, 0}, &error));
  }
  void Disable() {
    int error = 0;
    for (const char* id : {kTouch, kQuoted}) ASSERT_TRUE(setup::SetNodeEnabled(id, false, &error));
  }
  static bool Disabled(const char* id) {
    uint32_t status = 0, problem = 0;
    // Both parts must hold: a node whose status cannot be read does not count as disabled.
    return setup::NodeStatus(id, &status, &problem) && problem == setup::CM_PROB_DISABLED;
  }
  static constexpr const char* kTouch = "HID\\HID_DEVICE_SYSTEM_VHF&COL01\\2&1A2B3C4D&0&0001";
  static constexpr const char* kQuoted = "HID\\O'NEIL\\1";
};

TEST_F(SystemProgramsTest, TheElevatedReEnableScriptEnablesTheNodesItNames) {
  // The nodes start out disabled, so finding them enabled afterwards shows that the script did it.
  Disable();
  const ProcessResult result = RunProcess(Elevating(EnableScript({kTouch, kQuoted})));
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(Disabled(kTouch));
  EXPECT_FALSE(Disabled(kQuoted));
  SystemProcessRunner().ClearRequests();
}

TEST_F(SystemProgramsTest, AnythingElseIsNotAvailableAndChangesNothing) {
  const std::string script = EnableScript({kTouch});
  ProcessRequest direct{"powershell", {"-EncodedCommand", Encode(script)}, false};
  ProcessRequest directElevated = direct;
  directElevated.elevated = true;
  ProcessRequest otherProgram = Elevating(script);
  otherProgram.program = "cmd";
  ProcessRequest broken = Elevating(script);
  broken.args.back().pop_back();  // no longer a multiple of four
  // A known script can be started and still fail: without elevation it ends with 5 and the node
  // stays disabled. A request that is not recognised is never started, has exit code -1 and names
  // the program in its error.
  struct Case {
    const char* name;
    ProcessRequest request;
    bool started;
    int exitCode;
    bool enabled;
  } cases[] = {
      {"the script without elevation", direct, true, 5, false},
      {"the script run elevated", directElevated, true, 0, true},
      {"another script", Elevating("Get-Date"), false, -1, false},
      {"another program", otherProgram, false, -1, false},
      {"broken base64", broken, false, -1, false},
      {"an unclosed quote", Elevating("$ids = @('A)\nforeach ($i in $ids) { & pnputil.exe /enable-device $i | Out-Null }"),
       false, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Disabled anew for each case, because the elevated one leaves the nodes enabled for the next.
    Disable();
    const ProcessResult r = RunProcess(c.request);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (!c.started) {
      EXPECT_EQ(r.error, c.request.program + ": not available on this system");
    }
    EXPECT_EQ(!Disabled(kTouch), c.enabled);
  }
  SystemProcessRunner().ClearRequests();
}

TEST(SystemProgramsText, QuotedListsAndEncodedCommands) {
  EXPECT_EQ(ParseQuotedList("'A','B''C'"), (std::vector<std::string>{"A", "B'C"}));
  // An empty pair of quotes is a list with one empty item, which differs from the empty text
  // refused below.
  EXPECT_EQ(ParseQuotedList("''"), std::vector<std::string>{""});
  // Refused in turn: nothing at all, a comma with no item after it, text after the closing quote,
  // no quotes, an unclosed quote and a space between items.
  for (const char* bad : {"", "'A',", "'A'x", "A", "'A", "'A' ,'B'"}) EXPECT_FALSE(ParseQuotedList(bad)) << bad;
  EXPECT_EQ(DecodeEncodedCommand("YQBiAGMA"), std::string("abc"));
  EXPECT_EQ(DecodeEncodedCommand(Encode("x")), std::string("x"));
  EXPECT_EQ(DecodeEncodedCommand("Pdg93g=="), std::string("\xF0\x9F\x98\xBD"));  // a surrogate pair
  // Besides malformed base64, this covers text that decodes to half a UTF-16 unit or to one half
  // of a surrogate pair.
  for (const char* bad : {"", "YQB", "YQ==YQ==", "YQ!A", "AA==", "ANg="}) EXPECT_FALSE(DecodeEncodedCommand(bad)) << bad;
}
