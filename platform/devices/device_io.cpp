#include "platform/devices/device_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/base/system_root.h"
#include "platform/devices/control_stream.h"
#include "platform/security/identity.h"

namespace platform {
namespace {

using namespace control_wire;

static_assert(kLongestSocketBelowRoot == sizeof("/devif/{00000000-0000-0000-0000-000000000000}/4095.sock") - 1);

bool WriteAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Connected socket, or -1 with errno set.
int Connect(const std::string& path) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool Live(const std::string& path) {
  int fd = Connect(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ValidDeviceName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

std::string StripDevicePrefix(const std::string& name) {
  static const std::string kPrefix = "\\\\.\\";
  return name.rfind(kPrefix, 0) == 0 ? name.substr(kPrefix.size()) : name;
}

bool CallerElevated() {
  const char* e = std::getenv("QEL_ELEVATED");
  return ::geteuid() == 0 || (e && std::string(e) == "1");
}

}  // namespace

std::string SystemRootTooLong() {
  const std::string root = SystemRoot().string();
  const size_t limit = sizeof(sockaddr_un::sun_path) - 1;
  if (root.size() + kLongestSocketBelowRoot <= limit) return {};
  return "system root path too long: " + root + " (" + std::to_string(root.size()) + " bytes; at most " +
         std::to_string(limit - kLongestSocketBelowRoot) + ", so that its socket paths fit in " +
         std::to_string(limit) + " bytes). Set QEL_SYSTEM_ROOT to a shorter folder.";
}

bool ReportSystemRootTooLong(const char* program) {
  const std::string why = SystemRootTooLong();
  if (why.empty()) return false;
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  std::fflush(stderr);
  return true;
}

std::string NormalizeInterfaceGuid(const std::string& guid) {
  std::string g = guid;
  if (g.size() == 38 && g.front() == '{' && g.back() == '}') g = g.substr(1, 36);
  if (g.size() != 36) return {};
  for (size_t i = 0; i < g.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return {};
    g[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(g[i])));
  }
  return "{" + g + "}";
}

// ---- client ----

DeviceHandle::~DeviceHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> ListDeviceInterfaces(const std::string& guid) {
  std::vector<std::string> out;
  std::string g = NormalizeInterfaceGuid(guid);
  if (g.empty()) return out;
  std::error_code ec;
  std::map<unsigned long, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(SystemRoot() / "devif" / g, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 6 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
    const std::string digits = name.substr(0, name.size() - 5);
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    found[std::stoul(digits)] = entry.path().string();
  }
  for (const auto& [n, path] : found)
    if (Live(path)) out.push_back(path);
  return out;
}

std::unique_ptr<DeviceHandle> OpenDevice(const std::string& pathOrName, int* win32Error) {
  auto fail = [&](int error) {
    if (win32Error) *win32Error = error;
    return std::unique_ptr<DeviceHandle>();
  };
  std::string path;
  if (pathOrName.rfind("\\\\.\\", 0) == 0) {
    std::string name = StripDevicePrefix(pathOrName);
    if (!ValidDeviceName(name)) return fail(ERROR_INVALID_NAME);
    path = (SystemRoot() / "devices" / (name + ".sock")).string();
  } else if (!pathOrName.empty() && pathOrName[0] == '/') {
    path = pathOrName;
  } else {
    return fail(ERROR_FILE_NOT_FOUND);
  }
  int fd = Connect(path);
  if (fd < 0) return fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);

