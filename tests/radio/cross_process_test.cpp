// The simulated air between processes: a tablet, a publisher or a PC link in a helper process,
// and what the others see when that process is killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "tests/radio/air_fixture.h"

using namespace radio_test;

namespace {

// The helper program on a pair of pipes.
class Helper {
 public:
  Helper() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(QEL_AIR_HELPER, QEL_AIR_HELPER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Helper() {
    if (pid_ > 0 && !killed_) {
      Send("exit");
      if (!testing_support::WaitExit(pid_, 10000)) Kill();
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  void Send(const std::string& cmd) {
    const std::string line = cmd + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next reply line; empty when none came within the limit.
  std::string Reply(int limitMs = kLimitMs) {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, limitMs) <= 0) return {};
      char chunk[512];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& cmd) {
    Send(cmd);
    return Reply();
  }
  // Asks until the reply is the expected one (what another process does comes a little later).
  bool AskUntil(const std::string& cmd, const std::string& expected) {
    return testing_support::WaitFor([&] { return Ask(cmd) == expected; }, kLimitMs);
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    killed_ = true;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool killed_ = false;
  std::string buf_;
};

// The handlers own the inbox: an event on its way may run after the test has ended.
wfd::DeviceWatcher StartWatcher(const std::shared_ptr<Inbox>& inbox) {
  auto watcher = wfd::DeviceWatcher::Create(
      wfd::WiFiDirectDevice::GetDeviceSelector(wfd::DeviceSelectorType::AssociationEndpoint), {},
      wfd::DeviceInformationKind::AssociationEndpoint);
  watcher.Added([inbox](const wfd::DeviceInformation& d) { inbox->Put("+" + d.Id() + " " + d.Name()); });
  watcher.Removed([inbox](const wfd::DeviceInformationUpdate& u) { inbox->Put("-" + u.Id); });
  watcher.Start();
  return watcher;
}

// The PC's side of its own group: every request is accepted with group-owner intent 14, unless
// its name is to be declined.
struct PcGroup {
  wfd::WiFiDirectConnectionListener listener;
  wfd::WiFiDirectAdvertisementPublisher publisher;
  std::mutex mu;
  std::vector<wfd::WiFiDirectDevice> devices;  // kept: the last handle's release ends the link
  Inbox requests;
  Inbox accepted;  // remote address of each accepted link, once its device is kept
  const std::string decline;
  const bool accept;

  explicit PcGroup(std::string declined = {}, bool accepts = true) : decline(std::move(declined)), accept(accepts) {
    listener.ConnectionRequested([this](const wfd::ConnectionRequestedEventArgs& args) {
      auto request = args.GetConnectionRequest();
      const auto info = request.DeviceInformation();
      requests.Put(info.Name());
      if (info.Name() == decline) {
        request.Close();
        return;
      }
      if (!accept) return;
      wfd::ConnectionParameters go14;
      go14.GroupOwnerIntent = 14;
      auto op = wfd::WiFiDirectDevice::FromIdAsync(info.Id(), go14);
      op.Completed([this, op](wfd::AsyncStatus s) {
        if (s != wfd::AsyncStatus::Completed) return;
        auto device = op.GetResults();
        const auto pairs = device.GetConnectionEndpointPairs();
        {
          std::lock_guard lock(mu);
          devices.push_back(device);
        }
        accepted.Put(pairs.empty() || !pairs[0].RemoteHostName ? "-" : pairs[0].RemoteHostName->DisplayName);
      });
    });
    publisher.Start();
  }
};

TEST_F(WifiDirectAirTest, TabletInAnotherProcessRunsItsGroupAndThePcJoins) {
  auto seen = std::make_shared<Inbox>();
  auto watcher = StartWatcher(seen);
  Helper tab;
  EXPECT_EQ(tab.Ask("tablet t1 Galaxy"), "ok");
  EXPECT_EQ(seen->Next(), "+t1 Galaxy");
  EXPECT_EQ(tab.Ask("group"), "ok");
  auto device = Result(wfd::WiFiDirectDevice::FromIdAsync("t1"));
  ASSERT_TRUE(device);
  const auto pairs = device.GetConnectionEndpointPairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].LocalHostName->DisplayName, "192.168.49.2");
  EXPECT_EQ(pairs[0].RemoteHostName->DisplayName, "192.168.49.1");
  EXPECT_EQ(tab.Ask("link"), "link 1 192.168.49.1 192.168.49.2");
  EXPECT_TRUE(tab.AskUntil("events", "events up"));

  // The PC closes: the tablet sees the link go. The tablet leaves: the PC sees it drop.
  device.Close();
  EXPECT_TRUE(tab.AskUntil("events", "events up,down"));
  auto again = Result(wfd::WiFiDirectDevice::FromIdAsync("t1"));
  ASSERT_TRUE(again);
  Inbox status;
  again.ConnectionStatusChanged([&](const wfd::WiFiDirectDevice& d) {
    status.Put(d.ConnectionStatus() == wfd::ConnectionStatus::Connected ? "up" : "down");
  });
  EXPECT_EQ(tab.Ask("leave"), "ok");
  EXPECT_EQ(status.Next(), "down");
}

TEST_F(WifiDirectAirTest, TabletInAnotherProcessJoinsThePcGroup) {
  PcGroup pc("Bad");
  Helper tab;
  EXPECT_EQ(tab.Ask("tablet t2 Tab2"), "ok");
  EXPECT_EQ(tab.Ask("join - 20000"), "join 1 192.168.137.2 192.168.137.1 -");
  EXPECT_EQ(pc.requests.Next(), "Tab2");
  // The tablet's join ends when the link is on the air; the PC's completion may come later.
  EXPECT_EQ(pc.accepted.Next(), "192.168.137.2");
  EXPECT_EQ(tab.Ask("link"), "link 1 192.168.137.2 192.168.137.1");

  Helper bad;
  EXPECT_EQ(bad.Ask("tablet t3 Bad"), "ok");
  EXPECT_EQ(bad.Ask("join " + air::Tablet::PcGroupsInRange().at(0) + " 20000"), "join 0 - - declined");
  EXPECT_TRUE(Contains(air::Journal(), "request.close Bad"));
  EXPECT_EQ(bad.Ask("join NOT-THIS-PC 20000"), "join 0 - - no group");
  pc.publisher.Stop();
  EXPECT_EQ(bad.Ask("join - 20000"), "join 0 - - no group");
}

TEST_F(WifiDirectAirTest, KilledTabletLeavesRangeAndItsLinkDrops) {
  auto seen = std::make_shared<Inbox>();
  auto watcher = StartWatcher(seen);
  Helper tab;
  EXPECT_EQ(tab.Ask("tablet t1 Galaxy"), "ok");
  EXPECT_EQ(tab.Ask("group"), "ok");
  EXPECT_EQ(seen->Next(), "+t1 Galaxy");
  auto device = Result(wfd::WiFiDirectDevice::FromIdAsync("t1"));
  ASSERT_TRUE(device);
  Inbox status;
  device.ConnectionStatusChanged([&](const wfd::WiFiDirectDevice& d) {
    status.Put(d.ConnectionStatus() == wfd::ConnectionStatus::Connected ? "up" : "down");
  });
  tab.Kill();
  EXPECT_EQ(status.Next(), "down");
  EXPECT_EQ(seen->Next(), "-t1");
  // The air goes on without it.
  air::AddPeer({"p", "Other", false, true});
  EXPECT_EQ(seen->Next(), "+p Other");
  EXPECT_FALSE(Result(wfd::WiFiDirectDevice::FromIdAsync("t1")));
}

TEST_F(WifiDirectAirTest, KilledPcTakesItsGroupAndLinksAlong) {
  Helper pc;
  EXPECT_EQ(pc.Ask("publish"), "ok 1");
  air::Tablet tab("t1", "Galaxy");
  auto link = std::make_shared<Inbox>();
  tab.OnLinkChanged([link](bool up) { link->Put(up ? "up" : "down"); });
  ASSERT_EQ(air::Tablet::PcGroupsInRange().size(), 1u);
  std::thread joiner([&] {
    const auto r = tab.JoinPcGroup("", 20000);
    link->Put(r.joined ? "joined " + r.clientIp : "failed " + r.error);
  });
  EXPECT_TRUE(pc.AskUntil("requests", "requests 1 Galaxy"));
  EXPECT_EQ(pc.Ask("fromid t1 14"), "device 1 192.168.137.1 192.168.137.2");
  joiner.join();
  std::vector<std::string> got{link->Next(), link->Next()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"joined 192.168.137.2", "up"}));

