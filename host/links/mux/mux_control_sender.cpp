#include "host/links/mux/mux_control_sender.h"

namespace host {

MuxControlSender::MuxControlSender(SendFn send) : send_(std::move(send)), thread_([this] { Run(); }) {}

MuxControlSender::~MuxControlSender() { Stop(); }

bool MuxControlSender::Post(uint8_t channel, std::vector<uint8_t> data) {
  {
    std::lock_guard g(mu_);
    if (stopping_ || queue_.size() >= kMaxFrames || bytes_ + data.size() > kMaxBytes) return false;
    bytes_ += data.size();
    queue_.emplace_back(channel, std::move(data));
  }
  cv_.notify_one();
  return true;
}

void MuxControlSender::Stop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    queue_.clear();
    bytes_ = 0;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MuxControlSender::Run() {
  for (;;) {
    std::pair<uint8_t, std::vector<uint8_t>> item;
    {
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= item.second.size();
    }
    send_(item.first, item.second);
  }
}

}  // namespace host
