// The main program listens for devices on loopback, answers them, and leaves no listener when it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/program_fixture.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Connects a TCP socket to 127.0.0.1:port; the errno of a failure, 0 on success.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Listens on 127.0.0.1:port while it lives, once Take has succeeded.
struct PortHolder {
  explicit PortHolder(int port) : port(port) {}
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
  bool Take() {
    if (fd >= 0) return true;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections other tests' programs had on the port linger in TIME_WAIT; a live listener
    // still keeps us out.
    const int reuse = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0)) {
      ::close(fd);
      fd = -1;
    }
    return fd >= 0;
  }
  int port;
  int fd = -1;
};

using DeviceListenerTest = ProgramFixture;

TEST_F(DeviceListenerTest, ListensOnLoopbackAnswersADeviceAndLeavesNoListenerOnExit) {
  const char* bin = std::getenv("QEL_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
  const fs::path emulator = fs::path(bin) / "qel-device-emulator";
  ASSERT_TRUE(fs::exists(emulator)) << emulator;

  // The usual control port is taken: the program takes another one, chosen by the system, so what
  // happens to it after the exit is the program's doing alone. (Other tests' programs may hold
  // it for a while.)
  PortHolder usual(5000);
  // Other tests' programs hold it for a while and may let it go at any moment, so wait to hold
  // it ourselves; only a program that keeps it (a running QEL) is taken as the holder.
  if (!WaitFor([&] { return usual.Take(); }, 30000)) {
    ASSERT_EQ(ConnectLoopback(5000), 0) << "port 5000 neither free nor taken";
  }
  const pid_t pid = Spawn(program, {}, work);
  std::optional<int> port;
  ASSERT_TRUE(WaitFor([&] { return (port = ListeningPort()).has_value(); }, 20000)) << Log();
  EXPECT_NE(*port, 5000);
  EXPECT_NE(Log().find("Cổng 5000 đang bị chương trình khác dùng"), std::string::npos) << Log();
  ASSERT_GT(*port, 0);
  ASSERT_LT(*port, 65536);
  EXPECT_EQ(ConnectLoopback(*port), 0) << "port " << *port;

  // A new device that does not pair is refused: the running controller answered it.
  const pid_t dev = Spawn("/bin/sh",
                          {"-c", "exec \"$0\" \"$@\" >device.out 2>device.err", emulator.string(), "--port",
                           std::to_string(*port)},
                          work);
  EXPECT_EQ(WaitExit(dev, 20000), 1) << ReadAll(work / "device.err");
  const std::string out = ReadAll(work / "device.out");
  std::optional<nlohmann::json> last;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    last = nlohmann::json::parse(out.substr(start, nl - start), nullptr, false);
  ASSERT_TRUE(last && last->is_object()) << out;
  EXPECT_EQ(last->value("event", ""), "closed") << out;
  EXPECT_EQ(last->value("reason", ""), "refused") << out;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid, 20000), 0) << Log();
  EXPECT_EQ(ConnectLoopback(*port), ECONNREFUSED) << "port " << *port;
}

}  // namespace