  std::string sids;
  for (const auto& sid : security::CurrentIdentity().sids) {
    if (sids.size() + sid.size() + 1 > kMaxSidBytes) break;
    if (!sids.empty()) sids += ',';
    sids += sid;
  }
  std::vector<uint8_t> hello(kHeader + 4 + sids.size());
  PutU32(hello.data(), kOpenMagic);
  PutU32(hello.data() + 4, kOpenVersion);
  PutU32(hello.data() + 8, (CallerElevated() ? kOpenElevated : 0) | kOpenSids);
  PutU32(hello.data() + kHeader, static_cast<uint32_t>(sids.size()));
  std::memcpy(hello.data() + kHeader + 4, sids.data(), sids.size());
  uint8_t answer[4];
  if (!WriteAll(fd, hello.data(), hello.size()) || !ReadAll(fd, answer, sizeof(answer))) {
    ::close(fd);
    return fail(ERROR_FILE_NOT_FOUND);  // went away while opening
  }
  NtStatus status = GetU32(answer);
  if (!NtSuccess(status)) {
    ::close(fd);
    return fail(NtStatusToWin32(status));
  }
  if (win32Error) *win32Error = ERROR_SUCCESS;
  return std::unique_ptr<DeviceHandle>(new DeviceHandle(fd, path));
}

bool DeviceIoControl(DeviceHandle& handle, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap,
                     uint32_t* bytesReturned, int* win32Error) {
  auto finish = [&](bool ok, int error, uint32_t returned) {
    if (bytesReturned) *bytesReturned = returned;
    if (win32Error) *win32Error = error;
    return ok;
  };
  if (inLen > kMaxIoBytes || outCap > kMaxIoBytes || (inLen > 0 && !in) || (outCap > 0 && !out))
    return finish(false, ERROR_INVALID_PARAMETER, 0);

  std::lock_guard lock(handle.mutex_);
  if (handle.broken_) return finish(false, ERROR_DEVICE_NOT_CONNECTED, 0);
  auto lost = [&] {
    handle.broken_ = true;
    return finish(false, ERROR_DEVICE_NOT_CONNECTED, 0);
  };

  std::vector<uint8_t> request(kHeader + inLen);
  PutU32(request.data(), code);
  PutU32(request.data() + 4, inLen);
  PutU32(request.data() + 8, outCap);
  if (inLen > 0) std::memcpy(request.data() + kHeader, in, inLen);
  if (!WriteAll(handle.fd_, request.data(), request.size())) return lost();

  uint8_t head[8];
  if (!ReadAll(handle.fd_, head, sizeof(head))) return lost();
  NtStatus status = GetU32(head);
  uint32_t outLen = GetU32(head + 4);
  if (outLen > outCap) {
    // The device broke the protocol; the connection cannot be trusted any more.
    handle.broken_ = true;
    return finish(false, ERROR_GEN_FAILURE, 0);
  }
  if (outLen > 0) {
    if (NtError(status)) {
      std::vector<uint8_t> discard(outLen);
      if (!ReadAll(handle.fd_, discard.data(), outLen)) return lost();
      outLen = 0;
    } else if (!ReadAll(handle.fd_, static_cast<uint8_t*>(out), outLen)) {
      return lost();
    }
  }
  if (NtError(status)) outLen = 0;
  if (NtSuccess(status)) return finish(true, ERROR_SUCCESS, outLen);
  return finish(false, NtStatusToWin32(status), outLen);
}

// ---- device side ----

DeviceEndpoint::DeviceEndpoint(Handler handler, OpenCloseCallback onOpenClose, AccessCheck accessCheck)
    : handler_(std::move(handler)), onOpenClose_(std::move(onOpenClose)), accessCheck_(std::move(accessCheck)) {}

DeviceEndpoint::~DeviceEndpoint() { Remove(); }

bool DeviceEndpoint::PublishInterface(const std::string& guid, std::string* error) {
  std::string g = NormalizeInterfaceGuid(guid);
  if (g.empty()) {
    if (error) *error = "malformed interface GUID";
    return false;
  }
  return Publish((SystemRoot() / "devif" / g).string(), {}, error);
}

bool DeviceEndpoint::PublishNamed(const std::string& name, std::string* error) {
  std::string n = StripDevicePrefix(name);
  if (!ValidDeviceName(n)) {
    if (error) *error = "invalid device name";
    return false;
  }
  return Publish((SystemRoot() / "devices").string(), n + ".sock", error);
}

bool DeviceEndpoint::Publish(const std::string& dir, const std::string& fixedName, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (listenFd_ >= 0) return fail("already published");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir + ": " + ec.message());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  std::string path;
  for (int n = 0; n < kInterfaceSlots; ++n) {
    path = dir + "/" + (fixedName.empty() ? std::to_string(n) + ".sock" : fixedName);
    sockaddr_un addr;
    if (!MakeAddress(path, &addr)) {
      ::close(fd);
      return fail("socket path too long: " + path);
    }
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc < 0 && errno == EADDRINUSE && !Live(path)) {
      ::unlink(path.c_str());  // left behind by an endpoint that is gone
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    if (rc == 0) break;
    if (errno != EADDRINUSE || !fixedName.empty()) {
      int saved = errno;
      ::close(fd);
      return fail(saved == EADDRINUSE ? "device name in use: " + path : path + ": " + std::strerror(saved));
    }
    path.clear();
  }
  if (path.empty()) {
    ::close(fd);
    return fail("no free interface slot in " + dir);
  }
  struct stat st {};
  if (::listen(fd, 16) < 0 || ::stat(path.c_str(), &st) < 0 || ::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) < 0) {
    int saved = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return fail(std::string("listen: ") + std::strerror(saved));
  }
  listenFd_ = fd;
  inode_ = st.st_ino;
  path_ = path;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DeviceEndpoint::Remove() {
  if (listenFd_ < 0) return;
  // Absent first, so no new handle is opened while the handles are closed.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  uint8_t b = 1;
  while (::write(wakeFd_[1], &b, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
  listenFd_ = wakeFd_[0] = wakeFd_[1] = -1;
  path_.clear();
}

namespace {

struct Connection {
  Connection(int fd, uint64_t id, CallerIdentity peer) : fd(fd), stream(id, std::move(peer)) {}
  int fd;
  ControlStream stream;
  ControlStream::Hooks hooks;
  bool dead = false;
};

void Flush(Connection& c) {
  while (c.stream.PendingSize() > 0) {
    ssize_t n = ::send(c.fd, c.stream.Pending(), c.stream.PendingSize(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.dead = true;
      return;
    }
    c.stream.Sent(static_cast<size_t>(n));
  }
  if (c.stream.Closing()) c.dead = true;
}

// The peer process as the socket reports it.
CallerIdentity Peer(int fd) {
  CallerIdentity peer;
  ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peer.pid = static_cast<uint32_t>(cred.pid);
    peer.uid = cred.uid;
  }
  return peer;
}

}  // namespace

void DeviceEndpoint::Run() {
  std::vector<std::unique_ptr<Connection>> conns;
  uint64_t nextId = 1;

  auto closeConnection = [&](Connection& c) {
    ::close(c.fd);
    if (c.stream.Opened() && onOpenClose_) {
      try {
        onOpenClose_(c.stream.Handle(), false);
      } catch (...) {
      }
    }
  };

  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wakeFd_[0], POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& c : conns) {
      // No new input while an answer is still going out: bounds both buffers.
      short events = c->stream.PendingSize() == 0 ? POLLIN : POLLOUT;
      fds.push_back({c->fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (size_t i = 0; i < conns.size(); ++i) {
      Connection& c = *conns[i];
      short re = fds[i + 2].revents;
      if (re & POLLOUT) Flush(c);
      if (!c.dead && (re & (POLLIN | POLLHUP | POLLERR)) && c.stream.PendingSize() == 0) {
        uint8_t buf[65536];
        ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
        if (n > 0) {
          c.stream.Take(buf, static_cast<size_t>(n), c.hooks);
          if (c.stream.PendingSize() > 0) Flush(c);
          if (c.stream.Broken()) c.dead = true;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
          c.dead = true;
        }
      } else if (!c.dead && (re & (POLLHUP | POLLERR)) && !(re & POLLOUT)) {
        c.dead = true;
      }
    }
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->dead) {
        closeConnection(**it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        auto c = std::make_unique<Connection>(fd, nextId++, Peer(fd));
        c->hooks.admit = accessCheck_;
        c->hooks.handle = handler_;
        if (onOpenClose_) {
          const uint64_t id = c->stream.Handle();
          c->hooks.opened = [this, id] { onOpenClose_(id, true); };
        }
        conns.push_back(std::move(c));
      }
    }
  }
  for (auto& c : conns) closeConnection(*c);
}

}  // namespace platform
