// The process ends normally while workers still run: a join or a rejoin waiting on the radio.
#include <cstdlib>

#include "tests/wfd_plugin/plugin_fixture.h"

namespace wfd_plugin_test {
namespace {

namespace air = platform::wfd::air;
using Kind = air::Outcome::Kind;

// Two death tests let a child process exit while a worker is still blocked on an operation that
// gives no answer. Each child scripts that outcome, waits for the phase that shows the wait, drops
// the plugin and exits. It exits with 0 only if a worker was really still running and with 3
// otherwise.
class ExitTest : public PluginTest {};

TEST_F(ExitTest, ExitWhileAJoinWaitsOnThePairing) {
  // In the threadsafe style the child is a fresh run of the program, not a fork taken while other
  // threads may hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScanPeer("peer-a", "A");
        air::ScriptPair("peer-a", {air::Outcome{Kind::Never, 0, 0, {}, 0}});
        Call("connect_peer", Args({{"id", "peer-a"}}));
        Until([&] { return Text(Status(), "phase") == "đang ghép (pairing)…"; });
        plugin_.reset();  // as the registrar does at shutdown
        std::exit(host::Workers().Running() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ExitTest, ExitWhileARejoinWaitsOnTheLink) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScanPeer("peer-a", "A", true);
        ConnectOk("peer-a");
        air::ScriptFromId("peer-a", air::Outcome{Kind::Never, 0, 0, {}, 0});
        air::DropLink("peer-a");
        Until([&] { return Text(Status(), "phase") == "tự vào lại (FromIdAsync)…"; });
        Call("scan_peers");
        plugin_.reset();
        messenger_.reset();
        std::exit(host::Workers().Running() >= 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wfd_plugin_test