  pc.Kill();
  EXPECT_EQ(link->Next(), "down");
  EXPECT_TRUE(testing_support::WaitFor([] { return air::Tablet::PcGroupsInRange().empty(); }, kLimitMs));
  EXPECT_EQ(tab.JoinPcGroup("", 20000).error, "no group");
}

TEST_F(WifiDirectAirTest, KilledRequesterOrGroupEndsNobodysWaitButByItsOwnLimit) {
  // A tablet process dies while its request waits at the PC.
  {
    PcGroup pc("", false);
    Helper tab;
    EXPECT_EQ(tab.Ask("tablet t1 Galaxy"), "ok");
    tab.Send("join - 60000");
    EXPECT_EQ(pc.requests.Next(), "Galaxy");
    tab.Kill();
    wfd::ConnectionParameters go14;
    go14.GroupOwnerIntent = 14;
    EXPECT_TRUE(testing_support::WaitFor(
        [&] { return !Result(wfd::WiFiDirectDevice::FromIdAsync("t1", go14)); }, kLimitMs));
  }
  // The PC's process dies while a tablet's join waits for it: the join ends at its limit.
  Helper pc;
  EXPECT_EQ(pc.Ask("publish"), "ok 1");
  air::Tablet tab("t2", "Tab");
  std::atomic<bool> ended{false};
  std::string error;
  std::thread joiner([&] {
    error = tab.JoinPcGroup("", 1500).error;
    ended = true;
  });
  EXPECT_TRUE(pc.AskUntil("requests", "requests 1 Tab"));
  pc.Kill();
  joiner.join();
  EXPECT_EQ(error, "timeout");
}

}  // namespace
