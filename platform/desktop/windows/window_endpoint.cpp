/*
 * Publishes a window of this process over a Unix-domain stream socket, and lets other processes
 * find, query and command such windows. The owner's side binds a socket, then one thread accepts
 * connections and answers each one-line request with one line. On the client side FindWindow picks
 * socket files by the hash in their names, then asks each owner to confirm, because the name is
 * only an index and the owner's answer decides. The WindowRef it returns carries the path that
 * later calls connect to. Title and file name change together under one mutex, since the serving
 * thread and SetTitle both touch the title.
 */
#include "platform/desktop/windows/window_endpoint.h"

#include "platform/base/system_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// ReadLine tests this only after adding a chunk without a newline, so a line can run a little past
// 4096 bytes before it is refused.
constexpr size_t kMaxLine = 4096;

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 letters pass through and owner
// and client get the same result.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Socket files are named "<hash of class and title>-<pid>-<n>.sock".
std::string IdentityHash(const std::string& windowClass, const std::string& title) {
  // The separator keeps class "ab" with title "c" apart from class "a" with title "bc". Lowering
  // both parts first lets a search in other letter case reach the same file name.
  std::string key = AsciiLower(windowClass) + '\x1f' + AsciiLower(title);
  // Owner and client compute this hash in different processes, so the start value and the
  // multiplier must stay the same on both sides. The product wraps modulo 2^64, which is well
  // defined for unsigned numbers.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen digits and the terminating zero; the padding gives every hash the same width.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string HexEncode(const std::string& s) {
  // An empty text still needs a visible field, since the line is split at spaces and HexDecode
  // refuses an empty field.
  if (s.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts just what HexEncode writes: upper-case digits, an odd length and an empty field are
// refused, and "-" gives the empty text.
std::optional<std::string> HexDecode(const std::string& s) {
  if (s == "-") return std::string();
  if (s.empty() || s.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 * 16 + 10 = 74, the letter J.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A Unix socket address for a file in folderFd; paths too long for sun_path
// go through the descriptor's /proc entry.
bool MakeAddress(int folderFd, const std::filesystem::path& folder, const std::string& name,
                 sockaddr_un* addr) {
  // The zeroed structure also ends the path: the length checks below leave at least one zero byte
  // after the copied text.
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string full = (folder / name).string();
  if (full.size() >= sizeof addr->sun_path) {
    if (folderFd < 0) return false;
    // The kernel resolves this path during bind or connect, so folderFd must stay open until that
    // call has returned.
    full = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
    if (full.size() >= sizeof addr->sun_path) return false;
  }
  std::memcpy(addr->sun_path, full.data(), full.size());
  return true;
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever". Part of a millisecond
// counts as none.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for fd to become ready (or for stopFd, when given). True when fd is ready.
bool WaitFor(int fd, short events, Clock::time_point deadline, int stopFd = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int rc = ::poll(p, stopFd >= 0 ? 2 : 1, RemainingMs(deadline));
    // The time left is computed afresh on each round, so signals cannot stretch the wait past the
    // deadline.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // The stop signal is looked at first, so a shutdown wins over a ready fd.
    if (stopFd >= 0 && p[1].revents) return false;
    // A hang-up or error also counts as ready; the send or recv that follows then reports it.
    return p[0].revents != 0;
  }
}

bool SendAll(int fd, const std::string& data, Clock::time_point deadline, int stopFd = -1) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, deadline, stopFd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::string> ReadLine(int fd, Clock::time_point deadline, int stopFd = -1) {
  std::string line;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      line.append(buf, static_cast<size_t>(n));
      // Bytes after the first newline are dropped, which fits a connection that carries one
      // request and one answer.
      if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
      if (line.size() > kMaxLine) return std::nullopt;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLIN, deadline, stopFd)) return std::nullopt;
    } else {
      // Reached on an error, or when the peer closes before sending a newline; a partial line is
      // never handed on.
      return std::nullopt;
    }
  }
}

// Stale is kept apart from Failed because FindWindow deletes the socket file on Stale alone. A
// time-out or a vanished file gives Failed.
enum class CallResult { Ok, Stale, Failed };

