// Every way the link procedures fail, each from its scripted cause, in both interface languages:
// the text shown in the banner is the reason the tablet is told.
#include "tests/ui_wfd/wfd_dialog_fixture.h"
#include "tests/support/qt_app.h"

#include "app/common/ui_language.h"
#include "app/ui/kit/surfaces/elided_text.h"

#include <QTest>

namespace wfd_ui_test {
namespace {

// Runs pairing attempts that are scripted to fail and follows the reason to the dialog's state,
// the message sent to the tablet, and the banner. Each table row scripts the fake plugin at two
// moments: before the tablet asks, and after the code has been typed. One parameterised test walks
// the whole table in one language. The rows share a fixture and a plugin, so each pass clears the
// recorded calls and scripted errors at its start and puts the plugin's fields back at its end.
struct FailureCase {
  const char* name;
  const char* role;
  // Before the tablet asks, and once it is approved.
  std::function<void(WfdDialogTest&)> before;
  // Called once the phase is "connecting" or already "failed", so a row whose group never started
  // gets the call too and passes nothing.
  std::function<void(WfdDialogTest&)> approved;
  const char* english;
  const char* vietnamese;
  // The longest wait for "failed", not the expected duration. The row that speaks of 75 seconds
  // allows 80000 ms.
  qint64 limitMs;
  // True asks for at least one undo call; false asks that disconnect_peer was not called.
  bool undoesWifiDirect = true;
};

// Created on first use and never deleted. As a free function it can be reached from the table's
// lambdas, which capture nothing.
const Tablet& tablet() {
  static const Tablet* t = new Tablet("Galaxy Tab", "Emu-Tab");
  return *t;
}

// Lists a peer under the same "Emu-Tab" name the tablet is built with. The first row leaves it out
// and gets the "could not find" text.
void matchingPeer(WfdDialogTest& f) { f.wfd->plugin().peers = {{"aa:01", "Emu-Tab"}}; }
void nothing(WfdDialogTest&) {}

const FailureCase kCases[] = {
    {"no tablet group found", "ago", nothing, nothing,
     "Could not find the tablet Wi-Fi Direct group after approval. Try again.",
     "Không thấy nhóm Wi-Fi Direct của máy tính bảng sau khi duyệt. Thử lại.", 40000},
    {"connect refused while the PC hosts a group", "ago",
     [](WfdDialogTest& f) {
       matchingPeer(f);
       // The peer is listed as well, so the refusal comes from the running group and not from an
       // empty search.
       f.wfd->plugin().wgoRunning = true;
     },
     nothing, "The PC is hosting a Wi-Fi Direct group — update QEL on the tablet so it can join that group.",
     "Máy tính đang giữ nhóm Wi-Fi Direct cho máy khác — cập nhật QEL trên máy tính bảng để vào nhóm đó.", 5000},
    {"link did not come up", "ago",
     [](WfdDialogTest& f) {
       matchingPeer(f);
       f.wfd->plugin().joinNever = true;
     },
     nothing, "Wi-Fi Direct did not connect (timed out). Try again.",
     "Wi-Fi Direct không nối được (quá thời gian chờ). Thử lại.", 215000, false},
    {"connected but without an address", "ago",
     [](WfdDialogTest& f) {
       matchingPeer(f);
       // A link without an address counts as not connected: this row expects the same text and the
       // same long limit as a join that never finishes.
       f.wfd->plugin().joinIp = "";
     },
     nothing, "Wi-Fi Direct did not connect (timed out). Try again.",
     "Wi-Fi Direct không nối được (quá thời gian chờ). Thử lại.", 215000, false},
    {"plugin error with fail", "ago",
     [](WfdDialogTest& f) {
       matchingPeer(f);
       // The three plugin error rows use different words and letter cases. Each expects the
       // plugin's text unchanged after "WD: ", within 5 seconds instead of the long link wait.
       f.wfd->plugin().joinError = "connect failed (4)";
     },
     nothing, "WD: connect failed (4)", "WD: connect failed (4)", 5000},
    {"plugin error with error", "ago",
     [](WfdDialogTest& f) {
       matchingPeer(f);
       f.wfd->plugin().joinError = "Group formation Error";
     },
     nothing, "WD: Group formation Error", "WD: Group formation Error", 5000},
    {"plugin error with lỗi", "ago",
     [](WfdDialogTest& f) {
       matchingPeer(f);
       f.wfd->plugin().joinError = "Lỗi tạo nhóm";
     },
     nothing, "WD: Lỗi tạo nhóm", "WD: Lỗi tạo nhóm", 5000},
    {"Wi-Fi Direct channel error", "ago", matchingPeer,
     [](WfdDialogTest& f) { f.wfd->failures["client_status"] = {"radio_gone", "the radio went away"}; },
     "WD: radio_gone the radio went away", "WD: radio_gone the radio went away", 5000, false},
    {"PC group did not start", "wgo", [](WfdDialogTest& f) { f.wfd->plugin().startFails = true; }, nothing,
     "The PC could not start its Wi-Fi Direct group (khong tao duoc group).",
     "Máy tính không bật được nhóm Wi-Fi Direct (khong tao duoc group).", 5000},
    {"PC group start throws", "wgo",
     [](WfdDialogTest& f) { f.wfd->failures["wgo_start"] = {"busy", "radio busy"}; }, nothing,
     "The PC could not start its Wi-Fi Direct group (busy radio busy).",
     "Máy tính không bật được nhóm Wi-Fi Direct (busy radio busy).", 5000},
    {"Windows refused the client", "wgo", nothing,
     [](WfdDialogTest& f) {
       // Refused after the group expects the name (expecting it clears an older refusal).
       ASSERT_TRUE(f.runUntil([&] { return f.wfd->count("wgo_expect") == 1; }, 3000));
       // Written in capitals while the tablet is "Emu-Tab", so the row passes only if names are
       // matched without regard to case.
       f.wfd->plugin().failed = {"EMU-TAB"};
     },
     "Windows did not accept this device into its Wi-Fi Direct group (usually clears in a few minutes).",
     "Windows chưa nhận máy này vào nhóm Wi-Fi Direct (thường tự hết sau vài phút).", 5000},
    {"tablet could not join", "wgo", nothing,
     [](WfdDialogTest& f) {
       // The tablet reports its failure in another request that carries the current nonce; the
       // joinFail text ends up in the brackets of the reason.
       f.ask({tablet().request({{"nonce", f.nonce()}, {"joinFail", "wrong passphrase"}})});
     },
     "The tablet could not join the PC's Wi-Fi Direct group (wrong passphrase).",
     "Máy tính bảng không vào được nhóm Wi-Fi Direct của máy tính (wrong passphrase).", 5000},
    {"tablet did not join in time", "wgo", nothing, nothing,
     "The tablet did not join the Wi-Fi Direct group within 75 seconds.",
     "Máy tính bảng chưa vào được nhóm Wi-Fi Direct sau 75 giây.", 80000},
};

class WfdLinkFailures : public WfdDialogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WfdLinkFailures, EachCauseShowsItsTextAndTellsTheTablet) {
  const bool english = GetParam();
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    app::S::english = english;
    native.clear();
    wfd->methods.clear();
    // The reset at the end of the loop does not touch these scripted errors, so without this line
    // "client_status" would go on failing in later rows.
    wfd->failures.clear();
    setRole(QString::fromLatin1(c.role));
    c.before(*this);
    ask({tablet().request()});
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(runUntil([&] { return phase() == "authing" && codePanel(); }));
    typeCode(QStringLiteral("135790"));
    // A group that failed to start fails the attempt at once.
    ASSERT_TRUE(runUntil([&] { return phase() == "connecting" || phase() == "failed"; }, 2000));
    c.approved(*this);
    ASSERT_TRUE(runUntil([&] { return phase() == "failed"; }, c.limitMs, 150));

