// The legacy access-point group through the channel: create_group, status, remove_group.
#include "tests/wfd_owner/owner_fixture.h"

namespace wfd_owner_test {
namespace {

// The first test searches the whole log for both strings, so they have to be text that no ordinary
// log line would contain by chance.
constexpr const char* kSsid = "DIRECT-qe-QEL";
constexpr const char* kPass = "Zq7-sEcret-pa55";

// The error stays Success here, so a scripted failure shows itself by the status alone. Created
// with event=false stands for a publisher that never gets as far as Started.
air::PublisherStep Step(rt::PublisherStatus status, int reads = 0, bool event = true) {
  return air::PublisherStep{status, rt::WiFiDirectError::Success, reads, event};
}

// Reads the shared state under its lock instead of asking the channel, which lets Until poll it
// every millisecond without a call and a reply each time.
bool Ok() {
  auto& s = host::State();
  std::lock_guard lock(s.legacyGroupLock);
  return s.legacyGroup.ok;
}

std::string Error() {
  auto& s = host::State();
  std::lock_guard lock(s.legacyGroupLock);
  return s.legacyGroup.error;
}

class LegacyGroup : public OwnerTest {
 protected:
  EncodableValue GroupStatus() { return Call("status").value; }

  void ExpectCleared() {
    const EncodableValue status = GroupStatus();
    EXPECT_FALSE(Flag(status, "running"));
    EXPECT_FALSE(Flag(status, "ok"));
    EXPECT_EQ(Text(status, "ssid"), "");
    EXPECT_EQ(Text(status, "pass"), "");
    EXPECT_EQ(Text(status, "error"), "");
  }
};

TEST_F(LegacyGroup, CreationShowsItsPhasesThenTheSystemsNetworkNeverLogged) {
  air::SetLegacyNetwork(kSsid, kPass);
  // Started shows only after two reads, so the first read still sees Created (0). That keeps the
  // creation waiting on the clock long enough for its phase text to be seen.
  air::ScriptPublisher({Step(rt::PublisherStatus::Started, 2)});
  const MethodReply created = Call("create_group");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created.value, EncodableValue(true));
  EncodableValue status = GroupStatus();
  EXPECT_TRUE(Flag(status, "running"));
  EXPECT_FALSE(Flag(status, "ok"));
  // The clock stands still: the creation waits after its first read.
  ASSERT_TRUE(Until([] { return Error() == "chờ Started… (status=0, 0)"; }));
  // Letting the clock jump ends the wait between reads; the next reads then find Started.
  ASSERT_TRUE(UntilMoving([] { return Ok(); }));
  status = GroupStatus();
  EXPECT_TRUE(Flag(status, "running"));
  EXPECT_EQ(Text(status, "ssid"), kSsid);
  EXPECT_EQ(Text(status, "pass"), kPass);
  EXPECT_EQ(Text(status, "error"), "");
  EXPECT_FALSE(Flag(status, "internetAlive"));
  EXPECT_EQ(Text(status, "internetName"), "");
  // The seven keys are running, ok, ssid, pass, error, internetAlive and internetName, each read
  // above. A key added to or dropped from the reply fails here.
  EXPECT_EQ(engine::AsMap(status)->size(), 7u);
  EXPECT_EQ(JournalFrom("advert "), std::vector<std::string>{"advert auto=1 listen=1 methods= legacy=1"});

