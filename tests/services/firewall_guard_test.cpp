// The firewall guard: the probe's classification, its PowerShell scripts through the process
// runner, the cached and concurrent probes, the elevated repair, the first-run question, and
// firewalld's zones on a private bus.
#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "app/services/desktop/devices/virtual_hid_health.h"
#include "app/services/system/firewall_guard.h"
#include "platform/process/process_runner.h"
#include "tests/services/firewalld_mock.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <QByteArray>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

namespace {

using app::FirewallGuard;
using app::FirewallStatus;
using platform::ProcessRequest;
using platform::ProcessResult;

// A process that started and ended. A non-zero exit code can be combined with readable output to
// show which of the two the guard believes.
ProcessResult printed(const std::string& output, int exitCode = 0) {
  ProcessResult r;
  r.started = true;
  r.exitCode = exitCode;
  r.output = output;
  return r;
}

// A process that could not be launched: started keeps its default, and only the error text is
// filled in.
ProcessResult notStarted(const std::string& error) {
  ProcessResult r;
  r.error = error;
  return r;
}

// Answers from a script (the last answer repeats); can hold the runs until released.
class ScriptedRunner : public platform::ProcessRunner {
 public:
  // Installs this object as the process-wide runner, so a test creates it before its guard. The
  // guard, declared later, is then destroyed first.
  ScriptedRunner() { platform::SetProcessRunner(this); }
  ~ScriptedRunner() override {
    // Releasing has to come before the wait below, since a held run would keep finished() behind
    // started() until its own time limit.
    release();
    // A run still on its worker ends before the runner goes.
    testing_support::runUntil([this] { return finished() == started(); });
    // Cleared last, once no worker is inside Run() any more.
    platform::SetProcessRunner(nullptr);
  }

  // Runs on a worker thread while the test thread reads the counters, so all state is guarded by
  // mutex_. The request is recorded and counted before the wait, which lets a test see that a run
  // has started while it is still held.
  ProcessResult Run(const ProcessRequest& request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    ++started_;
    changed_.notify_all();
    // A held run waits for the test, for 3 s at most so a lost release cannot hang the test.
    changed_.wait_for(lock, std::chrono::seconds(3), [this] { return !holding_; });
    // The answer is picked after the wait, so answer() called during a hold still applies to the
    // held run. With no script the run prints "1 0 1", which reads as allowed and wide.
    ProcessResult r = answers_.empty() ? printed("1 0 1") : answers_.front();
    // The last answer stays in the queue, so later runs get it again.
    if (answers_.size() > 1) answers_.pop_front();
    // Counted before the result reaches the caller: finished() says the worker is done, not that
    // the guard has handled the result.
    ++finished_;
    return r;
  }

  void answer(std::vector<ProcessResult> results) {
    std::lock_guard lock(mutex_);
    // Replaces the queue, including a last answer that was still repeating; the counters and
    // recorded requests go on.
    answers_.assign(results.begin(), results.end());
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Returns a copy, so the test can look through it while a worker appends to the original.
  std::vector<ProcessRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ProcessResult> answers_;
  std::vector<ProcessRequest> requests_;
  bool holding_ = false;
  int started_ = 0;
  int finished_ = 0;
};

// The script a request carries, decoded from -EncodedCommand.
QString scriptOf(const ProcessRequest& request) {
  // Five fixed arguments and then the script make six. Any other count gives an empty string,
  // which no expected script equals.
  if (request.args.size() != 6) return {};
  // PowerShell takes -EncodedCommand as Base64 of little-endian UTF-16, so the decoded byte count
  // is halved to get the number of code units.
  const QByteArray utf16 = QByteArray::fromBase64(QByteArray::fromStdString(request.args[5]));
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(utf16.constData()), utf16.size() / 2);
}

template <typename T>
T run(QCoro::Task<T> task) {
  // Drives a task to its end on the event loop and returns its result. After 20 s without one the
  // expectation fails and a default T is returned, so the test goes on instead of hanging.
  std::optional<T> out;
  // The task and the result pointer are parameters, not captures: parameters live in the
  // coroutine's frame, while captures would belong to the lambda object and could be gone when the
  // coroutine resumes.
  auto wrap = [](QCoro::Task<T> t, std::optional<T>* o) -> QCoro::Task<> { *o = co_await std::move(t); };
  app::spawn(wrap(std::move(task), &out));
  EXPECT_TRUE(testing_support::runUntil([&] { return out.has_value(); }, 20000));
  return out.value_or(T{});
}

class FirewallGuardTest : public ::testing::Test {
 protected:
  FirewallGuardTest() {
    testing_support::qtApp();
    prefs = std::make_unique<app::Preferences>(env.dir() / "prefs.json");
  }

