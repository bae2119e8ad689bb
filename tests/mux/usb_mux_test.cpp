// The mux over an accessory's bulk pipes: a scripted USB handle whose reads wait for the
// device's bytes and whose writes can be held, cut short or refused.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "host/links/mux/mux_link.h"
#include "tests/mux/mux_fixture.h"
#include "tests/mux/tcp_support.h"

using namespace mux_test;
namespace wire = emu::mux;
namespace usb = platform::usb;

namespace {

class ScriptedUsbDevice : public usb::Device {
 public:
  // hold: a write stays pending until cancelled; slowCancel: as hold, but a cancel completes
  // it a little later on another thread, as real buses do.
  enum class Writes { ok, hold, slowCancel, shortWrite, refuse };

  class Op : public usb::Transfer, public std::enable_shared_from_this<Op> {
   public:
    explicit Op(ScriptedUsbDevice* slowCancelOn = nullptr) : device_(slowCancelOn) {}
    void Cancel() override {
      if (!device_) return Complete(platform::ERROR_OPERATION_ABORTED, 0);
      std::lock_guard g(device_->mu_);
      device_->cancellers_.emplace_back([op = shared_from_this()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        op->Complete(platform::ERROR_OPERATION_ABORTED, 0);
      });
    }

   private:
    ScriptedUsbDevice* device_;
  };

  ~ScriptedUsbDevice() override {
    std::vector<std::thread> cancellers;
    {
      std::lock_guard g(mu_);
      cancellers.swap(cancellers_);
    }
    for (auto& t : cancellers) t.join();
  }

  bool QueryInterfaceSettings(uint8_t, usb::InterfaceSettings*, int*) override { return false; }
  bool QueryPipe(uint8_t, uint8_t, usb::PipeInfo*, int*) override { return false; }
  bool SetPipePolicy(uint8_t, const usb::PipePolicy&, int*) override { return true; }
  usb::PipePolicy GetPipePolicy(uint8_t) override { return {}; }
  bool ControlTransfer(const usb::SetupPacket&, uint8_t*, uint32_t*, int*) override { return false; }

  std::shared_ptr<usb::Transfer> SubmitBulk(uint8_t pipe, uint8_t* buf, uint32_t len, int* error) override {
    std::lock_guard g(mu_);
    auto op = std::make_shared<Op>(!(pipe & 0x80) && writes_ == Writes::slowCancel ? this : nullptr);
    if (gone_) {
      *error = platform::ERROR_DEVICE_NOT_CONNECTED;
      return nullptr;
    }
    *error = usb::ERROR_IO_PENDING;
    if (pipe & 0x80) {
      read_ = op;
      readBuf_ = buf;
      readLen_ = len;
      ServeLocked();
      return op;
    }
    switch (writes_) {
      case Writes::refuse:
        *error = platform::ERROR_GEN_FAILURE;
        return nullptr;
      case Writes::hold:
      case Writes::slowCancel:
        held_.push_back(op);
        ++heldCount_;
        return op;
      case Writes::shortWrite:
        op->Complete(0, len - 1);
        return op;
      case Writes::ok:
        written_.feed(reinterpret_cast<const char*>(buf), len);
        for (auto& f : written_.take()) frames_.push_back(std::move(f));
        op->Complete(0, len);
        return op;
    }
    return op;
  }
  void CancelAll() override {
    std::lock_guard g(mu_);
    if (read_) read_->Complete(platform::ERROR_OPERATION_ABORTED, 0);
    for (auto& w : held_) w->Complete(platform::ERROR_OPERATION_ABORTED, 0);
    read_.reset();
    held_.clear();
  }

