/*
 * Runs one thread that accepts connections and one thread per application, each with its own
 * CameraSession, so a slow camera holds up only its own application. Serve answers requests
 * strictly in order until the peer goes, a send fails or stopping is set, then marks its Client
 * done. Reap later joins that thread and closes its socket. The accept thread reaps while the
 * service runs, and Stop reaps the rest after that thread has ended. The mutex guards the client
 * list, not the work on a connection.
 */
#include "platform/camera/camera_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "platform/camera/camera_protocol.h"
#include "platform/camera/camera_session.h"
#include "platform/mf/errors.h"
#include "platform/mf/system/virtual_camera.h"
#include "platform/process/com.h"

namespace platform::camera {

namespace {

// How often a waiting thread looks at the stop flag.
constexpr int kPollMs = 200;
// The longest wait for one sample that an application may ask for.
constexpr uint32_t kMaxReadWaitMs = 5000;

// Accepts either the friendly name or the symbolic link; the first enabled match wins. The result
// points into cams, so the caller has to keep that vector alive.
const mf::VirtualCameraInfo* FindCamera(const std::vector<mf::VirtualCameraInfo>& cams, const std::string& name) {
  for (const auto& c : cams)
    if (c.enabled && (c.friendlyName == name || c.symbolicLink == name)) return &c;
  return nullptr;
}

std::vector<uint8_t> HrPayload(HResult hr) {
  std::vector<uint8_t> p;
  PutU32(&p, static_cast<uint32_t>(hr));
  return p;
}

}  // namespace

struct CameraService::Impl {
  // One connection. Serve uses fd but never closes it; Reap does so after the join, so the number
  // cannot be reused while the thread still runs.
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::function<void(const std::string&)> log = [](const std::string&) {};
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;
  mutable std::mutex mu;
  std::list<std::unique_ptr<Client>> clients;

