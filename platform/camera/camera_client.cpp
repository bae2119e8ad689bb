/*
 * Turns each camera call into one request and one reply over a Unix stream socket held in fd_.
 * Connect must succeed first, starting the service program if asked to; List, Open, ReadFrame and
 * Close then go through Exchange. A failed exchange closes the socket, so later calls fail at once
 * until Connect is called again. No lock guards fd_, and replies are matched to requests by order
 * and type alone, so one client serves one thread at a time.
 */
#include "platform/camera/camera_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/camera/camera_protocol.h"

extern char** environ;

namespace platform::camera {

namespace fs = std::filesystem;

namespace {

int ConnectOnce() {
  const std::string path = ServiceSocketPath().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path of exactly its size is already too
  // long.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

fs::path ServiceProgram() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && fs::exists(self.parent_path() / "qel-camerasvc", ec)) return self.parent_path() / "qel-camerasvc";
  if (const char* bin = std::getenv("QEL_BIN_DIR"); bin && *bin && fs::exists(fs::path(bin) / "qel-camerasvc", ec))
    return fs::path(bin) / "qel-camerasvc";
  return {};
}

// Starts the service detached (its own process group, reaped by init); output to the system
// root's camera log.
bool StartService() {
  const fs::path program = ServiceProgram();
  if (program.empty()) return false;
  const pid_t first = ::fork();
  if (first < 0) return false;
  if (first == 0) {
    ::setsid();
    // The middle process exits at once, which lets the waitpid below return quickly and leaves the
    // grandchild to init, so no zombie stays with this program.
    if (::fork() != 0) ::_exit(0);
    const std::string log = (ServiceSocketPath().parent_path() / "camerasvc.log").string();
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 copies do not inherit O_CLOEXEC, so descriptors 0 to 2 survive execve while the
    // originals are closed by it.
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    const std::string p = program.string();
    char* argv[] = {const_cast<char*>(p.c_str()), nullptr};
    ::execve(p.c_str(), argv, environ);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(first, &status, 0);
  // Says only that the fork worked. A failed execve shows up in Connect, when no one answers
  // before the deadline.
  return true;
}

}  // namespace

CameraClient::~CameraClient() { Disconnect(); }

void CameraClient::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call, or the destructor after it, do nothing.
  fd_ = -1;
}

bool CameraClient::Connect(bool startService, int waitMs) {
  Disconnect();
  fd_ = ConnectOnce();
  if (fd_ >= 0 || !startService) return fd_ >= 0;
  if (!StartService()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The service needs time to create its socket, so the connection is retried about every 20 ms
  // until the deadline.
  while (fd_ < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd_ = ConnectOnce();
  }
  return fd_ >= 0;
}

bool CameraClient::Exchange(uint32_t type, const std::vector<uint8_t>& payload, uint32_t replyType,
                            std::vector<uint8_t>* reply, int waitMs) {
  if (fd_ < 0) return false;
  uint32_t got = 0;
  // A timeout counts as failure too: the late reply would otherwise be read as the answer to the
  // next request.
  if (!SendMessage(fd_, type, payload) || ReceiveMessage(fd_, &got, reply, waitMs) != 1 || got != replyType) {
    Disconnect();
    return false;
  }
  return true;
}

bool CameraClient::List(std::vector<CameraListing>* cameras) {
  std::vector<uint8_t> reply;
  if (!Exchange(kList, {}, kListed, &reply, kIoLimitMs)) return false;
  cameras->clear();
  std::string text(reply.begin(), reply.end());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Each line is name, tab, symbolic link; a line without a tab is skipped.
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) cameras->push_back({line.substr(0, tab), line.substr(tab + 1)});
    at = end + 1;
  }
  return true;
}

HResult CameraClient::Open(const std::string& name, uint32_t width, uint32_t height) {
  std::vector<uint8_t> p, reply;
  PutU32(&p, width);
  PutU32(&p, height);
  p.insert(p.end(), name.begin(), name.end());
  // Loading and starting a source may take a while.
  if (!Exchange(kOpen, p, kOpened, &reply, 10000)) return HR_SERVICE_GONE;
  uint32_t hr = 0;
  // A reply too short for an HRESULT gives E_FAIL and leaves the connection open, unlike a failed
  // exchange.
  if (!GetU32(reply, 0, &hr)) return E_FAIL;
  return static_cast<HResult>(hr);
}

HResult CameraClient::ReadFrame(uint32_t waitMs, CameraFrame* frame) {
  waitMs = std::min<uint32_t>(waitMs, 5000);
  std::vector<uint8_t> p, reply;
  PutU32(&p, waitMs);
  // The service may use the whole of waitMs before it answers, so the transfer limit is added on
  // top: at most 5000 + 5000 ms.
  if (!Exchange(kRead, p, kFrame, &reply, int(waitMs) + kIoLimitMs)) return HR_SERVICE_GONE;
  uint32_t hr = 0;
  if (!GetU32(reply, 0, &hr)) return E_FAIL;
  // A failure reply ends after the HRESULT, so this has to come before the other fields are read.
  if (Failed(static_cast<HResult>(hr))) return static_cast<HResult>(hr);
  if (!GetU32(reply, 4, &frame->width) || !GetU32(reply, 8, &frame->height) || !GetI64(reply, 12, &frame->sampleTime))
    return E_FAIL;
  // NV12 is a full luma plane plus half as many chroma rows: 640x480 needs 640 * (480 + 240) =
  // 460800 bytes.
  const size_t n = size_t(frame->width) * (frame->height + frame->height / 2);
  // The fields before the pixels take 4 + 4 + 4 + 8 = 20 bytes. GetI64 at 12 has succeeded, so the
  // subtraction cannot wrap.
  if (reply.size() - 20 != n) return E_FAIL;
  frame->nv12.assign(reply.begin() + 20, reply.end());
  return S_OK;
}

HResult CameraClient::Close() {
  std::vector<uint8_t> reply;
  return Exchange(kClose, {}, kClosed, &reply, kIoLimitMs) ? S_OK : HR_SERVICE_GONE;
}

}  // namespace platform::camera
