#pragma once
// Writes the application layer's bytes on the mux from its own thread, in order, so the
// platform thread never waits on the device. Bounded: a full queue refuses.
//
// Lifetime: owned by a plugin; Stop (or the destructor) drops what waits and joins the thread,
// which may be finishing one write: the link's own stop ends that write.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace host {

class MuxControlSender {
 public:
  static constexpr size_t kMaxFrames = 256;
  static constexpr size_t kMaxBytes = 8u << 20;

  using SendFn = std::function<bool(uint8_t channel, const std::vector<uint8_t>& data)>;
  explicit MuxControlSender(SendFn send);
  ~MuxControlSender();
  MuxControlSender(const MuxControlSender&) = delete;
  MuxControlSender& operator=(const MuxControlSender&) = delete;

  // False when stopped or full.
  bool Post(uint8_t channel, std::vector<uint8_t> data);
  void Stop();

 private:
  void Run();

  SendFn send_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint8_t, std::vector<uint8_t>>> queue_;
  size_t bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace host
