#pragma once
// Start-up work that needs no window, done on a thread of its own while the window's thread
// makes the Qt application, loads the application layer and makes the window: the shared
// desktop made on a first start, the sound endpoints put back from a run that ended without
// cleaning up (the main instance only), the font configuration (fontconfig reads its files and
// caches, which the first text needs) and, once the Qt application exists, the session bus
// connection (the accessibility bridge that the loop opens first, the tray and the
// notifications share it).
#include <condition_variable>
#include <mutex>
#include <thread>

namespace host {

class StartWarmup {
 public:
  explicit StartWarmup(bool mainInstance);
  // Waits for the work under way; the bus is left alone when the application never came.
  ~StartWarmup();
  StartWarmup(const StartWarmup&) = delete;
  StartWarmup& operator=(const StartWarmup&) = delete;

  // Waits until the desktop and the sound endpoints are done with, before the plugins use them.
  void WaitSystemReady();
  // The Qt application exists: the bus may be connected.
  void ApplicationReady();
  // Waits until all of it is done (the bus too once ApplicationReady was called).
  void Join();

 private:
  void Run();

  const bool mainInstance_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool systemReady_ = false;
  bool appReady_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace host