// One request and its one-line answer over a fresh connection.
CallResult Call(const std::filesystem::path& endpoint, const std::string& request, int timeoutMs,
                std::string* reply) {
  // One deadline covers sending and receiving together, so a slow send leaves less time for the
  // answer.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto folder = endpoint.parent_path();
  // May fail without ending the call: MakeAddress needs the descriptor only for paths too long for
  // sun_path.
  int dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  sockaddr_un addr;
  if (!MakeAddress(dirFd, folder, endpoint.filename().string(), &addr)) {
    if (dirFd >= 0) ::close(dirFd);
    return CallResult::Failed;
  }
  // Being non-blocking, connect does not wait when the owner's backlog is full; it fails at once,
  // and the result is Failed, not Stale.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (dirFd >= 0) ::close(dirFd);
    return CallResult::Failed;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int connectErr = rc == 0 ? 0 : errno;
  if (dirFd >= 0) ::close(dirFd);
  CallResult result = CallResult::Failed;
  if (rc != 0) {
    // Refused: a socket file whose owner is gone.
    result = connectErr == ECONNREFUSED ? CallResult::Stale : CallResult::Failed;
  } else if (SendAll(fd, request + "\n", deadline)) {
    if (auto line = ReadLine(fd, deadline)) {
      *reply = *line;
      result = CallResult::Ok;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

// Class "A" with an empty title, existing and visible, gives "WINDOW 41 - 1100".
std::string FormatWindowStateLine(const WindowStateLine& line) {
  auto bit = [](bool b) { return b ? '1' : '0'; };
  const WindowState& s = line.state;
  return "WINDOW " + HexEncode(line.windowClass) + " " + HexEncode(line.title) + " " + bit(s.exists) +
         bit(s.visible) + bit(s.minimized) + bit(s.foreground);
}

std::optional<WindowStateLine> ParseWindowStateLine(const std::string& line) {
  // "WINDOW <class hex> <title hex> <exists><visible><minimized><foreground>"
  std::vector<std::string> parts;
  size_t pos = 0;
  // The "<=" yields a last empty part after a trailing space, so stray spaces change the number of
  // parts and the line is refused.
  while (pos <= line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    parts.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (parts.size() != 4 || parts[0] != "WINDOW" || parts[3].size() != 4) return std::nullopt;
  auto cls = HexDecode(parts[1]);
  auto title = HexDecode(parts[2]);
  if (!cls || !title) return std::nullopt;
  for (char c : parts[3])
    if (c != '0' && c != '1') return std::nullopt;
  WindowStateLine out;
  out.windowClass = *cls;
  out.title = *title;
  out.state.exists = parts[3][0] == '1';
  out.state.visible = parts[3][1] == '1';
  out.state.minimized = parts[3][2] == '1';
  out.state.foreground = parts[3][3] == '1';
  return out;
}

namespace {

// An empty return with *result Ok means that the owner answered, but not with a state line, for
// example "ERR".
std::optional<WindowStateLine> Query(const std::filesystem::path& endpoint, int timeoutMs,
                                 CallResult* result) {
  std::string reply;
  *result = Call(endpoint, "QUERY", timeoutMs, &reply);
  if (*result != CallResult::Ok) return std::nullopt;
  return ParseWindowStateLine(reply);
}

// ShowWindow sends these words and Serve compares against them, so both ends agree through this
// one table.
const char* CommandWord(WindowCommand c) {
  switch (c) {
    case WindowCommand::Restore: return "RESTORE";
    case WindowCommand::Show: return "SHOW";
    case WindowCommand::Foreground: return "FOREGROUND";
  }
  return "";
}

// Atomic, so endpoints built on different threads of the process get different numbers and thus
// different file names.
std::atomic<unsigned> g_endpointCounter{0};

}  // namespace

// A joinable thread is the mark of a published endpoint: Published, SetTitle and Stop all go by
// it.
struct WindowEndpoint::Impl {
  std::string windowClass;
  std::function<WindowState()> query;
  std::function<void(WindowCommand)> command;
  std::filesystem::path folder;
  std::string instance;  // "<pid>-<n>"
  int folderFd = -1;
  int listenFd = -1;
  // An eventfd that Stop writes and nothing reads, so once signalled it stays readable and ends
  // each later wait of the thread too.
  int stopFd = -1;
  std::thread thread;

  std::mutex mu;  // guards title and fileName
  std::string title;
  std::string fileName;

  // Takes the title as an argument so that SetTitle can work out the new name before it commits to
  // it.
  std::string NameFor(const std::string& t) const {
    return IdentityHash(windowClass, t) + "-" + instance + ".sock";
  }

  // On failure it returns with whatever it has opened so far; the constructor then calls Stop,
  // which closes it.
  bool Publish() {
    folder = SystemPath("windows");
    folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (folderFd < 0 || stopFd < 0 || listenFd < 0) return false;
    // Bind and listen under a private name, then rename into place, so a
    // socket file under its final name always has a listener or a dead owner.
    const std::string tmp = ".bind-" + instance;
    ::unlinkat(folderFd, tmp.c_str(), 0);
    sockaddr_un addr;
    if (!MakeAddress(folderFd, folder, tmp, &addr)) return false;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (::listen(listenFd, 16) != 0 ||
        ::renameat(folderFd, tmp.c_str(), folderFd, fileName.c_str()) != 0) {
      ::unlinkat(folderFd, tmp.c_str(), 0);
      return false;
    }
    // Started last, when the socket already has its final name, so a joinable thread implies a
    // finished publication.
    thread = std::thread([this] { Run(); });
    return true;
  }

  void Run() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // A stop request is honoured before waiting connections are accepted.
      if (rc < 0 || p[1].revents) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }

  void Serve(int fd) {
    // Reading and answering share this limit, so a silent client holds up the others for at most
    // kWindowCallTimeoutMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWindowCallTimeoutMs);
    auto line = ReadLine(fd, deadline, stopFd);
    if (!line) return;
    std::string reply = "ERR";
    // An exception leaving the thread's function would end the process, so a throwing callback
    // becomes an "ERR" answer.
    try {
      if (*line == "QUERY") {
        // Called without holding mu, so the callback may itself call SetTitle without a deadlock.
        WindowState s = query ? query() : WindowState{};
        std::string t;
        {
          std::lock_guard<std::mutex> lock(mu);
          t = title;
        }
        reply = FormatWindowStateLine(WindowStateLine{windowClass, t, s});
      } else {
        for (auto c : {WindowCommand::Restore, WindowCommand::Show, WindowCommand::Foreground}) {
          if (*line == CommandWord(c)) {
            // Runs before the answer is set: "OK" means that the callback returned, and a throw
            // leaves "ERR".
            if (command) command(c);
            reply = "OK";
          }
        }
      }
    } catch (...) {
      reply = "ERR";
    }
    SendAll(fd, reply + "\n", deadline, stopFd);
  }

  // Works for a half-built endpoint too: without a thread there is no published file to remove,
  // only descriptors to close. Setting them to -1 makes a second call harmless.
  void Stop() {
    if (thread.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof one);
      // Joined before the descriptors are closed, because the thread polls and accepts on them.
      thread.join();
      std::lock_guard<std::mutex> lock(mu);
      ::unlinkat(folderFd, fileName.c_str(), 0);
    }
    for (int* fd : {&listenFd, &stopFd, &folderFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

WindowEndpoint::WindowEndpoint(std::string windowClass, std::string title,
                               std::function<WindowState()> query,
                               std::function<void(WindowCommand)> command)
    : impl_(std::make_unique<Impl>()) {
  // Everything the thread reads must be in place before Publish starts it. The callbacks must stay
  // usable until the destructor has returned.
  impl_->windowClass = std::move(windowClass);
  impl_->title = std::move(title);
  impl_->query = std::move(query);
  impl_->command = std::move(command);
  impl_->instance = std::to_string(::getpid()) + "-" + std::to_string(g_endpointCounter++);
  impl_->fileName = impl_->NameFor(impl_->title);
  if (!impl_->Publish()) impl_->Stop();
}

// Must not run inside query or command: those run on the endpoint's thread, which Stop joins.
WindowEndpoint::~WindowEndpoint() { impl_->Stop(); }

bool WindowEndpoint::Published() const { return impl_->thread.joinable(); }

bool WindowEndpoint::SetTitle(std::string title) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Without a socket there is nothing to rename; the title is kept, but the caller learns that
  // nobody can find it.
  if (!impl_->thread.joinable()) {
    impl_->title = std::move(title);
    return false;
  }
  std::string name = impl_->NameFor(title);
  // A change of letter case alone keeps the hash, so "Editor" to "EDITOR" needs no rename. If a
  // rename fails, the old title and name both stay. The listener is undisturbed, as it belongs to
  // the socket and not to its name.
  if (name != impl_->fileName && ::renameat(impl_->folderFd, impl_->fileName.c_str(),
                                            impl_->folderFd, name.c_str()) != 0) {
    return false;
  }
  impl_->fileName = std::move(name);
  impl_->title = std::move(title);
  return true;
}

std::optional<WindowRef> FindWindow(const std::string& windowClass, const std::string& title,
                                    int timeoutMs) {
  const auto folder = SystemPath("windows");
  const std::string prefix = IdentityHash(windowClass, title) + "-";
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an empty walk, so the search ends with no
  // window.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The 5 is the length of ".sock"; the strict comparison demands at least one character of
    // instance between prefix and ending.
    if (name.size() > prefix.size() + 5 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 5, 5, ".sock") == 0) {
      candidates.push_back(entry.path());
    }
  }
  // Makes the order independent of the directory's. It is text order, so process 100 comes before
  // process 99.
  std::sort(candidates.begin(), candidates.end());
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (const auto& path : candidates) {
    // All candidates share one time-out; each gets what the earlier ones left over.
    int left = RemainingMs(deadline);
    if (left <= 0) break;
    struct stat before {};
    // Noted before the call, so that the check after a refusal can tell whether the path still
    // names the same file.
    bool haveBefore = ::lstat(path.c_str(), &before) == 0;
    CallResult result;
    auto parsed = Query(path, left, &result);
    if (result == CallResult::Stale) {
      // Remove the dead owner's file unless a new owner took its name meanwhile.
      struct stat now {};
      if (haveBefore && ::lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
          now.st_dev == before.st_dev) {
        ::unlink(path.c_str());
      }
      continue;
    }
    if (!parsed || !parsed->state.exists) continue;
    // The name proves only an equal hash, and the title may have changed since the folder was
    // read, so the owner's own words are compared.
    if (AsciiLower(parsed->windowClass) != AsciiLower(windowClass) ||
        AsciiLower(parsed->title) != AsciiLower(title)) {
      continue;
    }
    return WindowRef{path, parsed->windowClass, parsed->title};
  }
  return std::nullopt;
}

bool IsIconic(const WindowRef& window, int timeoutMs) {
  CallResult result;
  auto parsed = Query(window.endpoint, timeoutMs, &result);
  return parsed && parsed->state.exists && parsed->state.minimized;
}

// A returned state may still have exists false; only a missing or unreadable answer gives none.
std::optional<WindowState> QueryWindow(const WindowRef& window, int timeoutMs) {
  CallResult result;
  auto parsed = Query(window.endpoint, timeoutMs, &result);
  if (!parsed) return std::nullopt;
  return parsed->state;
}

// "ERR", from an unknown word or a throwing callback, counts as a refusal just like no answer.
bool ShowWindow(const WindowRef& window, WindowCommand command, int timeoutMs) {
  std::string reply;
  return Call(window.endpoint, CommandWord(command), timeoutMs, &reply) == CallResult::Ok &&
         reply == "OK";
}

bool SetForegroundWindow(const WindowRef& window, int timeoutMs) {
  return ShowWindow(window, WindowCommand::Foreground, timeoutMs);
}

}  // namespace platform
