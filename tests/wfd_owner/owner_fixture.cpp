/*
 * Gives each test a fresh plugin on clean shared state, and the means to drive it and to wait for
 * its workers. A test calls through the messenger; the workers then change host::State(), the log
 * and the air's journal, and the helpers here read those back. Waiting limits count real
 * milliseconds, while the workers sleep on a manual clock that the waiting helpers let run only
 * for their own duration. State, clock and air are shared by the whole process, so a test has to
 * end its workers before the next one resets anything.
 */
#include "tests/wfd_owner/owner_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/links/wifi_direct/owner/wifi_direct_owner.h"
#include "host/process_log.h"
#include "platform/net/wlan.h"
#include "tests/support/qt_app.h"

namespace wfd_owner_test {

// A key given twice keeps its last value, since the pairs are assigned into the map in order.
EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> kv) {
  EncodableMap m;
  for (const auto& [k, v] : kv) m[EncodableValue(k)] = v;
  return EncodableValue(std::move(m));
}

EncodableValue Name(const std::string& name) { return Args({{"name", EncodableValue(name)}}); }

std::string Text(const EncodableValue& map, const char* key) {
  const auto* m = engine::AsMap(map);
  if (!m) return "<none>";
  return engine::GetString(*m, key).value_or("<none>");
}

// A missing key also gives false, so a check for false does not prove that the key is in the
// reply.
bool Flag(const EncodableValue& map, const char* key) {
  const auto* m = engine::AsMap(map);
  return m && engine::GetBool(*m, key).value_or(false);
}

// The result refers into the given map, which must outlive it. The static empty list gives the
// fallback a lifetime of its own, so callers can take size() or empty() without a null check.
const EncodableList& List(const EncodableValue& map, const char* key) {
  static const EncodableList empty;
  const auto* m = engine::AsMap(map);
  const EncodableList* list = m ? engine::GetList(*m, key) : nullptr;
  return list ? *list : empty;
}

// Allocated once and never deleted, so no destructor runs on it at program exit while some thread
// may still be using it.
testing_support::ManualWfdClock& TestClock() {
  static auto* clock = new testing_support::ManualWfdClock();
  return *clock;
}

rt::EndpointPair Pair(const std::string& local, const std::string& remote) {
  rt::EndpointPair pair;
  pair.LocalHostName = rt::HostName{local};
  pair.RemoteHostName = rt::HostName{remote};
  return pair;
}

air::Outcome Complete(int delayMs) {
  air::Outcome o;
  o.delayMs = delayMs;
  return o;
}

air::Outcome Null() {
  air::Outcome o;
  o.kind = air::Outcome::Kind::Null;
  return o;
}

// An accept with this outcome stays pending and its name stays in inProgress. Waits on it time out
// only when the clock is moved with outsideToo.
air::Outcome Never() {
  air::Outcome o;
  o.kind = air::Outcome::Kind::Never;
  return o;
}

air::Outcome Failing(int32_t hr, const std::string& message) {
  air::Outcome o;
  o.kind = air::Outcome::Kind::Error;
  o.hr = hr;
  o.message = message;
  return o;
}

namespace {

// Back to the state the program starts with (the plugin has no reset of its own).
void ResetOwnerState() {
  // The locks are taken one after another and never nested, so this function sets no lock order.
  // It expects idle workers: one still running could write old results into the fresh state.
  auto& s = host::State();
  {
    std::lock_guard lock(s.ownerLock);
    s.owner = host::GroupOwnerState{};
    // The run number is not reset here, so a test must take it from OwnerRun() and not assume a
    // starting value.
    auto& own = host::wfd::OwnerRun();
    own.clientTokens.clear();
    own.liveGeneration = 0;
    own.lostGeneration = 0;
  }
  {
    std::lock_guard lock(s.legacyGroupLock);
    s.legacyGroup = host::LegacyGroupState{};
  }
  {
    std::lock_guard lock(s.ownerHandleLock);
    s.publisher.reset();
    s.listener.reset();
  }
  {
    std::lock_guard lock(s.legacyPublisherLock);
    s.legacyPublisher.reset();
  }
  {
    // The handle belonged to the previous test's system root.
    std::lock_guard lock(s.wlanLock);
    s.wlanHandle = 0;
    s.wlanLastNote.clear();
  }
  s.selfStop = false;
  s.keepTuned = false;
  s.cleanupStarted = false;
}

}  // namespace

void OwnerTest::SetUp() {
  env_ = std::make_unique<testing_support::TempEnv>();
  testing_support::qtApp();
  air::Reset();
  air::ClearJournal();
  host::SetWfdClock(&TestClock());
  TestClock().SetAutoAdvance(false);
  // Comes before the reset, so that no worker of an earlier test writes into the new state. The
  // clock stands still here, so a worker sleeping on it would use up the whole 30 s.
  ASSERT_TRUE(host::Workers().WaitIdle(30000));
  ResetOwnerState();
  logPath_ = (env_->dir() / host::kLogFileName).string();
  host::Log().OpenAt(logPath_);
  messenger_ = std::make_unique<engine::BinaryMessenger>();
  // The plugin is given a raw pointer to the messenger, hence it is made after it and destroyed
  // before it in TearDown.
  plugin_ = host::WifiDirectPlugin::Create(messenger_.get());
}

