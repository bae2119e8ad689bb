/*
 * Turns termination signals into callbacks on the Qt loop by way of a non-blocking pipe that lasts
 * as long as the process. CatchExitSignals needs no application object, but HandleExitSignals must
 * run after it is created, as the notifier is parented to it.
 */
#include "host/exit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace host {
namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

bool CatchExitSignals() {
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // A closed terminal (SIGHUP) ends the program as SIGTERM does.
  return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0 &&
         ::sigaction(SIGHUP, &sa, nullptr) == 0;
}

bool HandleExitSignals(std::function<void(int)> onSignal) {
  static bool handled = false;
  if (handled || !CatchExitSignals()) return false;
  handled = true;
  auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onSignal = std::move(onSignal)] {
    // One activation can cover several queued signals; the non-blocking read ends the loop once
    // the pipe is empty.
    unsigned char b;
    while (::read(g_pipe[0], &b, 1) == 1) onSignal(b);
  });
  return true;
}

}  // namespace host
