#pragma once
// One connection to a PulseAudio server (also PipeWire's pulse server): a threaded main loop
// and its context, shared by every object of the process that talks to the server. Calls that
// wait for the server do so with a deadline, so a server that stops answering never holds a
// caller for long.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio::pulse {

class Context {
 public:
  // Connects (PULSE_SERVER or the default socket, never autospawning); null when no server
  // answers within the wait.
  static std::shared_ptr<Context> Connect(int timeoutMs);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }
  // The connection still stands (with the lock held).
  bool Good() const;
  // The connection has not failed (no lock needed).
  bool Alive() const { return !failed_.load(); }
  // The server's notices of changed sinks and sources, counted (no lock needed); false when it
  // refused to send them (then nothing read from it can be kept).
  bool Subscribed() const { return subscribed_.load(); }
  uint64_t DeviceChanges() const { return deviceChanges_.load(); }
  void Signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // The main loop's lock, for every call into libpulse.
  class Lock {
   public:
    explicit Lock(const Context& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until the operation is done, at most timeoutMs; a late one is
  // cancelled (its callback never runs). Takes the operation's reference. False when it did
  // not finish or the connection failed.
  bool Wait(pa_operation* op, int timeoutMs = 3000);
  // With the lock held: waits until done() holds (callbacks Signal), at most timeoutMs.
  template <class F>
  bool WaitUntil(F done, int timeoutMs) {
    const pa_usec_t deadline = pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * 1000;
    Deadline timer(*this, deadline);
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || pa_rtclock_now() >= deadline) return done();
      pa_threaded_mainloop_wait(loop_);
    }
    return true;
  }

  // Module, sink and source lookups (with the lock held).
  struct Module {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string argument;
  };
  std::vector<Module> Modules();
  // Loads a module; its index, or PA_INVALID_INDEX.
  uint32_t LoadModule(const std::string& name, const std::string& argument);
  bool UnloadModule(uint32_t index);

 private:
  // Signals the loop at a deadline, so waits end even when the server is silent.
  class Deadline {
   public:
    Deadline(Context& c, pa_usec_t at);
    ~Deadline();

   private:
    Context& c_;
    pa_time_event* ev_ = nullptr;
  };

  Context() = default;
  std::atomic<bool> failed_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<uint64_t> deviceChanges_{0};
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace platform::audio::pulse