void OwnerTest::TearDown() {
  // The log and journal are collected before the cleanup below, whose own stop lines would
  // otherwise be mixed into the report.
  if (HasFailure()) {
    std::string journal;
    for (const auto& entry : air::Journal()) journal += entry + "\n";
    ADD_FAILURE() << "log:\n" << LogText() << "journal:\n" << journal;
  }
  // Whatever still runs ends: the group's workers with its stop, accepts with the new run.
  Call("wgo_stop");
  Call("remove_group");
  // outsideToo lets waits for runtime operations time out as well; an accept scripted as Never
  // would otherwise keep its worker running.
  EXPECT_TRUE(Settle(true)) << "workers still running";
  plugin_.reset();
  messenger_.reset();
  // The handles are released while the air and the private system root still exist; both are taken
  // down further below, the root last.
  ResetOwnerState();
  host::Log().CloseForTest();
  air::Reset();
  env_.reset();
}

// The reply may come inside Invoke or later from the event loop, and runUntil covers both. Without
// a reply the caller gets an error value, so its own checks fail instead of reading an empty
// optional.
MethodReply OwnerTest::Call(const std::string& method, EncodableValue args) {
  std::optional<MethodReply> reply;
  messenger_->Invoke(engine::BinaryMessenger::Side::kApp, host::kWifiDirectChannel,
                     engine::MethodCall{method, std::move(args)}, [&](MethodReply r) { reply = std::move(r); });
  EXPECT_TRUE(testing_support::runUntil([&] { return reply.has_value(); }));
  return reply.value_or(MethodReply::Error("no reply"));
}

EncodableValue OwnerTest::WgoStatus() { return Call("wgo_status").value; }

// The condition is tested before the deadline, so it is tried at least once even with a limit of
// 0. The loop only sleeps in between, so the condition must come about through other threads or
// through what it calls itself.
bool OwnerTest::Until(const std::function<bool()>& cond, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool OwnerTest::UntilMoving(const std::function<bool()>& cond, bool outsideToo, int limitMs) {
  TestClock().SetAutoAdvance(true, outsideToo);
  const bool met = Until(cond, limitMs);
  // Switched off after a timeout too, so the next step of the test finds the clock standing again.
  TestClock().SetAutoAdvance(false);
  return met;
}

// Waits for every worker, the keep-tuned one included. That one runs as long as its group does, so
// a test stops the group first or the wait runs to its 60 s limit.
bool OwnerTest::Settle(bool outsideToo) {
  TestClock().SetAutoAdvance(true, outsideToo);
  const bool idle = host::Workers().WaitIdle(60000);
  TestClock().SetAutoAdvance(false);
  return idle;
}

void OwnerTest::StartGroup() {
  // The mark keeps lines of an earlier run in the same test from ending the wait at once. Success
  // and error both end it, so a caller that needs the group up checks ok itself.
  const size_t mark = LogMark();
  ASSERT_TRUE(Call("wgo_start").value == EncodableValue(true));
  // The start worker's last line: the group is up, or its error.
  ASSERT_TRUE(UntilMoving([&] {
    return !LinesSince(mark, "] GO Started (listener san sang)").empty() || !LinesSince(mark, "] GO loi: ").empty();
  }));
}

// Two waits are needed: inProgress is also empty before the request has been handled, so the
// second wait alone could end too early. The log line shows that the request was decided, and
// after it an absent name means that the accept is over.
void OwnerTest::Request(const std::string& id, const std::string& name, const air::Outcome& accept,
                        const std::optional<std::vector<rt::EndpointPair>>& pairs) {
  const size_t mark = LogMark();
  air::RequestConnection(air::PeerSpec{id, name}, accept, pairs);
  // The request is decided (one line names it), then its accept, if any, ends.
  const std::string folded = host::WifiDirectPlugin::FoldName(name);
  ASSERT_TRUE(Until([&] { return !LinesSince(mark, "ConnectionRequested").empty(); }));
  ASSERT_TRUE(UntilMoving([&] {
    auto& s = host::State();
    std::lock_guard lock(s.ownerLock);
    return !s.owner.inProgress.count(folded);
  }));
}

std::string OwnerTest::LogText() const {
  // Binary mode keeps the text equal to the bytes in the file, so a size taken by LogMark is valid
  // as an offset in a later read.
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> OwnerTest::LogLines(const std::string& containing) const { return LinesSince(0, containing); }

std::vector<std::string> OwnerTest::LinesSince(size_t mark, const std::string& containing) const {
  const std::string text = LogText();
  std::istringstream in(mark < text.size() ? text.substr(mark) : std::string());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.find(containing) != std::string::npos) out.push_back(line);
  return out;
}

int OwnerTest::Journaled(const std::string& prefix) { return static_cast<int>(JournalFrom(prefix).size()); }

// rfind with position 0 matches at the start of an entry only, so "advert " does not find an entry
// that has the word further on.
std::vector<std::string> OwnerTest::JournalFrom(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : air::Journal())
    if (entry.rfind(prefix, 0) == 0) out.push_back(entry);
  return out;
}

std::string OwnerTest::LastEvent() {
  auto& s = host::State();
  std::lock_guard lock(s.ownerLock);
  return s.owner.lastEvent;
}

// Counts records, not live connections: a client whose group was lost is still in the list with
// connected=false.
int OwnerTest::Clients() {
  auto& s = host::State();
  std::lock_guard lock(s.ownerLock);
  return static_cast<int>(s.owner.clients.size());
}

// Calling it again with the same guid changes that station's state, which is how a test makes a
// card leave its network.
void OwnerTest::AddStation(const std::string& guid, const std::string& description, bool connected) {
  platform::WlanAddInterface(platform::WlanInterface{guid, description, connected ? 1u : 4u});
}

}  // namespace wfd_owner_test