  // The device's bytes, read by the host's pending or next read.
  void Feed(const wire::Bytes& bytes) {
    std::lock_guard g(mu_);
    toHost_.insert(toHost_.end(), bytes.begin(), bytes.end());
    ServeLocked();
  }
  // The cable is pulled: the pending read fails and new operations are refused.
  void Unplug() {
    std::lock_guard g(mu_);
    gone_ = true;
    if (read_) read_->Complete(platform::ERROR_DEVICE_NOT_CONNECTED, 0);
  }
  void SetWrites(Writes w) {
    std::lock_guard g(mu_);
    writes_ = w;
  }
  bool ReadPending() {
    std::lock_guard g(mu_);
    return read_ && !read_->Done();
  }
  int Held() {
    std::lock_guard g(mu_);
    return heldCount_;
  }
  // Every held write has completed (the bus gave its buffer back).
  bool HeldDone() {
    std::lock_guard g(mu_);
    return std::all_of(held_.begin(), held_.end(), [](const auto& op) { return op->Done(); });
  }
  // Control types written so far, data frames as their channel + 100.
  std::vector<int> Written() {
    std::lock_guard g(mu_);
    std::vector<int> out;
    for (const auto& f : frames_)
      out.push_back(f.channel == wire::kControl ? wire::controlType(f.payload) : 100 + f.channel);
    return out;
  }
  std::vector<wire::Frame> Frames() {
    std::lock_guard g(mu_);
    return frames_;
  }

 private:
  void ServeLocked() {
    if (!read_ || read_->Done() || toHost_.empty()) return;
    const size_t n = std::min<size_t>(readLen_, toHost_.size());
    std::copy(toHost_.begin(), toHost_.begin() + ptrdiff_t(n), readBuf_);
    toHost_.erase(toHost_.begin(), toHost_.begin() + ptrdiff_t(n));
    read_->Complete(0, uint32_t(n));
    read_.reset();
  }

  std::mutex mu_;
  bool gone_ = false;
  Writes writes_ = Writes::ok;
  std::shared_ptr<Op> read_;
  uint8_t* readBuf_ = nullptr;
  uint32_t readLen_ = 0;
  std::deque<char> toHost_;
  std::vector<std::shared_ptr<Op>> held_;
  int heldCount_ = 0;
  std::vector<std::thread> cancellers_;
  wire::FrameReader written_;
  std::vector<wire::Frame> frames_;
};

class UsbMuxTest : public ::testing::Test {
 protected:
  UsbMuxTest() : logPath(env.dir() / "qel_screencast.log") { host::Log().OpenAt(logPath); }
  ~UsbMuxTest() override {
    link.Stop();
    host::Log().CloseForTest();
  }
  const std::vector<std::string>& events() {
    for (auto& e : link.TakeEvents()) events_.push_back(std::move(e));
    return events_;
  }
  bool hasEvent(const std::string& word) {
    const auto& e = events();
    return std::find(e.begin(), e.end(), word) != e.end();
  }
  // Started, the first SYN out and answered.
  void upOnUsb() {
    ASSERT_TRUE(link.StartUsb(dev, 0x81, 0x01, false));
    ASSERT_TRUE(waitFor([&] { return dev->Written().size() == 1 && dev->ReadPending(); }));
    EXPECT_EQ(dev->Written(), std::vector<int>{wire::kSyn});
    dev->Feed(wire::control(wire::kAck));
    // Up, the first keep-alive goes out at once; the clock stands still after it.
    ASSERT_TRUE(waitFor([&] { return hasEvent("mux_up") && Count(wire::kKeepAlive) == 1; }));
  }
  int Count(int type) {
    const auto w = dev->Written();
    return int(std::count(w.begin(), w.end(), type));
  }
  std::string log() {
    host::Log().Flush();
    std::ifstream in(logPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempEnv env;
  std::filesystem::path logPath;
  ManualMuxClock clock;
  host::MuxLink link{clock};
  std::shared_ptr<ScriptedUsbDevice> dev = std::make_shared<ScriptedUsbDevice>();
  std::vector<std::string> events_;
};

TEST_F(UsbMuxTest, HandshakesAndCarriesChannelsOverTheBulkPipes) {
  upOnUsb();
  EXPECT_TRUE(link.up());
  EXPECT_FALSE(link.tcp());
  EXPECT_NE(log().find("[mux] start (loopTest=0) — bat tay SYN/ACK v2 (2 chieu, tu gui lai toi khi up; 15 SYN lien "
                       "tiep khong ghi duoc = mux_syn_stall)"),
            std::string::npos);
  ASSERT_TRUE(link.Send(0, reinterpret_cast<const uint8_t*>("HELLO?\n"), 7));
  // One read brings a frame and a half; the rest comes with the next read.
  const wire::Bytes two = wire::frame(0, "HELLO:dev\n") + wire::frame(2, std::string(70000, 'a'));
  dev->Feed(two.substr(0, 40));
  dev->Feed(two.substr(40));
  std::vector<host::MuxPacket> got;
  ASSERT_TRUE(waitFor([&] {
    for (auto& p : link.TakePackets()) got.push_back(std::move(p));
    return got.size() == 2;
  }));
  EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "HELLO:dev\n");
  EXPECT_EQ(got[1].channel, 2);
  EXPECT_EQ(got[1].data.size(), 70000u);
  const auto frames = dev->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].channel, 0);
  EXPECT_EQ(frames[2].payload, "HELLO?\n");
  // The timers run while a read waits: a keep-alive falls due in a 500 ms slice.
  clock.advance(2500);
  EXPECT_TRUE(waitFor([&] { return Count(wire::kKeepAlive) == 2; }));
  // Silence past the limit ends the link, though no read ever completes.
  clock.advance(6500);
  EXPECT_TRUE(waitFor([&] { return hasEvent("mux_peer_timeout"); }));
  EXPECT_TRUE(link.running());
  EXPECT_NE(log().find("[mux] FAIL: mux_peer_timeout (cap)"), std::string::npos);
}

