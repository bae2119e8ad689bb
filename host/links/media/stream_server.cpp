#include "host/links/media/stream_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "host/links/media/listen_socket.h"
#include "host/process_log.h"

namespace host {

namespace {

// This server's own lines go to the process's standard output.
void ConsoleLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

StreamServer::StreamServer(int port) : port_(port) {}

StreamServer::~StreamServer() {
  Stop();
  std::lock_guard lock(sealerMu_);
  sealer_.Wipe();
}

void StreamServer::UseMux(uint8_t channel, MuxSendFn send, MuxUpFn up) {
  usbMode_ = true;
  muxChannel_ = channel;
  muxSend_ = std::move(send);
  muxUp_ = std::move(up);
}

void StreamServer::SetKey(const uint8_t* key, uint8_t channel) {
  std::lock_guard lock(sealerMu_);
  sealer_.SetKey(key, channel);
}

void StreamServer::SetAllowedPeer(std::string address) { allowedPeer_ = std::move(address); }

void StreamServer::SetKeyFrameRequest(std::function<void()> request) { keyFrameRequest_ = std::move(request); }

void StreamServer::SetBytesSentCounter(std::atomic<uint64_t>* counter) { bytesSent_ = counter; }

void StreamServer::SetSendWait(std::chrono::milliseconds wait) {
  sendWaitMs_ = std::max<int64_t>(1, wait.count());
}

void StreamServer::SetQueueLimits(size_t frames, size_t bytes) {
  queueFrames_ = std::max<size_t>(1, frames);
  queueBytes_ = std::max<size_t>(1, bytes);
}

void StreamServer::UseListener(std::shared_ptr<HeldListener> listener) { held_ = std::move(listener); }

void StreamServer::SetPortMovable(bool movable) { movable_ = movable; }

void StreamServer::Fail(std::string text) {
  std::lock_guard lock(errorMu_);
  lastError_ = std::move(text);
}

std::string StreamServer::LastError() const {
  std::lock_guard lock(errorMu_);
  return lastError_;
}

bool StreamServer::Start() {
  if (running_) {
    Fail("already running");
    return false;
  }
  {
    std::lock_guard lock(sealerMu_);
    if (!sealer_.keyed()) {
      Fail("no stream key");
      return false;
    }
  }
  if (usbMode_) {
    if (!muxSend_) {
      Fail("no mux link");
      return false;
    }
    muxRefusing_ = false;
    running_ = true;
    auto mux = std::make_unique<Sender>();
    Sender* m = mux.get();
    try {
      m->thread = std::thread([this, m] { RunMux(*m); });
    } catch (const std::system_error&) {
      running_ = false;
      Fail("no sender thread");
      return false;
    }
    std::lock_guard lock(clientMu_);
    mux_ = std::move(mux);
    return true;
  }
  if (allowedPeer_.empty()) {
    Fail("no allowed peer");
    return false;
  }
  int port = port_;
  if (held_) {
    if (held_->fd() < 0) {
      Fail("no listening socket");
      return false;
    }
    listenFd_ = held_->fd();
    port = held_->port();
  } else {
    if (port_ < 0 || port_ > 65535) {
      Fail("port out of range");
      return false;
    }
    const ListenSocket socket = OpenListenSocket(port_, SOMAXCONN, movable_);
    if (socket.fd < 0) {
      if (std::strcmp(socket.step, "socket") == 0) {
        Fail("socket: " + ErrnoText(socket.error));
        return false;
      }
      Fail("listen on port " + std::to_string(port_) + ": " + ErrnoText(socket.error));
      Log().Line("[stream] khong mo duoc cong " + std::to_string(port_) + ": " + ErrnoText(socket.error));
      return false;
    }
    if (socket.moved)
      Log().Line("[stream] cong " + std::to_string(port_) + " dang bi dung -> nghe cong " + std::to_string(socket.port));
    listenFd_ = socket.fd;
    port = socket.port;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Accepts follow a poll: a connection reset in between must not block the thread.
  const int flags = ::fcntl(listenFd_, F_GETFL);
  if (wakeFd_ < 0 || flags < 0 || ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    Fail("no wake event: " + ErrnoText(errno));
    CloseListener();
    return false;
  }
  boundPort_ = static_cast<uint16_t>(port);
  running_ = true;
  try {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error&) {
    running_ = false;
    Fail("no accept thread");
    CloseListener();
    return false;
  }
  ConsoleLine("TCP Server started on port " + std::to_string(port));
  return true;
}

void StreamServer::CloseListener() {
  if (listenFd_ >= 0 && !held_) ::close(listenFd_);
  listenFd_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  boundPort_ = 0;
}

void StreamServer::AcceptLoop() {
  while (running_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (!running_ || (ready > 0 && fds[1].revents)) break;
    if (ready <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      if (err == EINVAL || err == EBADF) break;  // the listening socket is shut
      // Out of descriptors or memory: wait a little rather than spin.
      pollfd wake{wakeFd_, POLLIN, 0};
      ::poll(&wake, 1, 100);
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    if (text != allowedPeer_) {
      ConsoleLine(std::string("Tu choi ket noi tu ") + text + " (port " + std::to_string(port_) + ")");
      ::close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kStreamSendBuffer, sizeof(kStreamSendBuffer));
    auto client = std::make_unique<Sender>();
    client->fd = fd;
    Sender* c = client.get();
    bool replaced = false;
    {
      std::lock_guard lock(clientMu_);
      ReapLocked();
      c->needsJoin = !joinFrame_.empty();
      try {
        c->thread = std::thread([this, c] { RunClient(*c); });
      } catch (const std::system_error&) {
        ::close(fd);  // no thread to send with: refused like a failed accept
        continue;
      }
      if (clients_.size() >= kStreamMaxClients) {
        Retire(clients_.front());
        clients_.erase(clients_.begin());
        replaced = true;
      }
      clients_.push_back(std::move(client));
    }
    if (replaced) {
      ConsoleLine("[stream] du " + std::to_string(kStreamMaxClients) + " ket noi (port " +
                  std::to_string(port_) + ") -> bo ket noi cu nhat");
      // The new client starts from a key frame although the count did not grow.
      AskKeyFrame();
    }
    ConsoleLine("Client connected!");
  }
}

void StreamServer::Stop() {
  running_ = false;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  CloseListener();
  std::vector<std::unique_ptr<Sender>> senders;
  {
    std::lock_guard lock(clientMu_);
    senders.swap(clients_);
    if (mux_) senders.push_back(std::move(mux_));
  }
  for (auto& sender : senders) Retire(sender);
}

void StreamServer::Retire(std::unique_ptr<Sender>& s) {
  {
    std::lock_guard lock(s->mu);
    s->stopping = true;
    s->queue.clear();
    s->queuedBytes = 0;
  }
  s->cv.notify_all();
  // Wakes a sender waiting on the peer.
  if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
  if (s->thread.joinable()) s->thread.join();
  if (s->fd >= 0) ::close(s->fd);
  s.reset();
}

void StreamServer::ReapLocked() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!(*it)->dead) {
      ++it;
      continue;
    }
    Retire(*it);
    it = clients_.erase(it);
  }
}

void StreamServer::SetJoinFrame(std::vector<uint8_t> payload) {
  std::lock_guard lock(clientMu_);
  joinFrame_ = std::move(payload);
  joinSet_ = !joinFrame_.empty();
  if (joinFrame_.empty())
    for (auto& client : clients_) client->needsJoin = false;
}

void StreamServer::OfferJoinLocked() {
  ReapLocked();
  Outgoing join;
  for (auto& client : clients_) {
    if (!client->needsJoin || client->dead) continue;
    if (join.bytes.empty() && !join.shared) {
      {
        std::lock_guard lock(sealerMu_);
        if (!sealer_.keyed()) return;
        sealer_.Seal(joinFrame_.data(), joinFrame_.size(), join.bytes, 4);
      }
      const uint32_t body = static_cast<uint32_t>(join.bytes.size() - 4);
      for (int i = 0; i < 4; ++i) join.bytes[i] = static_cast<uint8_t>(body >> (24 - 8 * i));
    }
    Offer(*client, join, false);
    client->needsJoin = false;
  }
}

void StreamServer::AskKeyFrame() {
  if (keyFrameRequest_) keyFrameRequest_();
}

bool StreamServer::Send(const uint8_t* data, uint64_t size) { return SendBody(data, size, false); }

bool StreamServer::SendFrame(const uint8_t* data, uint64_t size) { return SendBody(data, size, false); }

bool StreamServer::SendVideoPacket(const uint8_t* unit, uint64_t size, uint64_t timestamp, uint8_t flags) {
  if (size == 0) return true;
  if (size > std::numeric_limits<uint32_t>::max()) {
    Fail("frame too large");
    return false;
  }
  {
    // Nothing of an unkeyed stream, not even the dump.
    std::lock_guard lock(sealerMu_);
    if (!sealer_.keyed()) {
      Fail("no stream key");
      return false;
    }
  }
  auto& dump = ProcessVideoDump();
  if (dump.enabled()) dump.Write(unit, size);
  std::vector<uint8_t> packet(size + 8);
  const uint64_t head = (uint64_t{flags} << 56) | (timestamp & 0x00FFFFFFFFFFFFFFull);
  for (int i = 0; i < 8; ++i) packet[i] = static_cast<uint8_t>(head >> (56 - 8 * i));
  std::memcpy(packet.data() + 8, unit, size);
  return SendBody(packet.data(), packet.size(), true);
}

bool StreamServer::SendBody(const uint8_t* data, uint64_t size, bool video) {
  if (size == 0) return true;
  if (usbMode_ && !running_) {
    Fail("not running");
    return false;
  }
  // The body length travels in 32 bits.
  if (size > std::numeric_limits<uint32_t>::max() - kMediaFrameOverhead) {
    Fail("frame too large");
    return false;
  }
  // With a join frame a new client's first frame is sealed before this one, so the clients are
  // held from the seal on: nothing sealed earlier can reach a client after its join frame.
  std::unique_lock clients(clientMu_, std::defer_lock);
  if (!usbMode_ && joinSet_) {
    clients.lock();
    OfferJoinLocked();
  }
  Outgoing frame;
  {
    std::lock_guard lock(sealerMu_);
    if (!sealer_.keyed()) {
      Fail("no stream key");
      return false;
    }
    sealer_.Seal(data, size, frame.bytes, 4);
  }
  const uint32_t body = static_cast<uint32_t>(frame.bytes.size() - 4);
  for (int i = 0; i < 4; ++i) frame.bytes[i] = static_cast<uint8_t>(body >> (24 - 8 * i));

  if (usbMode_) {
    bool ok = false;
    {
      std::lock_guard lock(clientMu_);
      if (!mux_) {
        Fail("not running");
        return false;
      }
      ok = Offer(*mux_, frame, video);
    }
    if (!ok) {
      Fail("mux queue full");
      if (video) AskKeyFrame();
    }
    return ok;
  }

  bool dropped = false, taken = false;
  {
    if (!clients.owns_lock()) clients.lock();
    ReapLocked();
    for (auto& client : clients_) {
      if (client->dead) continue;
      if (Offer(*client, frame, video))
        taken = true;
      else
        dropped = true;
    }
  }
  if (dropped && video) AskKeyFrame();
  return taken;
}

const StreamServer::Buffer& StreamServer::Outgoing::Share() {
  if (!shared) shared = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return shared;
}

bool StreamServer::Offer(Sender& s, Outgoing& frame, bool video) {
  {
    std::unique_lock lock(s.mu);
    if (s.stopping || s.dead) return false;
    const size_t size = frame.view().size();
    size_t offset = 0;
    if (s.fd >= 0 && !s.busy && s.queue.empty() && size <= kStreamDirectSendBytes) {
      // Nothing is ahead of it and the sender sleeps: no wake for what the socket takes now.
      const int64_t n = WriteNow(s.fd, frame.view().data(), size);
      if (n < 0) {
        // Dropped like a failed send: the socket is closed when the server reaps it.
        ::shutdown(s.fd, SHUT_RDWR);
        s.dead = true;
        lock.unlock();
        s.cv.notify_one();
        return false;
      }
      s.droppedLast = false;
      offset = static_cast<size_t>(n);
      if (offset == size) return true;
    }
    const size_t left = size - offset;
    const bool full = !s.queue.empty() && (s.queue.size() >= queueFrames_ || s.queuedBytes + left > queueBytes_);
    if (full) {
      ++dropped_;
      if (video && !s.droppedLast)
        Log().Line("[stream] hang doi day (port " + std::to_string(port_) + ", " + std::to_string(s.queue.size()) +
                   " khung) -> bo khung video, yeu cau khung khoa");
      s.droppedLast = true;
      return false;
    }
    s.droppedLast = false;
    s.queue.push_back(Queued{frame.Share(), offset, video});
    s.queuedBytes += left;
  }
  s.cv.notify_one();
  return true;
}

int64_t StreamServer::WriteNow(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (sent > 0 && bytesSent_) bytesSent_->fetch_add(sent, std::memory_order_relaxed);
    return -1;
  }
  if (sent > 0 && bytesSent_) bytesSent_->fetch_add(sent, std::memory_order_relaxed);
  return static_cast<int64_t>(sent);
}