  Call("remove_group");
  ASSERT_TRUE(Settle());
  ExpectCleared();
  EXPECT_EQ(Journaled("publisher.stop"), 1);
  // Searched after the removal, so the lines written by the removal are covered as well as those
  // of the creation.
  EXPECT_EQ(LogText().find(kPass), std::string::npos);
  EXPECT_EQ(LogText().find(kSsid), std::string::npos);
}

// A failure leaves running true and ok false with the reason in error, and only remove_group
// clears them. The cases share one fixture, so the ExpectCleared that ends a case is also the
// starting state of the next.
TEST_F(LegacyGroup, AFailedCreationStaysRunningUntilRemoved) {
  struct Case {
    const char* what;
    std::function<void()> script;
    std::string error;
  } cases[] = {
      {"aborts", [] { air::ScriptPublisher({Step(rt::PublisherStatus::Aborted)}); },
       "Publisher không Started (status cuối=3; 0=Created 1=Started 2=Stopped 3=Aborted)"},
      {"stays Created", [] { air::ScriptPublisher({Step(rt::PublisherStatus::Created, 0, false)}); },
       "Publisher không Started (status cuối=0; 0=Created 1=Started 2=Stopped 3=Aborted)"},
      {"Start raises", [] { air::FailPublisherStart(static_cast<int32_t>(0x8007001F), "radio busy"); },
       "WinRT lỗi: radio busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The network is set although the creation will fail, so an empty ssid and pass in the status
    // mean that the failure published nothing, not that there was nothing to publish.
    air::SetLegacyNetwork(kSsid, kPass);
    c.script();
    Call("create_group");
    // Settle moves the clock, which the "stays Created" case needs: its reads have to run out
    // before the error is set.
    ASSERT_TRUE(Settle());
    EncodableValue status = GroupStatus();
    EXPECT_TRUE(Flag(status, "running"));
    EXPECT_FALSE(Flag(status, "ok"));
    EXPECT_EQ(Text(status, "ssid"), "");
    EXPECT_EQ(Text(status, "pass"), "");
    EXPECT_EQ(Text(status, "error"), c.error);
    Call("remove_group");
    ASSERT_TRUE(Settle());
    ExpectCleared();
  }
}

TEST_F(LegacyGroup, RemoveWithoutAGroupClearsEverything) {
  const MethodReply reply = Call("remove_group");
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply.value.IsNull());
  ASSERT_TRUE(Settle());
  ExpectCleared();
  // The prefix "publisher." takes in both publisher.start and publisher.stop, so a removal with no
  // group must not touch a publisher at all.
  EXPECT_EQ(Journaled("publisher."), 0);
}

TEST_F(LegacyGroup, ASecondCreateRestartsAndARemovalWinsOverACreation) {
  air::SetLegacyNetwork(kSsid, kPass);
  // One step is scripted for the first creation, which stays at Created. The second creation
  // reaches ok without a script of its own.
  air::ScriptPublisher({Step(rt::PublisherStatus::Created, 0, false)});
  Call("create_group");
  // Only the beginning is compared, as the numbers in brackets may differ. Waiting for it makes
  // sure the second create meets a creation that is still under way.
  ASSERT_TRUE(Until([] { return Error().rfind("chờ Started…", 0) == 0; }));
  Call("create_group");
  ASSERT_TRUE(Settle());
  EncodableValue status = GroupStatus();
  EXPECT_TRUE(Flag(status, "ok"));
  EXPECT_EQ(Text(status, "pass"), kPass);
  // Two starts and one stop: the restart stopped the first publisher, and the second is still
  // running.
  EXPECT_EQ(Journaled("publisher.start"), 2);
  EXPECT_EQ(Journaled("publisher.stop"), 1);

  air::ScriptPublisher({Step(rt::PublisherStatus::Created, 0, false)});
  Call("create_group");
  ASSERT_TRUE(Until([] { return Error().rfind("chờ Started…", 0) == 0; }));
  Call("remove_group");
  ASSERT_TRUE(Settle());
  ExpectCleared();
  {
    auto& s = host::State();
    // The status reply does not show the handle, so it is looked at directly. A creation that went
    // on after the removal could leave a publisher here although the status looks cleared.
    std::lock_guard lock(s.legacyPublisherLock);
    EXPECT_FALSE(s.legacyPublisher.has_value());
  }
}

TEST_F(LegacyGroup, CallsInQuickSuccessionEndAsTheLastOneSays) {
  air::SetLegacyNetwork(kSsid, kPass);
  // Removals follow the creates with i = 2, 5, 8 and 11, so the loop ends on a removal and the
  // create after it has to win. Nothing settles in between, so calls can overtake the workers of
  // earlier ones.
  for (int i = 0; i < 12; ++i) {
    Call("create_group");
    if (i % 3 == 2) Call("remove_group");
  }
  Call("create_group");
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Flag(GroupStatus(), "ok"));
  EXPECT_EQ(Text(GroupStatus(), "error"), "");
  Call("remove_group");
  ASSERT_TRUE(Settle());
  ExpectCleared();
}

}  // namespace
}  // namespace wfd_owner_test