  void Accept();
  void Serve(Client* c);
  void Reap(bool all);
};

// Takes finished clients, or all of them, off the list under the lock, then joins them outside it
// so that ClientCount is not held up by a slow thread.
void CameraService::Impl::Reap(bool all) {
  std::list<std::unique_ptr<Client>> gone;
  {
    std::lock_guard lock(mu);
    for (auto it = clients.begin(); it != clients.end();) {
      if (all || (*it)->done.load()) {
        // Wakes a thread that waits on its socket, so the join below need not sit out a transfer
        // limit.
        if (all) ::shutdown((*it)->fd, SHUT_RDWR);
        gone.push_back(std::move(*it));
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : gone) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

void CameraService::Impl::Accept() {
  while (!stopping.load()) {
    pollfd p{listener, POLLIN, 0};
    // The timeout bounds how long Stop waits for this thread, and a quiet spell is used to collect
    // finished clients.
    if (::poll(&p, 1, kPollMs) <= 0) {
      Reap(false);
      continue;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    Client* raw = c.get();
    {
      std::lock_guard lock(mu);
      clients.push_back(std::move(c));
    }
    // Assigned after the Client is in the list. That works because only this thread reaps while it
    // runs, and raw stays valid as the list owns the object.
    raw->thread = std::thread([this, raw] { Serve(raw); });
    Reap(false);
  }
}

void CameraService::Impl::Serve(Client* c) {
  // Declared before session, so it is destroyed after it and COM outlasts the session's use of it.
  ComScope com(Apartment::Mta);
  CameraSession session;
  std::string opened;
  CameraFrame frame;
  while (!stopping.load()) {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    const int got = ReceiveMessage(c->fd, &type, &payload, kPollMs);
    // No request within kPollMs; go round to look at the stop flag again.
    if (got == 0) continue;
    if (got < 0) break;
    bool sent = true;
    if (type == kList) {
      std::string text;
      for (const auto& cam : mf::ListVirtualCameras())
        if (cam.enabled) text += cam.friendlyName + "\t" + cam.symbolicLink + "\n";
      sent = SendMessage(c->fd, kListed, std::vector<uint8_t>(text.begin(), text.end()));
    } else if (type == kOpen) {
      uint32_t w = 0, h = 0;
      HResult hr = E_INVALIDARG;
      // Both reads succeeding proves at least 8 bytes, so begin() + 8 is valid even for an empty
      // name. A shorter request is answered with E_INVALIDARG.
      if (GetU32(payload, 0, &w) && GetU32(payload, 4, &h)) {
        const std::string name(payload.begin() + 8, payload.end());
        const auto cams = mf::ListVirtualCameras();
        const mf::VirtualCameraInfo* cam = FindCamera(cams, name);
        hr = cam ? session.Open(cam->sourceId, cam->symbolicLink, w, h) : E_NOTFOUND;
        log((Succeeded(hr) ? "opened " : "could not open ") + name + " at " + std::to_string(w) + "x" +
            std::to_string(h) + (Succeeded(hr) ? "" : " (" + std::to_string(hr) + ")"));
        // Kept only for the log lines on closing.
        opened = Succeeded(hr) ? name : "";
      }
      sent = SendMessage(c->fd, kOpened, HrPayload(hr));
    } else if (type == kRead) {
      uint32_t wait = 0;
      // A request without the number leaves wait at 0.
      GetU32(payload, 0, &wait);
      const HResult hr = session.IsOpen() ? session.ReadFrame(std::min(wait, kMaxReadWaitMs), &frame)
                                          : mf::MF_E_NOT_INITIALIZED;
      std::vector<uint8_t> out = HrPayload(hr);
      // On failure the reply is the HRESULT alone, and CameraClient::ReadFrame stops reading
      // there.
      if (Succeeded(hr)) {
        PutU32(&out, frame.width);
        PutU32(&out, frame.height);
        PutI64(&out, frame.sampleTime);
        out.insert(out.end(), frame.nv12.begin(), frame.nv12.end());
      }
      sent = SendMessage(c->fd, kFrame, out);
    } else if (type == kClose) {
      if (session.IsOpen()) log("closed " + opened);
      session.Close();
      sent = SendMessage(c->fd, kClosed, {});
    } else {
      break;  // not an application of this service
    }
    if (!sent) break;
  }
  // Reached on every way out of the loop, a service stop included, so a camera left open is closed
  // here.
  if (session.IsOpen()) log("application gone: closed " + opened);
  session.Close();
  // Set last: from here on Reap may join this thread and free c.
  c->done.store(true);
}

CameraService::CameraService() : impl_(std::make_unique<Impl>()) {}

CameraService::~CameraService() { Stop(); }

// Client threads call the logger without a lock, so set it before Start. It may be called from
// several threads at once.
void CameraService::SetLogger(std::function<void(const std::string&)> log) { impl_->log = std::move(log); }

bool CameraService::Start(std::string* error) {
  Impl& d = *impl_;
  const std::string path = ServiceSocketPath().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    if (error) *error = "the socket path is too long: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  d.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d.listener < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ::unlink(path.c_str());
  // bind refuses a path that already exists, so a socket file left by an earlier run is unlinked
  // first.
  if (::bind(d.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(d.listener, 16) != 0) {
    if (error) *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(d.listener);
    d.listener = -1;
    return false;
  }
  // Cleared before the thread starts, so that a service stopped earlier can run again.
  d.stopping = false;
  d.acceptThread = std::thread([&d] { d.Accept(); });
  return true;
}

void CameraService::Stop() {
  Impl& d = *impl_;
  // Makes a repeated Stop, or one without a successful Start, do nothing.
  if (d.listener < 0) return;
  d.stopping = true;
  // The accept thread has to end before the reaping: it could otherwise add a client that no one
  // joins.
  if (d.acceptThread.joinable()) d.acceptThread.join();
  d.Reap(true);
  ::close(d.listener);
  d.listener = -1;
  ::unlink(ServiceSocketPath().c_str());
}

size_t CameraService::ClientCount() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  // Leaves out clients that have finished but are still waiting for Reap.
  for (const auto& c : impl_->clients) n += !c->done.load();
  return n;
}

}  // namespace platform::camera
