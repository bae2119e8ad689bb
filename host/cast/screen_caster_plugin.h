#pragma once
// The screen caster's channel "com.qel/screen_caster": stores the application layer's settings
// and requests in the process's CastSettings, starts and stops the cast supervisor thread and
// answers the statistics. Heavy work happens on the cast threads only.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "host/cast/cast_settings.h"
#include "host/links/media/listen_socket.h"

namespace host {

// Whether the input desktop is not the normal one (sign-in or elevation prompt shown).
bool IsSecureDesktopActive();

class ScreenCasterPlugin : public engine::Plugin {
 public:
  struct Options {
    // The supervisor's thread body; runs while settings.running is set.
    std::function<void(CastSettings&)> supervisor;
    // The media cipher's self-test, run once at construction.
    std::function<bool()> cipherSelfTest;
  };

  static void Register(engine::PluginRegistrar* registrar);
  ScreenCasterPlugin();
  explicit ScreenCasterPlugin(Options options);
  ~ScreenCasterPlugin() override;

  // Always true; starts the supervisor when not casting. A casting still winding down goes on
  // on its thread instead of a new one.
  bool StartCasting();
  // Ends casting without waiting for the cast thread: every wait of a session's set-up ends at
  // once and the thread ends on its own.
  void StopCasting();

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

  CastSettings& Settings() { return settings_; }

 private:
  void StartCast(const engine::MethodCall& call, engine::MethodResult& result);
  // Ends the running session so that the supervisor starts a new one with the new value.
  void RestartSession();
  // The supervisor thread's body: the supervisor again while a start came during its end.
  void RunSupervisor();
  // The casting's listening socket for a port, kept while the port stays the same; a port that
  // another program holds gives a free one. None (and *error) when no socket can be had.
  std::shared_ptr<HeldListener> ListenerFor(const std::shared_ptr<HeldListener>& held, int port, const char* name,
                                            std::string* error);

  CastSettings settings_;
  Options options_;
  bool cipherOk_ = false;
  std::mutex supervisorMu_;
  std::thread supervisor_;
  bool supervisorDone_ = true;  // under supervisorMu_: the thread has ended or is about to
  // The listeners of the last casting, while a session that has not ended yet holds them.
  std::weak_ptr<HeldListener> lastVideo_, lastCursor_;
  std::unique_ptr<engine::MethodChannel> channel_;
};

}  // namespace host
