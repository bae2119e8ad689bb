#pragma once
// The mux engine on a manual clock over a scripted transport: the test thread feeds the peer's
// bytes and runs the ticks itself; what the host writes is read back with the device's parser.
#include "host/links/mux/mux_link.h"
#include "host/process_log.h"
#include "tests/emulator/mux/mux_wire.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace mux_test {

namespace wire = emu::mux;

class ManualMuxClock : public host::MuxClock {
 public:
  int64_t NowMs() const override { return now_; }
  void advance(int64_t ms) { now_ += ms; }

 private:
  std::atomic<int64_t> now_{100'000};
};

// What a write does: succeed, time out, break the pipe, or wait until the mode changes or the
// link is stopped (a device that does not read), then act on the new mode.
enum class WriteMode { ok, timeout, broken, hold };

// A transport whose reader only waits to be interrupted; writes land in a frame reader.
class ScriptedTransport : public host::IMuxTransport {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool interrupted = false;
    bool closed = false;
    WriteMode mode = WriteMode::ok;
    wire::FrameReader written;
    std::vector<wire::Frame> frames;
  };

  ScriptedTransport(std::shared_ptr<Shared> shared, bool tcp) : s_(std::move(shared)), tcp_(tcp) {}
  ~ScriptedTransport() override { Close(); }
  bool IsTcp() const override { return tcp_; }
  void RunReader(host::MuxLink&) override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->interrupted; });
  }
  bool Write(host::MuxLink& link, const uint8_t* data, uint32_t len, int, bool fatal) override {
    WriteMode mode;
    {
      std::unique_lock g(s_->mu);
      s_->cv.wait(g, [&] { return s_->mode != WriteMode::hold || s_->interrupted; });
      mode = s_->mode == WriteMode::hold ? WriteMode::timeout : s_->mode;
      if (mode == WriteMode::ok) {
        s_->written.feed(reinterpret_cast<const char*>(data), len);
        for (auto& f : s_->written.take()) s_->frames.push_back(std::move(f));
      }
    }
    if (mode == WriteMode::timeout && (fatal || tcp_)) link.Fail("mux_write_timeout");
    if (mode == WriteMode::broken) {
      if (tcp_)
        link.FailTcp("send", 32);
      else
        link.Fail("usb_disconnected");
    }
    return mode == WriteMode::ok;
  }
  void Interrupt() override {
    std::lock_guard g(s_->mu);
    s_->interrupted = true;
    s_->cv.notify_all();
  }
  void Close() override {
    std::lock_guard g(s_->mu);
    s_->closed = true;
  }

 private:
  std::shared_ptr<Shared> s_;
  bool tcp_;
};

class MuxEngineTest : public ::testing::Test {
 protected:
  MuxEngineTest() : logPath(env.dir() / "qel_screencast.log") { host::Log().OpenAt(logPath); }
  ~MuxEngineTest() override {
    link.Stop();
    host::Log().CloseForTest();
  }

  // Starts on a fresh scripted transport (the accessory's kind unless tcp).
  std::shared_ptr<ScriptedTransport::Shared> start(bool tcp = true, bool loopTest = false) {
    auto shared = std::make_shared<ScriptedTransport::Shared>();
    EXPECT_TRUE(link.Start(std::make_unique<ScriptedTransport>(shared, tcp), loopTest));
    pipe = shared;
    rx.clear();
    return shared;
  }
  // The peer's bytes as one read; false when the link refused them.
  bool feed(const wire::Bytes& bytes) {
    return link.Receive(rx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Starts, ticks once (the first SYN) and answers with ACK.
  void startUp(bool tcp = true) {
    start(tcp);
    link.Tick();
    ASSERT_TRUE(feed(wire::control(wire::kAck)));
    ASSERT_TRUE(link.up());
    takeEvents();
    written();
  }
  // Control types the host wrote since the last call, data frames as their channel + 100.
  std::vector<int> written() {
    std::lock_guard g(pipe->mu);
    std::vector<int> out;
    for (const auto& f : pipe->frames)
      out.push_back(f.channel == wire::kControl ? wire::controlType(f.payload) : 100 + f.channel);
    pipe->frames.clear();
    return out;
  }
  std::vector<std::string> takeEvents() { return link.TakeEvents(); }
  void setWrites(WriteMode mode) {
    std::lock_guard g(pipe->mu);
    pipe->mode = mode;
    pipe->cv.notify_all();
  }
  std::vector<std::string> logLines() {
    host::Log().Flush();
    std::ifstream in(logPath);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool logged(const std::string& part) {
    for (const auto& l : logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int logCount(const std::string& part) {
    int n = 0;
    for (const auto& l : logLines()) n += l.find(part) != std::string::npos;
    return n;
  }

  testing_support::TempEnv env;
  std::filesystem::path logPath;
  ManualMuxClock clock;
  host::MuxLink link{clock};
  std::shared_ptr<ScriptedTransport::Shared> pipe;
  std::vector<uint8_t> rx;
};

}  // namespace mux_test