void StreamServer::RunClient(Sender& s) {
  for (;;) {
    Queued item;
    {
      std::unique_lock lock(s.mu);
      s.busy = false;
      s.cv.wait(lock, [&] { return s.stopping || s.dead || !s.queue.empty(); });
      if (s.stopping || s.dead) return;
      item = std::move(s.queue.front());
      s.queue.pop_front();
      s.queuedBytes -= item.buf->size() - item.offset;
      s.busy = true;
    }
    if (!SendToClient(s.fd, item.buf->data() + item.offset, item.buf->size() - item.offset)) {
      // Dropped: the socket is closed when the server reaps it.
      ::shutdown(s.fd, SHUT_RDWR);
      s.dead = true;
      return;
    }
  }
}

void StreamServer::RunMux(Sender& s) {
  for (;;) {
    Buffer buf;
    bool video = false;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      if (s.stopping) return;
      buf = std::move(s.queue.front().buf);
      video = s.queue.front().video;
      s.queue.pop_front();
      s.queuedBytes -= buf->size();
    }
    const uint32_t body = static_cast<uint32_t>(buf->size() - 4);
    const bool ok = muxSend_(muxChannel_, buf->data() + 4, body);
    if (!video) continue;
    if (!ok) {
      if (!muxRefusing_)
        Log().Line("[stream] mux khong nhan khung video (kenh " + std::to_string(muxChannel_) + ", " +
                   std::to_string(body) + " byte) -> yeu cau khung khoa");
      AskKeyFrame();
    }
    muxRefusing_ = !ok;
  }
}