TEST_F(UsbMuxTest, StopDuringAPendingReadIsQuiet) {
  upOnUsb();
  ASSERT_TRUE(waitFor([&] { return dev->ReadPending(); }));
  link.Stop();
  EXPECT_FALSE(link.running());
  EXPECT_FALSE(link.up());
  EXPECT_FALSE(link.failed());
  EXPECT_FALSE(dev->ReadPending());
  EXPECT_EQ(events(), std::vector<std::string>{"mux_up"});
  // The handle was only forgotten: the USB host still owns it.
  EXPECT_EQ(dev.use_count(), 1);
}

TEST_F(UsbMuxTest, LoopTestIsUpAtOnceWithoutAHandshake) {
  ASSERT_TRUE(link.StartUsb(dev, 0x81, 0x01, true));
  EXPECT_TRUE(link.up());
  EXPECT_EQ(events(), std::vector<std::string>{"mux_up"});
  ASSERT_TRUE(link.Send(1, reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_EQ(dev->Written(), std::vector<int>{101});
  EXPECT_NE(log().find("[mux] start (loopTest=1)"), std::string::npos);
}

// Each way the pipes fail, and the event word it ends in (none: the link goes on).
TEST_F(UsbMuxTest, PipeFailuresEndInTheirEventWord) {
  struct Case {
    const char* name;
    std::function<bool(host::MuxLink&, ScriptedUsbDevice&)> act;  // the act's own result
    bool actResult;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"the cable is pulled during a read",
       [](host::MuxLink&, ScriptedUsbDevice& d) {
         d.Unplug();
         return true;
       },
       true, "usb_disconnected"},
      {"a write is refused outright",
       [](host::MuxLink& l, ScriptedUsbDevice& d) {
         d.SetWrites(ScriptedUsbDevice::Writes::refuse);
         return l.Send(0, reinterpret_cast<const uint8_t*>("a"), 1);
       },
       false, "usb_disconnected"},
      {"a write is cut short",
       [](host::MuxLink& l, ScriptedUsbDevice& d) {
         d.SetWrites(ScriptedUsbDevice::Writes::shortWrite);
         return l.Send(0, reinterpret_cast<const uint8_t*>("abc"), 3);
       },
       false, "usb_disconnected"},
      {"an ACK that does not go out in time",
       [](host::MuxLink& l, ScriptedUsbDevice& d) {
         d.SetWrites(ScriptedUsbDevice::Writes::hold);
         return l.SendControl(host::MuxControlType::kAck, 20, true);
       },
       false, "mux_write_timeout"},
      {"a SYN that does not go out in time",
       [](host::MuxLink& l, ScriptedUsbDevice& d) {
         d.SetWrites(ScriptedUsbDevice::Writes::hold);
         return l.SendControl(host::MuxControlType::kSyn, 20, false);
       },
       false, nullptr},
      {"bytes that do not parse",
       [](host::MuxLink&, ScriptedUsbDevice& d) {
         d.Feed(wire::frame(9, "x"));
         return true;
       },
       true, "mux_proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev = std::make_shared<ScriptedUsbDevice>();
    events_.clear();
    upOnUsb();
    EXPECT_EQ(c.act(link, *dev), c.actResult);
    if (c.event) {
      EXPECT_TRUE(waitFor([&] { return hasEvent(c.event); }));
      EXPECT_TRUE(link.failed());
      EXPECT_FALSE(link.up());
      // The reader leaves; the failed link takes a new start.
      link.Stop();
      EXPECT_EQ(events().back(), c.event);
    } else {
      EXPECT_TRUE(link.IsLive());
      // The held write was cancelled and waited for before the call returned.
      EXPECT_EQ(dev->Held(), 1);
      link.Stop();
      EXPECT_EQ(events(), std::vector<std::string>{"mux_up"});
    }
  }
}

// A write that does not finish in time is cancelled, and the call returns only once the bus
// has given the buffer back: the link writes its next frame into the same buffer.
TEST_F(UsbMuxTest, ATimedOutWriteIsCancelledAndWaitedFor) {
  upOnUsb();
  dev->SetWrites(ScriptedUsbDevice::Writes::slowCancel);
  std::atomic<bool> returned{false};
  bool result = true, doneAtReturn = false;
  std::thread send([&] {
    result = link.SendControl(host::MuxControlType::kSyn, 20, false);
    doneAtReturn = dev->HeldDone();
    returned = true;
  });
  const bool ended = waitFor([&] { return returned.load(); }, 20000);
  if (!ended) dev->CancelAll();  // frees a write that was never cancelled
  send.join();
  EXPECT_TRUE(ended) << "the timed-out write was not cancelled";
  EXPECT_FALSE(result);
  EXPECT_EQ(dev->Held(), 1);
  EXPECT_TRUE(doneAtReturn) << "returned while the bus still held the buffer";
  EXPECT_TRUE(link.IsLive()) << "a SYN's time-out is not fatal";
}

TEST_F(UsbMuxTest, StartsRefusedWhileTheOtherTransportIsLive) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_TRUE(link.StartTcp(sv[0]));
  EXPECT_FALSE(link.StartUsb(dev, 0x81, 0x01, false));
  EXPECT_TRUE(link.tcp());
  EXPECT_TRUE(link.IsLive());
  EXPECT_EQ(dev.use_count(), 1);
  // The TCP link fails (the device closed): the accessory start replaces it.
  ::close(sv[1]);
  ASSERT_TRUE(waitFor([&] { return hasEvent("tcp_link_lost"); }));
  upOnUsb();
  EXPECT_FALSE(link.tcp());
  // A dialled socket while the accessory mux is live is closed and refused.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_FALSE(link.StartTcp(sv[0]));
  char c;
  EXPECT_EQ(::recv(sv[1], &c, 1, 0), 0);
  ::close(sv[1]);
  EXPECT_FALSE(link.tcp());
  EXPECT_TRUE(link.IsLive());
}

}  // namespace
