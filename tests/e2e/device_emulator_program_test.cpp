// The device emulator program (qel-device-emulator) run as a child process against the host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "tests/controller/device_links_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// What one run of the program left behind: its exit code and both outputs, with stdout also split
// into events that the tests search by name or by command prefix.
struct Outcome {
  std::optional<int> exit;  // none while running or when ended by a signal
  std::vector<Json> events;  // one per stdout line; a line that is not JSON gives a null
  std::string out;
  std::string err;

  // The object check comes first because value() throws on JSON that is not an object, such as a
  // line that did not parse. Matches keep the order in which they were printed.
  std::vector<Json> named(const std::string& event) const {
    std::vector<Json> found;
    for (const auto& e : events)
      if (e.is_object() && e.value("event", "") == event) found.push_back(e);
    return found;
  }
  bool hasCommand(const std::string& prefix) const {
    for (const auto& e : named("command"))
      if (e.value("text", "").rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// Quotes a word for the shell. The word must not contain a single quote itself; the tags used here
// are plain letters and digits.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The program is a real child process, while the host runs inside the test on its event loop.
// Anything that waits for the child therefore has to keep that loop running, or the host would
// stop answering it.
class EmulatorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qel-emuprog-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer;
    // afterwards tmpl holds the name of the new folder.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // ctest gives every test the bin folder and confines it to loopback.
    const char* scope = std::getenv("QEL_NET_SCOPE");
    // Checked before the host or a child is started, so a run outside the loopback confinement
    // stops here.
    ASSERT_TRUE(scope != nullptr && std::string(scope) == "loopback") << "QEL_NET_SCOPE is not loopback";
    const char* bin = std::getenv("QEL_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
    exe_ = fs::path(bin) / "qel-device-emulator";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    ASSERT_TRUE(host_.start());
  }

  void TearDown() override {
    // Children not reaped yet are still ours (alive or zombies): end them.
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (HasFailure())
      for (const QString& l : host_.c->logs()) std::cerr << "host: " << l.toStdString() << "\n";
    // With an error code remove_all reports a failure through it instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The host side: the whole controller. Everything the tests ask of the host goes through these.
  std::string hostPort() const { return std::to_string(host_.port()); }
  // Gives the id of the device whose prompt is open, or nothing when no prompt is shown.
  std::optional<std::string> pairingPromptFor() const {
    const auto p = host_.c->pairingPrompt();
    if (!p) return std::nullopt;
    return p->deviceId.toStdString();
  }
  // Submits the code as the user would and returns true just for an accepted one. The result sits
  // in shared storage because the coroutine may still write it after the wait has timed out and
  // this method has returned.
  bool typeCode(const std::string& code) {
    auto out = std::make_shared<std::optional<app::PairSubmitResult>>();
    auto submit = [](app::DashboardController* c, QString code,
                     std::shared_ptr<std::optional<app::PairSubmitResult>> out) -> QCoro::Task<> {
      *out = co_await c->submitPairingCode(code);
    };
    submit(host_.c.get(), QString::fromStdString(code), out);
    // The order matters: the result is read after the wait has held, since on a timeout the
    // optional is still empty.
    return waitFor([&] { return out->has_value(); }) && **out == app::PairSubmitResult::ok;
  }
  // The routes the device last allowed, as the controller's dispatcher stored them.
  std::optional<QSet<app::TransportKind>> allowedRoutesOf(const std::string& deviceId) const {
    return host_.c->routesAllowedOf(QString::fromStdString(deviceId));
  }
  // Moves the host's clock on (its idle sweep runs on it).
  void advanceHost(qint64 ms) { host_.advance(ms); }
  // Runs the event loop until the predicate holds and returns false once the limit, 20 s by
  // default, is over. The predicate is asked repeatedly, so it has to tolerate being called again.
  bool waitFor(const std::function<bool()>& pred, int limitMs = 20000) {
    return testing_support::runUntil(pred, limitMs);
  }

  // Starts the program with its output in <tag>.out and <tag>.err, confined to loopback.
  pid_t launch(const std::string& tag, const std::vector<std::string>& args) {
    // The word after the script becomes $0, the program, and the rest become "$@", so the shell
    // passes each argument on unchanged, even one with a line break. exec replaces the shell, so
    // the returned pid is the program's own and can be waited for or killed directly.
    std::vector<std::string> shArgs{
        "-c", "export QEL_NET_SCOPE=loopback; exec \"$0\" \"$@\" >" + quoted(tag + ".out") + " 2>" + quoted(tag + ".err"),
        exe_.string()};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    const pid_t pid = testing_support::Spawn("/bin/sh", shArgs, dir_);
    // Recorded at once, so that TearDown ends the program even if the test stops at a failed
    // assertion.
    running_.push_back(pid);
    return pid;
  }

  // Can be called while the program is still writing, which is how the tests show its errors when
  // a prompt does not appear.
  Outcome output(const std::string& tag) const {
    Outcome o;
    o.out = testing_support::ReadAll(dir_ / (tag + ".out"));
    o.err = testing_support::ReadAll(dir_ / (tag + ".err"));
    size_t start = 0;
    // Takes complete lines: with one full line and the start of a second, this gives one event and
    // leaves the rest in out. Parsing is set not to throw, so a malformed line shows up later in
    // the checks.
    for (size_t nl; (nl = o.out.find('\n', start)) != std::string::npos; start = nl + 1)
      o.events.push_back(Json::parse(o.out.substr(start, nl - start), nullptr, false));
    return o;
  }

  // Waits for the program's end while the host keeps running.
  Outcome finish(pid_t pid, const std::string& tag) {
    std::optional<int> status;
    // waitpid is polled with WNOHANG because a blocking call would stop the host's event loop, and
    // the program could then wait for the host for ever. Once the child is reaped a second waitpid
    // on it would fail, which is why the stored status answers first.
    waitFor([&] {
      if (status) return true;  // the predicate is asked again after it held
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) != pid) return false;
      status = st;
      return true;
    });
    // Read after the wait, so that the files of a program that has ended are complete.
    Outcome o = output(tag);
    if (status) {
      // A reaped pid may be given to another process, so it must leave the list before TearDown
      // sends its signals.
      std::erase(running_, pid);
      // A timeout or an end by signal leaves exit empty, and an empty optional equals no expected
      // code, so the test's comparison fails.
      if (WIFEXITED(*status)) o.exit = WEXITSTATUS(*status);
    }
    return o;
  }

  Outcome runToEnd(const std::string& tag, const std::vector<std::string>& args) { return finish(launch(tag, args), tag); }

  fs::path dir_;
  fs::path exe_;
  std::vector<pid_t> running_;

 private:
  links_test::ControllerFixture host_;
};

// Every stdout line is one JSON object with an event; the run starts connected and ends closed.
void expectWellFormed(const Outcome& o) {
  // Fatal, since front() and back() below need at least one event. It returns from this helper
  // alone; the calling test goes on.
  ASSERT_FALSE(o.events.empty()) << o.err;
  for (const auto& e : o.events) ASSERT_TRUE(e.is_object() && e.contains("event")) << o.out;
  EXPECT_EQ(o.events.front()["event"], "connected") << o.out;
  EXPECT_EQ(o.events.back()["event"], "closed") << o.out;
}

// Two runs share one key file. The first pairs with the code, the second declares the host known
// and must be admitted without a prompt; the routes each one sends show that the host sees the
// same device both times.
TEST_F(EmulatorProgram, PairsWithTheCodeAndTheSameKeyFileComesBackWithoutOne) {
  const fs::path keyFile = dir_ / "device.key";
  // Launched without waiting for its end, because the code has to be typed on the host while the
  // program is running.
  const pid_t first = launch("first", {"--port", hostPort(), "--code", "482913", "--name", "Emu Tab", "--key-file",
                                       keyFile.string(), "--send", "ROUTES_ALLOW:usb", "--wait-ms", "1500"});
  ASSERT_TRUE(waitFor([&] { return pairingPromptFor().has_value(); })) << output("first").err;
  // Taken while the prompt is open: the prompt goes away once the code is accepted, and the id is
  // needed for the route checks of both runs.
  const std::string id = *pairingPromptFor();
  EXPECT_TRUE(typeCode("482913"));
  const Outcome paired = finish(first, "first");
  EXPECT_EQ(paired.exit, 0) << paired.out << paired.err;
  expectWellFormed(paired);
  ASSERT_EQ(paired.named("authenticated").size(), 1u) << paired.out;
  EXPECT_EQ(paired.named("authenticated")[0]["paired"], true);
  EXPECT_TRUE(paired.hasCommand("CHANNEL_PORTS:screen=")) << paired.out;
  EXPECT_EQ(paired.events.back()["reason"], "done");
  EXPECT_TRUE(paired.named("error").empty()) << paired.out;
  // The program may have ended before the host has handled its last command, so the stored routes
  // are waited for.
  EXPECT_TRUE(waitFor([&] {
    return allowedRoutesOf(id) == QSet<app::TransportKind>{app::TransportKind::usb};
  }));

  // The key file is the owner's only, and its seed is printed nowhere.
  ASSERT_TRUE(fs::exists(keyFile));
  // The mask keeps the nine read, write and execute bits, so the comparison demands exactly mode
  // 0600.
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string seed = testing_support::ReadAll(keyFile);
  while (!seed.empty() && seed.back() == '\n') seed.pop_back();
  // Also guards the two searches below: an empty seed would be found at position 0 of any output.
  ASSERT_EQ(seed.size(), 64u);
  EXPECT_EQ(paired.out.find(seed), std::string::npos);
  EXPECT_EQ(paired.err.find(seed), std::string::npos);

  // Same key file, holding a record of the host: remembered, no code, the same device id.
  const Outcome again = runToEnd(
      "again", {"--port", hostPort(), "--known", "--key-file", keyFile.string(), "--send", "ROUTES_ALLOW:wifiLan",
                "--wait-ms", "1500"});
  EXPECT_EQ(again.exit, 0) << again.out << again.err;
  expectWellFormed(again);
  ASSERT_EQ(again.named("authenticated").size(), 1u) << again.out;
  EXPECT_EQ(again.named("authenticated")[0]["paired"], false);
  EXPECT_TRUE(again.hasCommand("CHANNEL_PORTS:")) << again.out;
  // The routes change from usb to wifiLan under the id of the first run, which shows that the
  // second run came back as the same device.
  EXPECT_TRUE(waitFor([&] {
    return allowedRoutesOf(id) == QSet<app::TransportKind>{app::TransportKind::wifiLan};
  }));
  EXPECT_FALSE(pairingPromptFor().has_value());
  // The second run must use the key file and leave it as it was: the same seed with one line end.
  EXPECT_EQ(testing_support::ReadAll(keyFile), seed + "\n");
}

// While the person takes their time typing the code, the device keeps its link alive: the host
// drops a link silent for 12 s. The host's clock runs at twice the real pace here.
TEST_F(EmulatorProgram, KeepsItsLinkAliveWhileTheCodeIsTyped) {
  const pid_t run = launch("slow", {"--port", hostPort(), "--code", "482913", "--wait-ms", "300"});
  ASSERT_TRUE(waitFor([&] { return pairingPromptFor().has_value(); })) << output("slow").err;
  // 32 steps of 500 ms make 16 s on the host's clock, well over the 12 s limit, in about 8 s of
  // real time. A device that did not ping would have lost its link before the loop ends.
  for (int i = 0; i < 32; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    advanceHost(500);
  }
  // The open prompt stands for the link still being alive; without it there would be nothing to
  // type the code into.
  ASSERT_TRUE(pairingPromptFor().has_value()) << "the host dropped the waiting device";
  EXPECT_TRUE(typeCode("482913"));
  const Outcome o = finish(run, "slow");
  EXPECT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(o.named("authenticated").size(), 1u) << o.out;
}

// Exit code 1 covers a run that had valid arguments but did not authenticate. A refused device was
// connected first, so its output is a full run; one that could not connect prints a single error
// event.
TEST_F(EmulatorProgram, RunsThatDoNotAuthenticateExitWithOne) {
  // A new device that does not ask to pair is refused by the host.
  const Outcome refused = runToEnd("refused", {"--port", hostPort()});
  EXPECT_EQ(refused.exit, 1) << refused.out << refused.err;
  expectWellFormed(refused);
  EXPECT_TRUE(refused.named("authenticated").empty());
  ASSERT_EQ(refused.named("error").size(), 1u) << refused.out;
  EXPECT_EQ(refused.named("error")[0]["message"], "authentication failed: unpaired");
  EXPECT_EQ(refused.events.back()["reason"], "refused");

  // Loopback addresses with nothing listening: dialed (not refused as arguments), and failed.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one at bind.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Reads back the port the kernel chose. The socket is bound but listen is not called, so
  // connecting to it is refused, and keeping it open prevents another program from taking the port
  // meanwhile.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string closedPort = std::to_string(ntohs(sa.sin_port));
  for (const std::string& host : std::vector<std::string>{"127.0.0.1", "127.0.0.2", "::1"}) {
    // The tag can be reused for each address: the shell truncates the two output files at every
    // start, and the previous run has ended.
    const Outcome o = runToEnd("unreachable", {"--host", host, "--port", closedPort});
    EXPECT_EQ(o.exit, 1) << host << ": " << o.out << o.err;
    // One event in total: neither connected nor closed is printed when the dial itself fails.
    ASSERT_EQ(o.events.size(), 1u) << host << ": " << o.out;
    EXPECT_EQ(o.events[0]["event"], "error");
    EXPECT_NE(o.events[0].value("message", "").find("cannot connect to " + host), std::string::npos) << o.out;
  }
  ::close(holder);
}

// Exit code 2 sets a wrong command line apart from the 1 of a run that failed. The checks cover
// the message, the usage text and an empty stdout.
TEST_F(EmulatorProgram, BadArgumentsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is a fragment to be found in stderr. Numbers are tried just outside their range
  // (0 and 65536 for the port), too large for a 64-bit integer, and in forms a lenient parser
  // would take, such as 1e3, which is refused although 1000 would be in range.
  const std::vector<Case> cases = {
      {{}, "--port is required"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "0"}, "--port must be a number from 1 to 65535"},
      {{"--port", "65536"}, "--port must be a number from 1 to 65535"},
      {{"--port", "-1"}, "--port must be a number from 1 to 65535"},
      {{"--port", "50x0"}, "--port must be a number from 1 to 65535"},
      {{"--port", "99999999999999999999"}, "--port must be a number from 1 to 65535"},
      {{"--port", "5000", "--code", "12345"}, "--code must be six digits"},
      {{"--port", "5000", "--code", "1234567"}, "--code must be six digits"},
      {{"--port", "5000", "--code", "12a456"}, "--code must be six digits"},
      {{"--port", "5000", "--verbose"}, "unknown option \"--verbose\""},
      {{"--port", "5000", "--wait-ms", "soon"}, "--wait-ms must be a number"},
      {{"--port", "5000", "--id", "tab:1"}, "--id must be"},
      {{"--port", "5000", "--send", "PING:1\nPING:2"}, "--send must be"},
      {{"--port", "5000", "--host", "localhost"}, "--host must be a numeric IPv4 or IPv6 address"},
      {{"--port", "5000", "--host", "192.168.1.20"}, "is not a loopback address"},
      {{"--port", "5000", "--host", "2001:db8::1"}, "is not a loopback address"},
      {{"--port", "5000", "--host", "::ffff:10.0.0.1"}, "is not a loopback address"},
      {{"--port", "5000", "--camera", "--camera-codec", "av1"}, "--camera-codec must be h264 or h265"},
      {{"--port", "5000", "--camera", "--camera-size", "641x360"}, "--camera-size must be WxH"},
      {{"--port", "5000", "--camera", "--camera-size", "1280"}, "--camera-size must be WxH"},
      {{"--port", "5000", "--camera", "--camera-fps", "0"}, "--camera-fps must be a number from 1 to 240"},
      {{"--port", "5000", "--camera", "--camera-pattern", "yes"}, "--camera-pattern must be on or off"},
      {{"--port", "5000", "--photo-out", "/tmp/p.jpg"}, "need --camera"},
      {{"--port", "5000", "--audio-out", "/tmp/a.wav"}, "--audio-out needs --audio"},
      {{"--port", "5000", "--audio", "--audio-out"}, "--audio-out needs a value"},
      {{"--port", "5000", "--mic-tone", "10"}, "--mic-tone must be a frequency from 20 to 20000 Hz"},
      {{"--port", "5000", "--mic-tone", "20001"}, "--mic-tone must be a frequency from 20 to 20000 Hz"},
      {{"--port", "5000", "--mic-tone", "1e3"}, "--mic-tone must be a frequency from 20 to 20000 Hz"},
      {{"--port", "5000", "--mic-tone", "nan"}, "--mic-tone must be a frequency from 20 to 20000 Hz"},
      {{"--port", "5000", "--mic-tone", "440", "--mic-level", "3"}, "--mic-level must be a level from -90 to 0 dBFS"},
      {{"--port", "5000", "--mic-noise", "--mic-level", "-6dB"}, "--mic-level must be a level from -90 to 0 dBFS"},
      {{"--port", "5000", "--mic-noise", "--mic-level", "-inf"}, "--mic-level must be a level from -90 to 0 dBFS"},
      {{"--port", "5000", "--mic-level", "-6"}, "--mic-level needs --mic-tone or --mic-noise"},
      {{"--port", "5000", "--mic-tone", "440", "--mic-noise"}, "--mic-tone and --mic-noise exclude each other"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A tag per case keeps the outputs of different cases in separate files.
    const std::string tag = "bad" + std::to_string(i);
    const Outcome o = runToEnd(tag, cases[i].args);
    EXPECT_EQ(o.exit, 2) << "case " << i << ": " << o.err;
    EXPECT_NE(o.err.find(cases[i].message), std::string::npos) << "case " << i << ": " << o.err;
    EXPECT_NE(o.err.find("usage: qel-device-emulator"), std::string::npos) << "case " << i;
    // stdout is kept for events, and a rejected command line must end before any event is printed.
    EXPECT_TRUE(o.out.empty()) << "case " << i << ": " << o.out;
  }
}

}  // namespace