  // Each call builds a fresh guard over the same preferences, clock and path, so a second guard in
  // a test stands for a later start of the application.
  std::unique_ptr<FirewallGuard> makeGuard(std::function<QDBusConnection()> bus = {}) {
    app::FirewallGuardOptions o;
    o.exePath = QString::fromStdString((env.dir() / "QEL.exe").string());
    o.prefs = prefs.get();
    o.clock = &clock;
    // A connection name that was never opened gives a disconnected bus, which keeps these tests
    // away from a firewalld running on the test machine.
    o.bus = bus ? std::move(bus) : [] { return QDBusConnection(QStringLiteral("qel-no-such-bus")); };
    // Three ports over two protocols; the firewalld tests count against this list, in this order.
    o.ports = [] {
      return QList<app::FirewallPort>{{5000, "tcp"}, {8182, "tcp"}, {5099, "udp"}};
    };
    return std::make_unique<FirewallGuard>(o);
  }
  // The marker lies in the same directory as the path given to the guard. The temporary stream
  // closes at the end of the statement, so the file is complete before the next step.
  void install() { std::ofstream(env.dir() / "install.ini") << "[install]\n"; }

  // Declared before prefs, whose file lies in this directory, and so destroyed after it.
  testing_support::TempEnv env;
  testing_support::ManualClock clock;
  std::unique_ptr<app::Preferences> prefs;
};

TEST(FirewallProbe, OutputIsClassifiedByItsFirstLineOfNumbers) {
  struct Case {
    const char* output;
    FirewallStatus status;
    bool wide;
  };
  // The first number counts allowing rules and the second blocking ones. A non-zero second gives
  // blocked even beside an allow rule ("1 1 1"); otherwise a non-zero first gives allowed, and two
  // zeros give missing. Wide is false only where the third number is there and zero. Numbers too
  // long for an integer still count as non-zero, and a minus sign makes the line no match.
  const Case cases[] = {
      {"0 0 0", FirewallStatus::missing, false},
      {"2 0", FirewallStatus::allowed, true},
      {"1 1 1", FirewallStatus::blocked, true},
      {"abc", FirewallStatus::error, true},
      {"", FirewallStatus::error, true},
      {"WARNING: x\r\n  3 0 0 \r\n", FirewallStatus::allowed, false},
      // Each line stands alone: a third number on the next line is not this line's.
      {"1 0\n2", FirewallStatus::allowed, true},
      {"0 0 99999999999999999999999", FirewallStatus::missing, true},
      {"0 00000000000000000000001", FirewallStatus::blocked, true},
      {"-1 0 0", FirewallStatus::error, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::parseFirewallProbe(QString::fromUtf8(c.output)), c.status) << c.output;
    EXPECT_EQ(app::parseFirewallWide(QString::fromUtf8(c.output)), c.wide) << c.output;
  }
}

TEST(FirewallProbe, ScriptsQuoteThePathAndTheRepairIsEncodedInTheElevatedStart) {
  const QString exe = QStringLiteral("C:\\Users\\O'Brien\\QEL\\QEL.exe");
  // Inside a single-quoted PowerShell string an apostrophe is written twice; left single, the one
  // in O'Brien would end the string early.
  EXPECT_EQ(app::psQuote(exe), QStringLiteral("'C:\\Users\\O''Brien\\QEL\\QEL.exe'"));
  const QString probe = app::firewallProbeScript(exe);
  EXPECT_TRUE(probe.startsWith("$exe = 'C:\\Users\\O''Brien\\QEL\\QEL.exe'; $r = @(Get-NetFirewallApplicationFilter"));
  // An allow rule of the private profile alone is not counted.
  EXPECT_TRUE(probe.contains("($_.Profile.ToString() -eq 'Any' -or $_.Profile.ToString() -match 'Public')"));
  // The three counts are printed in the order the parser reads them: allow, block, then the range.
  // Changing one side means changing the other.
  EXPECT_TRUE(probe.endsWith("Write-Output ([string]$a + ' ' + [string]$b + ' ' + [string]$w)"));

  const QString fix = app::firewallFixScript(exe);
  // Removal comes before creation, and its errors are silenced so that having nothing to remove
  // does not disturb the repair.
  EXPECT_TRUE(fix.contains("Remove-NetFirewallRule -ErrorAction SilentlyContinue; New-NetFirewallRule -DisplayName 'QEL' "
                           "-Direction Inbound -Action Allow -Program $exe -Profile Any -RemoteAddress "
                           "LocalSubnet,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16 -Enabled True | Out-Null"));
  const QString outer = app::firewallElevatedFixScript(exe);
  // The repair contains quotes and variables that the outer command would otherwise have to
  // escape. Base64 has neither quotes nor spaces, so it fits between the single quotes. -Wait
  // keeps the outer process alive until the elevated one ends, so a probe afterwards sees the
  // finished repair.
  EXPECT_EQ(outer, "Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
                   "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','" +
                       app::psEncode(fix) + "'");
}

TEST_F(FirewallGuardTest, ProbeRunsThroughTheRunnerAndSetsStatusAndWide) {
  ScriptedRunner runner;
  auto guard = makeGuard();
  int changes = 0;
  QObject::connect(guard.get(), &FirewallGuard::changed, [&] { ++changes; });

  runner.answer({printed("0 0 0\r\n")});
  EXPECT_EQ(run(guard->check()), FirewallStatus::missing);
  EXPECT_FALSE(guard->wide());
  EXPECT_FALSE(guard->checking());
  EXPECT_EQ(changes, 2) << "a probe's start and end are announced";
  ASSERT_EQ(runner.requests().size(), 1u);
  const ProcessRequest r = runner.requests()[0];
  EXPECT_EQ(r.program, "powershell");
  // The probe only reads rules, so it must not ask for elevation; otherwise each check could bring
  // up a prompt.
  EXPECT_FALSE(r.elevated);
  EXPECT_EQ(std::vector<std::string>(r.args.begin(), r.args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
  EXPECT_EQ(scriptOf(r), app::firewallProbeScript(guard->exePath()));

  // Output that says nothing is an error and leaves wide as it was; a failing exit widens.
  runner.answer({printed("abc")});
  EXPECT_EQ(run(guard->check()), FirewallStatus::error);
  // For this text parseFirewallWide() on its own answers true, but the guard does not take that
  // over from output it could not classify.
  EXPECT_FALSE(guard->wide());
  // The text alone would read as allowed and not wide. Exit code 1 overrides both.
  runner.answer({printed("2 0 0", 1)});
  EXPECT_EQ(run(guard->check()), FirewallStatus::error);
  EXPECT_TRUE(guard->wide());
  // Brings wide back to false, so the failed start that follows can show it is left alone.
  runner.answer({printed("1 1 0")});
  EXPECT_EQ(run(guard->check()), FirewallStatus::blocked);
  EXPECT_FALSE(guard->wide());
  // PowerShell that cannot start is an error; wide stays.
  runner.answer({notStarted("powershell: access denied")});
  EXPECT_EQ(run(guard->check()), FirewallStatus::error);
  EXPECT_FALSE(guard->wide());
}

TEST_F(FirewallGuardTest, RecentResultIsReusedAndASecondProbeWaitsForNone) {
  ScriptedRunner runner;
  auto guard = makeGuard();
  runner.answer({printed("1 0 1")});
  EXPECT_EQ(run(guard->check()), FirewallStatus::allowed);
  clock.advance(1000);
  EXPECT_EQ(run(guard->check(300'000)), FirewallStatus::allowed);
  EXPECT_EQ(runner.started(), 1) << "a result younger than the age asked for is reused";
  // The first result is now 301,000 ms old, past the 300,000 asked for, so a new probe runs.
  clock.advance(300'000);
  runner.answer({printed("0 0 0")});
  EXPECT_EQ(run(guard->check(300'000)), FirewallStatus::missing);
  EXPECT_EQ(run(guard->check(0)), FirewallStatus::missing);
  EXPECT_EQ(runner.started(), 3) << "maximum age 0 always probes";

  // While a probe runs, another check answers the current status at once.
  runner.hold();
  runner.answer({printed("1 0 1")});
  std::optional<FirewallStatus> first;
  // Spawned instead of passed to run(), which would wait for an end that comes only after the
  // release below.
  app::spawn([](FirewallGuard* g, std::optional<FirewallStatus>* out) -> QCoro::Task<> {
    *out = co_await g->check();
  }(guard.get(), &first));
  ASSERT_TRUE(testing_support::runUntil([&] { return runner.started() == 4; }));
  EXPECT_TRUE(guard->checking());
  // Missing is the result of the previous probe; the held one would answer allowed. No fifth run
  // is started, as the last count confirms.
  EXPECT_EQ(run(guard->check()), FirewallStatus::missing);
  runner.release();
  ASSERT_TRUE(testing_support::runUntil([&] { return first.has_value(); }));
  EXPECT_EQ(*first, FirewallStatus::allowed);
  EXPECT_EQ(runner.started(), 4);
}

TEST_F(FirewallGuardTest, ProbePastItsTimeLimitIsAnErrorAndItsLateResultIsDropped) {
  ScriptedRunner runner;
  auto guard = makeGuard();
  runner.answer({printed("0 0 0")});
  EXPECT_EQ(run(guard->check()), FirewallStatus::missing);
  runner.hold();
  runner.answer({printed("1 0 1")});
  std::optional<FirewallStatus> result;
  app::spawn([](FirewallGuard* g, std::optional<FirewallStatus>* out) -> QCoro::Task<> {
    *out = co_await g->check();
  }(guard.get(), &result));
  ASSERT_TRUE(testing_support::runUntil([&] { return runner.started() == 2; }));
  // The clock moves only once the run has started, so the limit is already being measured. The
  // guard uses the manual clock, and the test passes without waiting in real time.
  clock.advance(FirewallGuard::kProbeLimitMs);
  ASSERT_TRUE(testing_support::runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, FirewallStatus::error);
  EXPECT_FALSE(guard->wide()) << "a probe that did not end says nothing about the range";
  runner.release();
  ASSERT_TRUE(testing_support::runUntil([&] { return runner.finished() == 2; }));
  // The worker has finished, but its result still has to come back through the event loop.
  // Spinning gives it that chance; were it accepted, "1 0 1" would turn the status to allowed.
  testing_support::spin();
  EXPECT_EQ(guard->status(), FirewallStatus::error);
}

TEST_F(FirewallGuardTest, WithoutPowerShellOrFirewalldTheStatusStaysUnknown) {
  // The system's runner is shared by the whole process, so requests left by earlier tests would
  // upset the counts below.
  platform::SystemProcessRunner().ClearRequests();
  auto guard = makeGuard();
  EXPECT_FALSE(guard->unmanaged()) << "not before a probe has ended";
  EXPECT_EQ(run(guard->check()), FirewallStatus::unknown);
  // The probe counts as done even though it learned nothing, and unmanaged() depends on that: it
  // means a probe has ended and no firewall answered.
  EXPECT_TRUE(guard->probedAt().has_value());
  EXPECT_TRUE(guard->unmanaged());
  // The system's runner recorded the probe.
  const auto recorded = platform::SystemProcessRunner().Requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(scriptOf(recorded[0]), app::firewallProbeScript(guard->exePath()));
  // The repair is recorded too, and nothing changes.
  EXPECT_EQ(run(guard->fix()), FirewallStatus::unknown);
  const auto after = platform::SystemProcessRunner().Requests();
  // Three requests: the first probe, the repair, and the probe that follows the repair.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(scriptOf(after[1]), app::firewallElevatedFixScript(guard->exePath()));
}

TEST_F(FirewallGuardTest, RepairRunsTheElevatedScriptThenProbesAgain) {
  ScriptedRunner runner;
  auto guard = makeGuard();
  runner.answer({printed("0 1 0")});
  EXPECT_EQ(run(guard->check()), FirewallStatus::blocked);

  runner.hold();
  // The first answer goes to the elevated script, which prints nothing, and the second to the
  // probe after it.
  runner.answer({printed(""), printed("1 0 0")});
  std::optional<FirewallStatus> fixed;
  app::spawn([](FirewallGuard* g, std::optional<FirewallStatus>* out) -> QCoro::Task<> {
    *out = co_await g->fix();
  }(guard.get(), &fixed));
  ASSERT_TRUE(testing_support::runUntil([&] { return runner.started() == 2; }));
  EXPECT_TRUE(guard->fixing());
  // Returns the status from before the repair at once instead of waiting for it. The total of
  // three requests below shows that no second script was queued.
  EXPECT_EQ(run(guard->fix()), FirewallStatus::blocked) << "a second repair does not start";
  // A probe may run while the repair waits for the user.
  runner.release();
  ASSERT_TRUE(testing_support::runUntil([&] { return fixed.has_value(); }));
  EXPECT_EQ(*fixed, FirewallStatus::allowed);
  EXPECT_FALSE(guard->fixing());
  const auto requests = runner.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(scriptOf(requests[1]), app::firewallElevatedFixScript(guard->exePath()));
  EXPECT_EQ(scriptOf(requests[2]), app::firewallProbeScript(guard->exePath()));
}

TEST_F(FirewallGuardTest, FirstRunQuestionOnlyOnAnInstalledCopyOnceAProbeSaidSomething) {
  ScriptedRunner runner;
  int announced = 0;
  auto announce = [&] { ++announced; };

  // A copy that was not installed never asks.
  auto guard = makeGuard();
  // Without the install marker the guard returns before any process is run.
  EXPECT_FALSE(run(guard->askOnce(announce)));
  EXPECT_EQ(runner.started(), 0);

  install();
  // The first probe fails: the question stays due.
  runner.answer({printed("garbage")});
  EXPECT_FALSE(run(guard->askOnce(announce)));
  // The key is written only after a probe gave a usable answer. Writing it here would use up the
  // question on a failure.
  EXPECT_FALSE(prefs->getBool(FirewallGuard::kFirstRunAskedKey).has_value());

  // A later start: the rule is missing, the user is told and the repair runs.
  auto later = makeGuard();
  // Three answers for three runs: the probe finds the rule missing, the repair prints nothing, and
  // the last probe finds the rule allowed.
  runner.answer({printed("0 0 0"), printed(""), printed("1 0 1")});
  EXPECT_TRUE(run(later->askOnce(announce)));
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(later->status(), FirewallStatus::allowed);
  EXPECT_EQ(prefs->getBool(FirewallGuard::kFirstRunAskedKey), true);
  // The stored key stops this second call, so the user is not told again.
  EXPECT_FALSE(run(later->askOnce(announce)));
  EXPECT_EQ(announced, 1);

  // Allowed at the first probe: asked, nothing to repair.
  ASSERT_TRUE(prefs->remove(FirewallGuard::kFirstRunAskedKey));
  runner.answer({printed("1 0 1")});
  // The temporary guard lives until the end of the full expression, and so through the whole wait
  // inside run(). The result is false because nobody had to be told, yet the key is set.
  EXPECT_FALSE(run(makeGuard()->askOnce(announce)));
  EXPECT_EQ(prefs->getBool(FirewallGuard::kFirstRunAskedKey), true);
  EXPECT_EQ(announced, 1);
}

class FirewalldGuardTest : public FirewallGuardTest {
 protected:
  // The base class is built first, so env.dir() exists when the mock needs it.
  FirewalldGuardTest() : mock(env.dir()) {}
  std::unique_ptr<FirewallGuard> guardOnBus() {
    // The guard gets a function that yields the bus, not a connection. It refers to this fixture,
    // so the guard must not outlive the test body.
    return makeGuard([this] { return mock.bus(); });
  }
  firewall_test::FirewalldMock mock;
};

TEST_F(FirewalldGuardTest, PortsOfTheActiveZonesDecideWhereFirewalldRuns) {
  ASSERT_TRUE(mock.ready());
  // Emptied so that the count at the end covers exactly the four checks of this test.
  platform::SystemProcessRunner().ClearRequests();
  auto guard = guardOnBus();

  // Every port open, one of them through a range.
  mock.setup({"home"}, "public", {{"home", {{"5000", "tcp"}, {"8100-8200", "tcp"}, {"5099", "udp"}}}});
  // 8182/tcp is not listed by itself but lies within 8100-8200, so ranges have to be searched as
  // well as single ports.
  EXPECT_EQ(run(guard->check()), FirewallStatus::allowed);
  EXPECT_TRUE(guard->wide());
  // Discovery open for TCP only: missing.
  mock.setup({"home"}, "public", {{"home", {{"5000", "tcp"}, {"8182", "tcp"}, {"5099", "tcp"}}}});
  EXPECT_EQ(run(guard->check()), FirewallStatus::missing);
  // Without an active zone the default zone counts.
  mock.setup({}, "public", {{"public", {{"5000", "tcp"}, {"8182", "tcp"}, {"5099", "udp"}}}});
  EXPECT_EQ(run(guard->check()), FirewallStatus::allowed);
  // Two active zones: both must open the ports.
  mock.setup({"home", "work"}, "public", {{"home", {{"1-65535", "tcp"}, {"5099", "udp"}}}});
  // The work zone has no entry and so opens nothing; one closed active zone is enough for missing,
  // whatever home allows.
  EXPECT_EQ(run(guard->check()), FirewallStatus::missing);
  EXPECT_EQ(platform::SystemProcessRunner().Requests().size(), 4u) << "the rule probe is recorded each time";
}

TEST_F(FirewalldGuardTest, RuleProbeAndPortsTogetherGiveTheWorst) {
  ASSERT_TRUE(mock.ready());
  ScriptedRunner runner;
  auto guard = guardOnBus();
  mock.setup({"home"}, "home", {{"home", {{"1-65535", "tcp"}, {"5099", "udp"}}}});
  runner.answer({printed("1 1 1")});
  // The ports are all open here, so the blocked status can come only from the rule probe.
  EXPECT_EQ(run(guard->check()), FirewallStatus::blocked);
  runner.answer({printed("1 0 0")});
  EXPECT_EQ(run(guard->check()), FirewallStatus::allowed);
  EXPECT_FALSE(guard->wide()) << "the rule probe's range holds";
  mock.setup({"home"}, "home", {{"home", {}}});
  // The runner still repeats "1 0 0", an allowing answer, but home now opens no port, and the
  // worse of the two results wins.
  EXPECT_EQ(run(guard->check()), FirewallStatus::missing);
}

TEST_F(FirewalldGuardTest, RepairOpensTheMissingPortsAtRunTimeAndPermanently) {
  ASSERT_TRUE(mock.ready());
  auto guard = guardOnBus();
  mock.setup({"home"}, "public", {{"home", {{"5000", "tcp"}}}});
  EXPECT_EQ(run(guard->check()), FirewallStatus::missing);
  EXPECT_EQ(run(guard->fix()), FirewallStatus::allowed);
  const QJsonObject home = mock.dump("home");
  // One port was open and two were missing, which makes three at run time.
  EXPECT_EQ(home.value("runtime").toVariant().toList().size(), 3);
  const QVariantList permanent = home.value("permanent").toVariant().toList();
  // Just the two added ports are permanent. The repair does not copy 5000/tcp, which was open at
  // run time, into the permanent settings.
  ASSERT_EQ(permanent.size(), 2);
  EXPECT_EQ(permanent[0].toStringList(), (QStringList{"8182", "tcp"}));
  EXPECT_EQ(permanent[1].toStringList(), (QStringList{"5099", "udp"}));
  EXPECT_EQ(mock.calls().count("addPort"), 2) << "open ports are not added again";
}

TEST_F(FirewalldGuardTest, RefusedRepairLeavesTheRealStateAndAGoneServiceIsUnknown) {
  ASSERT_TRUE(mock.ready());
  auto guard = guardOnBus();
  mock.setup({"home"}, "public", {{"home", {}}}, /*deny=*/true);
  // No check came before this. The repair ends by reading the zones again, so the refusal shows as
  // missing and not as success.
  EXPECT_EQ(run(guard->fix()), FirewallStatus::missing);
  // A service that refuses is still a service that answers, so the firewall counts as managed.
  EXPECT_FALSE(guard->unmanaged());
  EXPECT_TRUE(mock.dump("home").value("runtime").toArray().isEmpty());

  // firewalld ends: nothing answers, so nothing is known.
  mock.kill();
  EXPECT_EQ(run(guard->check()), FirewallStatus::unknown);
  EXPECT_TRUE(guard->unmanaged());
  // With no service to ask and no usable PowerShell, a repair ends as unknown too, without
  // claiming any success.
  EXPECT_EQ(run(guard->fix()), FirewallStatus::unknown);
}

}  // namespace