// The whole buffer, or false on an error or when it has not left within the send wait.
bool StreamServer::SendToClient(int fd, const uint8_t* data, size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sendWaitMs_.load());
  const uint8_t* p = data;
  size_t left = size;
  uint64_t sent = 0;
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // One deadline for the whole frame: a client that takes a little at a time is dropped too.
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (remaining <= 0) {
        ok = false;
        break;
      }
      pollfd pfd{fd, POLLOUT, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(remaining));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) continue;
    }
    ok = false;
    break;
  }
  if (sent > 0 && bytesSent_) bytesSent_->fetch_add(sent, std::memory_order_relaxed);
  return ok;
}

int StreamServer::ClientCount() {
  if (usbMode_) return muxUp_ && muxUp_() ? 1 : 0;
  std::lock_guard lock(clientMu_);
  ReapLocked();
  return static_cast<int>(clients_.size());
}

VideoDump::VideoDump(std::string path, uint64_t cap) : path_(std::move(path)), cap_(cap) {}

VideoDump::~VideoDump() {
  if (fd_ >= 0) ::close(fd_);
}

void VideoDump::Write(const uint8_t* data, size_t size) {
  if (path_.empty()) return;
  std::lock_guard lock(mu_);
  if (!opened_) {
    opened_ = true;
    // The dump is the screen in clear: owner-only, and announced.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      good_ = false;
      Log().Line("[stream] QEL_DUMP_H264: khong mo duoc " + path_ + ": " + ErrnoText(errno));
      return;
    }
    Log().Line("[stream] QEL_DUMP_H264: ghi video KHONG ma hoa vao " + path_ + " (toi da " +
               std::to_string(cap_ >> 20) + " MiB)");
  }
  if (!good_ || written_ >= cap_) return;
  const uint8_t* p = data;
  size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      good_ = false;
      Log().Line("[stream] QEL_DUMP_H264: ghi loi, ngung dump");
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  written_ += size;
  if (written_ >= cap_)
    Log().Line("[stream] QEL_DUMP_H264: da du " + std::to_string(cap_ >> 20) + " MiB, ngung dump (" +
               std::to_string(written_) + " byte)");
}

uint64_t VideoDump::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

namespace {

std::unique_ptr<VideoDump> DumpFromEnvironment() {
  const char* value = std::getenv("QEL_DUMP_H264");
  std::string path = value ? value : "";
  if (path.size() > 259) {
    Log().Line("[stream] QEL_DUMP_H264 dai qua 259 ky tu -> khong dump");
    path.clear();
  }
  return std::make_unique<VideoDump>(std::move(path));
}

std::unique_ptr<VideoDump>& DumpSlot() {
  static std::unique_ptr<VideoDump> dump = DumpFromEnvironment();
  return dump;
}

}  // namespace

VideoDump& ProcessVideoDump() { return *DumpSlot(); }

void ReloadProcessVideoDumpForTest() { DumpSlot() = DumpFromEnvironment(); }

}  // namespace host
