// Android-GO's search for the tablet's group: which peer is picked, when the PC yields a busy
// link, how often the scan restarts, and what undoing an attempt leaves of another tablet's link.
#include "tests/ui_wfd/wfd_dialog_fixture.h"

#include "app/ui/kit/buttons/qel_button.h"

#include <QTest>

namespace wfd_ui_test {
namespace {

class WfdAndroidGo : public WfdDialogTest {
 public:
  // The tablet asks, is approved by its code and the search starts.
  void approve(const Tablet& t) {
    ask({t.request()});
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(runUntil([&] { return phase() == "authing" && codePanel(); }));
    typeCode(QStringLiteral("246810"));
    ASSERT_TRUE(runUntil([&] { return phase() == "connecting"; }, 2000));
  }
  // Runs until the PC asks to join a peer; answers that peer and the number of peer-list reads
  // made by then (the search's polls).
  std::pair<std::string, int> joined(qint64 limitMs = 35000) {
    const bool asked = runUntil([&] { return wfd->count("connect_peer") > 0; }, limitMs, 150);
    if (!asked) return {"", wfd->count("peer_list")};
    return {wfd->plugin().textArgs("connect_peer", "id").front(), wfd->count("peer_list")};
  }
};

TEST_F(WfdAndroidGo, PeerChoice) {
  struct Case {
    const char* what;
    std::string name;
    std::string wdName;
    std::vector<std::pair<std::string, std::string>> peers;
    std::string picked;  // empty: none
    int atPoll;          // the poll it is picked at (0: any)
  } cases[] = {
      {"the Wi-Fi Direct name, the last of several", "Galaxy Tab", "Emu-Tab",
       {{"aa:01", "emu-tab"}, {"aa:02", "Other"}, {"aa:03", "EMU-TAB"}}, "aa:03", 1},
      {"else a peer whose name contains the tablet's", "Galaxy Tab", "",
       {{"aa:01", "Other"}, {"aa:02", "DIRECT-x1-Galaxy Tab S9"}}, "aa:02", 1},
      {"else the only peer, from the 20th poll", "Galaxy Tab", "", {{"aa:01", "DIRECT-x1-Android"}}, "aa:01", 20},
      {"an empty name matches no group", "", "", {{"aa:01", "DIRECT-x1-Android"}}, "aa:01", 20},
      {"never one of two unnamed peers", "Galaxy Tab", "", {{"aa:01", "DIRECT-a"}, {"aa:02", "DIRECT-b"}}, "", 0},
      {"a named tablet never takes a stranger", "Galaxy Tab", "Emu-Tab", {{"aa:01", "DIRECT-x1-Android"}}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wfd->methods.clear();
    wfd->plugin().calls.clear();
    wfd->plugin().peers = c.peers;
    Tablet t(c.name, c.wdName);
    approve(t);
    const auto [id, polls] = joined();
    EXPECT_EQ(id, c.picked);
    if (c.atPoll) {
      EXPECT_EQ(polls, c.atPoll);
    }
    if (c.picked.empty()) {
      EXPECT_EQ(polls, 200);
      EXPECT_TRUE(runUntil([&] { return phase() == "failed"; }, 1000));
    }
    QTest::keyClick(dialog()->closeButton(), Qt::Key_Return);
    settle();
    ASSERT_FALSE(app::WifiDirectHostDialog::isOpen());
  }
}

TEST_F(WfdAndroidGo, ABusyLinkIsYieldedOnceFromThe18thPollAndItsPeerIsNeverACandidate) {
  // The PC is a client of another tablet's group whose peer carries this tablet's name.
  auto& p = wfd->plugin();
  p.connected = true;
  p.peerId = "bb:02";
  p.localIp = "192.168.49.20";
  p.peers = {{"bb:02", "Emu-Tab"}};
  releaseAnswer = true;
  Tablet t("Galaxy Tab", "Emu-Tab");
  approve(t);
  ASSERT_TRUE(runUntil([&] { return wfd->count("leave_link") == 1; }, 5000, 150));
  EXPECT_EQ(wfd->count("peer_list"), 18);
  EXPECT_EQ(wfd->count("connect_peer"), 0);
  EXPECT_EQ(released, QStringList{t.id});
  EXPECT_TRUE(logged(QStringLiteral("chua thay may moi, link dang ban -> nhuong P2P truoc roi do tiep")));
  // The link given up, the scan restarts and the tablet's group is free to join.
  const auto [id, polls] = joined();
  EXPECT_EQ(id, "bb:02");
  EXPECT_TRUE(logged(QStringLiteral("dung lai watcher sau khi roi link")));
  const auto leave = std::find(wfd->methods.begin(), wfd->methods.end(), "leave_link");
  ASSERT_NE(leave, wfd->methods.end());
  EXPECT_EQ(*(leave + 1), "scan_peers");
  EXPECT_EQ(wfd->count("leave_link"), 1);
  EXPECT_EQ(released, QStringList{t.id});  // not asked again before the join
  ASSERT_TRUE(runUntil([&] { return phase() == "connected"; }, 3000));
}

TEST_F(WfdAndroidGo, TheScanRestartsAtMostThreeTimesFiftyPollsApart) {
  Tablet t("Galaxy Tab", "Emu-Tab");
  approve(t);
  std::vector<int> restartPolls;
  int scans = wfd->count("scan_peers");
  EXPECT_EQ(scans, 1);  // started with the attempt
  while (phase() == "connecting" && clock.nowMs() < 60000) {
    run(150, 150);
    if (wfd->count("scan_peers") > scans) {
      scans = wfd->count("scan_peers");
      restartPolls.push_back(wfd->count("peer_list"));
    }
  }
  EXPECT_EQ(restartPolls, (std::vector<int>{50, 100, 150}));
  EXPECT_EQ(phase(), "failed");
  EXPECT_TRUE(logged(QStringLiteral("~8 s chua thay may moi -> dung lai watcher (3)")));
}

TEST_F(WfdAndroidGo, UndoingWhileLinkedToAnotherTabletOnlyStopsTheScan) {
  auto& p = wfd->plugin();
  p.connected = true;
  p.peerId = "cc:03";
  p.localIp = "192.168.49.30";
  Tablet t("Galaxy Tab", "Emu-Tab");
  ask({t.request()});
  ASSERT_NE(open(), nullptr);
  ASSERT_TRUE(runUntil([&] { return phase() == "authing" && codePanel(); }));
  QTest::mouseClick(codePanel()->findChild<app::ui::QelButton*>(QStringLiteral("pair-cancel")), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return wfd->count("stop_scan") == 1; }, 1000));
  EXPECT_EQ(wfd->count("disconnect_peer"), 0);
  EXPECT_TRUE(p.connected);
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
}

}  // namespace
}  // namespace wfd_ui_test
