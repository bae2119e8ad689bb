// The clean-up of the program's own Wi-Fi Direct pairings at the first start of its group.
#include <algorithm>

#include "host/links/wifi_direct/owner/stale_pairings.h"
#include "tests/wfd_owner/owner_fixture.h"

namespace wfd_owner_test {
namespace {

using host::wfd::NoteOwnPairing;
using host::wfd::OwnPairings;

void Paired(const std::string& id, const std::string& name) { air::AddPeer(air::PeerSpec{id, name, true, true}); }

// Sorted, so the comparisons below don't depend on the order in which the air lists its pairings.
std::vector<std::string> StoredIds() {
  std::vector<std::string> ids;
  for (const auto& p : air::StoredPairings()) ids.push_back(p.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

air::Outcome Status(int32_t status) {
  air::Outcome o;
  o.status = status;
  return o;
}

class StalePairings : public OwnerTest {
 protected:
  // The clean-up on a worker of the plugin's, as the group's start runs it.
  // timeOut: the clock may jump over its waits for the system's answers, once the air's journal
  // shows `reached` (the call whose answer never comes).
  void RunCleanUp(bool timeOut = false, const std::string& reached = {}) {
    ASSERT_TRUE(host::Workers().Start("test-stale", [] { host::wfd::RemoveStalePairings(); }));
    // Without this wait the clock could jump while the search is still being answered, and the run
    // could end in the search's time-out instead of the unpair's.
    if (!reached.empty()) {
      ASSERT_TRUE(Until([&] { return Journaled(reached) == 1; }));
    }
    // A failed ASSERT leaves this helper but not the test that called it, so the test's own checks
    // still run.
    ASSERT_TRUE(Settle(timeOut));
  }
};

TEST_F(StalePairings, OnlyTheProgramsOwnPairingsAreRemoved) {
  Paired("peer-1", "Tab 1");
  Paired("printer", "Office printer");
  Paired("peer-2", "Tab 2");
  Paired("peer-3", "Tab 3");
  // "peer-gone" is recorded but was never paired in the air. It gets no log line and isn't
  // counted: the total below is 3, not 4.
  for (const char* id : {"peer-1", "peer-2", "peer-3", "peer-gone"}) NoteOwnPairing(id);
  air::ScriptUnpair("peer-3", Status(3));
  RunCleanUp();
  const auto lines = LogLines("[p2p wgo ");
  // One line for each of the three peers tried, then the closing count. Tab 3 answered with status
  // 3, so it counts as tried but not removed: 2/3.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("] go ghep cu 'Tab 1': status=0"), std::string::npos);
  EXPECT_NE(lines[1].find("] go ghep cu 'Tab 2': status=0"), std::string::npos);
  EXPECT_NE(lines[2].find("] go ghep cu 'Tab 3': status=3"), std::string::npos);
  EXPECT_NE(lines[3].find("] go 2/3 ban ghep WD cu (vai PC-GO khong dung)"), std::string::npos);
  EXPECT_EQ(StoredIds(), (std::vector<std::string>{"peer-3", "printer"}));
  // The stored ids alone would not reveal an unpair that was tried and failed; the journal shows
  // that the printer was never asked.
  EXPECT_EQ(Journaled("unpair printer"), 0);
  // What stays paired stays recorded; what is gone leaves the record.
  EXPECT_EQ(OwnPairings(), std::vector<std::string>{"peer-3"});
}

TEST_F(StalePairings, NothingOfOursNothingLogged) {
  Paired("printer", "Office printer");
  RunCleanUp();
  // Now the record holds an id with no pairing behind it. The clean-up drops it from the record
  // without a log line, as the last check shows.
  NoteOwnPairing("peer-old");
  RunCleanUp();
  EXPECT_TRUE(LogLines("[p2p").empty());
  EXPECT_EQ(StoredIds(), std::vector<std::string>{"printer"});
  EXPECT_TRUE(OwnPairings().empty());
}

TEST_F(StalePairings, EveryWaitIsBoundedAndEveryFailureLogged) {
  // `lines` holds one fragment for each expected log line, in order, and an empty list means
  // silence. Status 1 counts as removed (1/1), while a failed or unanswered unpair doesn't (0/1).
  // `never` lets the clock jump, and `reached` stays empty where the search itself hangs, as no
  // unpair is then journaled.
  struct Case {
    const char* what;
    std::function<void()> script;
    std::vector<std::string> lines;
    bool never;
    std::string reached;
  } cases[] = {
      {"the search never answers", [] { air::ScriptFindAll(Never()); }, {"] go ghep cu loi: qua han 10 s"}, true, {}},
      {"the search fails", [] { air::ScriptFindAll(Failing(static_cast<int32_t>(0x8007048F), "no radio")); },
       {"] go ghep cu loi: no radio"}, false, {}},
      {"an unpair never answers", [] { air::ScriptUnpair("peer-1", Never()); },
       {"] go ghep cu 'Tab 1' loi", "] go 0/1 ban ghep WD cu"}, true, "unpair peer-1"},
      {"an unpair fails", [] { air::ScriptUnpair("peer-1", Failing(static_cast<int32_t>(0x80004005), "x")); },
       {"] go ghep cu 'Tab 1' loi", "] go 0/1 ban ghep WD cu"}, false, {}},
      {"already unpaired by another program", [] { air::ScriptUnpair("peer-1", Status(1)); },
       {"] go ghep cu 'Tab 1': status=1", "] go 1/1 ban ghep WD cu"}, false, {}},
      {"its pairing cannot be read", [] { air::FailIsPaired("peer-1", static_cast<int32_t>(0x80004005)); }, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    air::Reset();
    Paired("peer-1", "Tab 1");
    NoteOwnPairing("peer-1");
    c.script();
    // Taken after the set-up, so that lines of the earlier cases don't count.
    const size_t mark = LogMark();
    RunCleanUp(c.never, c.reached);
    const auto lines = LinesSince(mark, "[p2p");
    // Stops here on a different count, as the loop uses one index for both lists.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
  }
}

TEST_F(StalePairings, RunsOnceAtTheFirstStartOfTheGroup) {
  Paired("peer-1", "Tab 1");
  NoteOwnPairing("peer-1");
  StartGroup();
  // The closing count marks the end of the clean-up's work, so the stop that follows can't cut it
  // short.
  ASSERT_TRUE(Until([&] { return !LogLines("] go 1/1 ban ghep WD cu").empty(); }));
  Call("wgo_stop");
  ASSERT_TRUE(Settle());
  // Both paired and recorded, which is just what a clean-up would remove. That peer-2 survives the
  // second start shows that none ran.
  Paired("peer-2", "Tab 2");
  NoteOwnPairing("peer-2");
  StartGroup();
  Call("wgo_stop");
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(LogLines("'Tab 2'").empty());
  EXPECT_EQ(StoredIds(), std::vector<std::string>{"peer-2"});
}

TEST_F(StalePairings, TheRecordKeepsTheNewestIds) {
  for (int i = 0; i < 70; ++i) NoteOwnPairing("peer-" + std::to_string(i));
  // After 70 notes the record holds peer-6 to peer-69, which is 64 ids. Noting peer-10 again moves
  // it to the end and drops nothing; a second copy would have pushed peer-6 out. The empty id is
  // ignored, or it would now be the last.
  NoteOwnPairing("peer-10");
  NoteOwnPairing("");
  const auto ids = OwnPairings();
  ASSERT_EQ(ids.size(), host::wfd::kMaxOwnPairings);
  EXPECT_EQ(ids.front(), "peer-6");
  EXPECT_EQ(ids.back(), "peer-10");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "peer-10"), 1);
}

}  // namespace
}  // namespace wfd_owner_test
