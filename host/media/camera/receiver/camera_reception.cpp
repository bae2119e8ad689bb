/*
 * Takes sealed frames in by one of two paths and delivers their plaintext from one worker thread.
 * On TCP, Listen must come before StartTcp, whose worker accepts a client and reads frames until
 * an error or Stop. Over the mux, Push runs on the link's thread and fills a bounded queue that
 * the worker empties. Stop clears the running flags, wakes whatever blocks and joins the worker,
 * after which a new start may follow.
 */
#include "host/media/camera/receiver/camera_reception.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/links/link_counters.h"
#include "host/links/mux/mux_link.h"
#include "host/process_log.h"

namespace host {

namespace {

void LowerThreadPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // getpriority can return -1 as a real value, so errno is cleared before the call and tested
  // after it. Nice 0 becomes 1; 19, the weakest, is left alone.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && nice < 19) ::setpriority(PRIO_PROCESS, tid, nice + 1);
}

void ErrorLine(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

}  // namespace

CameraReception::CameraReception(Deliver deliver) : deliver_(std::move(deliver)) {}

CameraReception::~CameraReception() { Stop(); }

void CameraReception::SetKey(const uint8_t* key) { opener_.SetKey(key, kCameraChannel); }

bool CameraReception::Listen(int port, std::string* error) {
  boundPort_ = 0;
  auto fail = [&](const std::string& step, int err) {
    const std::string text = step + " " + std::to_string(port) + ": " + std::strerror(err);
    Log().Line("[camera] khong mo duoc cong camera: " + text);
    if (error) *error = text;
    return false;
  };
  // A port another program holds gives a free one, which the reply names.
  const ListenSocket socket = tcp_.Listen(port, 1, true);
  if (socket.fd < 0) return fail(socket.step, socket.error);
  if (socket.moved)
    Log().Line("[camera] cong camera " + std::to_string(port) + " dang bi dung -> nghe cong " +
               std::to_string(socket.port));
  boundPort_ = socket.port;
  return true;
}

void CameraReception::StartTcp(std::string allowedPeer) {
  allowedPeer_ = std::move(allowedPeer);
  usb_ = false;
  // Set before the thread starts, as ReadFrames returns as soon as it finds this false. No worker
  // may be left here: assigning over a joinable std::thread ends the program.
  running_ = true;
  worker_ = std::thread([this] { AcceptLoop(); });
}

void CameraReception::StartUsb(MuxLink& mux) {
  usb_ = true;
  mux_ = &mux;
  {
    // The queue is marked running before the worker and the handler exist; otherwise the worker
    // would leave at once and Push would drop the first payloads.
    std::lock_guard lock(queue_->mu);
    queue_->frames.clear();
    queue_->bytes = 0;
    queue_->running = true;
  }
  running_ = true;
  worker_ = std::thread([this] { UsbDecodeLoop(); });
  // The handler holds the queue, not this object: a call the link started before the handler
  // was removed finds the queue stopped and returns.
  std::shared_ptr<UsbQueue> queue = queue_;
  mux.SetChannelHandler(kCameraChannel, [queue](const uint8_t* data, uint64_t length) { Push(*queue, data, length); });
}

void CameraReception::Stop() {
  running_ = false;
  if (usb_ && mux_) mux_->ClearChannelHandler(kCameraChannel);
  {
    std::lock_guard lock(queue_->mu);
    queue_->running = false;
  }
  // Both waits test running again, so a reader held by a full queue and a worker held by an empty
  // one get out before the join.
  queue_->notEmpty.notify_all();
  queue_->space.notify_all();
  // Shutting the sockets down wakes a blocked accept, poll or receive; they close after the join.
  tcp_.Shutdown();
  if (worker_.joinable()) worker_.join();
  tcp_.Close();
  boundPort_ = 0;
  {
    std::lock_guard lock(queue_->mu);
    queue_->frames.clear();
    queue_->bytes = 0;
  }
  usb_ = false;
  mux_ = nullptr;
}

void CameraReception::OnMuxPayload(const uint8_t* data, uint64_t length) { Push(*queue_, data, length); }

void CameraReception::Push(UsbQueue& q, const uint8_t* data, uint64_t length) {
  if (!data || length == 0 || length > kCameraMaxFrame) return;
  std::unique_lock lock(q.mu);
  // An empty queue takes a frame of any allowed size: one of 6 MiB is over the 4 MiB bound and
  // would otherwise wait until Stop, holding up the mux reader.
  q.space.wait(lock, [&] { return !q.running || q.frames.empty() || q.bytes + length <= kCameraUsbQueueBytes; });
  if (!q.running) return;
  q.frames.emplace_back(data, data + length);
  q.bytes += length;
  q.notEmpty.notify_one();
}

uint64_t CameraReception::QueuedBytes() {
  std::lock_guard lock(queue_->mu);
  return queue_->bytes;
}

void CameraReception::UsbDecodeLoop() {
  LowerThreadPriority();
  UsbQueue& q = *queue_;
  for (;;) {
    std::vector<uint8_t> frame;
    {
      std::unique_lock lock(q.mu);
      q.notEmpty.wait(lock, [&] { return !q.running || !q.frames.empty(); });
      if (!q.running) return;
      frame = std::move(q.frames.front());
      q.frames.pop_front();
      q.bytes -= frame.size();
    }
    q.space.notify_all();
    if (opener_.Open(frame.data(), frame.size(), plain_)) deliver_(plain_.data(), plain_.size());
  }
}

void CameraReception::AcceptLoop() {
  LowerThreadPriority();
  for (int fd; (fd = tcp_.NextClient(allowedPeer_)) >= 0;) {
    ReadFrames(fd);
    tcp_.EndClient(fd);
  }
}

void CameraReception::ReadFrames(int fd) {
  std::vector<uint8_t> buffer;
  while (running_) {
    uint8_t head[4];
    if (!tcp_.ReadExact(fd, head, 4) || !running_) return;
    // Big-endian: the bytes 00 01 00 02 give 65538. The cast comes before the shift, because a
    // byte of 0x80 or more shifted by 24 would not fit an int.
    const uint64_t length = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
    if (length > kCameraMaxFrame) return;
    // The buffer only grows, so it may be longer than this frame; length, not buffer.size(), is
    // what gets opened.
    if (buffer.size() < length) buffer.resize(length);
    if (!tcp_.ReadExact(fd, buffer.data(), length) || !running_) return;
    BytesReceivedCounter += length + 4;
    if (!opener_.Open(buffer.data(), length, plain_)) {
      ErrorLine("[camera] goi ma hoa khong hop le -> dong ket noi");
      return;
    }
    tcp_.FrameDone();
    deliver_(plain_.data(), plain_.size());
  }
}

}  // namespace host