    const QString expected = QString::fromUtf8(english ? c.english : c.vietnamese);
    EXPECT_EQ(state()->reason(), expected);
    const Json failed = lastState();
    // Whole dumps are compared, so an extra or missing key fails the row as well as a wrong value.
    EXPECT_EQ(failed.dump(), Json({{"failed", true}, {"target", tablet().peer.id()}, {"nonce", nonce()},
                                   {"reason", expected.toStdString()}})
                                 .dump());
    auto* banner = dialog()->findChild<QWidget*>(QStringLiteral("wd-fail-banner"));
    ASSERT_NE(banner, nullptr);
    auto* title = banner->findChild<app::ui::QelElidedText*>(QStringLiteral("wd-fail-title"));
    auto* reason = banner->findChild<app::ui::QelElidedText*>(QStringLiteral("wd-fail-reason"));
    ASSERT_TRUE(title && reason);
    EXPECT_EQ(testing_support::withoutIsolates(title->text()), english ? QStringLiteral("Pairing Galaxy Tab failed")
                                     : QStringLiteral("Ghép Galaxy Tab không thành công"));
    EXPECT_EQ(reason->text(), expected);
    EXPECT_EQ(state()->status(), QStringLiteral("❌ ") + expected);
    // The Wi-Fi Direct side is undone first on every path but the link wait's time-out.
    const int undone = wfd->count("disconnect_peer") + wfd->count("stop_scan") + wfd->count("wgo_forget");
    if (c.undoesWifiDirect) {
      EXPECT_GE(undone, 1);
    } else {
      // Only disconnect_peer is ruled out here; the other two calls may have happened.
      EXPECT_EQ(wfd->count("disconnect_peer"), 0);
    }

    auto* close = dialog()->findChild<QWidget*>(QStringLiteral("wd-fail-close"));
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    settle();
    // The next row must open a dialog of its own, not find this one.
    ASSERT_FALSE(app::WifiDirectHostDialog::isOpen());
    // The next case starts from a quiet plugin.
    auto& p = wfd->plugin();
    p.peers.clear();
    p.wgoRunning = p.wgoOk = p.startFails = p.joinNever = false;
    p.joinError.clear();
    // Puts back a usable address after the row that emptied it.
    p.joinIp = "192.168.49.77";
    p.failed.clear();
    p.clients.clear();
    p.connected = false;
  }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, WfdLinkFailures, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two runs by language instead of by index; GoogleTest
                           // accepts only letters, digits and underscores here.
                           return info.param ? std::string("English") : std::string("Vietnamese");
                         });

}  // namespace
}  // namespace wfd_ui_test
