#pragma once
// The UI engine: loads the application layer, owns the messenger, the plugin registrars (and
// through them the plugins), the texture registrar, the asset bundle and the licence registry.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/method_channel.h"
#include "engine/textures.h"

class QEvent;

namespace engine {

// What the engine runs: the folder layout beside the program and the entry point's arguments.
struct Project {
  std::filesystem::path assetsPath;
  std::filesystem::path icuDataPath;
  std::filesystem::path aotLibraryPath;  // the application layer
  std::string entrypoint = "main";
  std::vector<std::string> arguments;

  // data/assets, data/icudtl.dat and data/libapp.so below the given folder.
  static Project FromDataFolder(const std::filesystem::path& data);
};

class Plugin {
 public:
  virtual ~Plugin() = default;
};

// Offered every top-level window event first; an answer stops the window's own handling.
using TopLevelEventDelegate = std::function<std::optional<bool>(QObject* window, QEvent* event)>;

class Engine;

class PluginRegistrar {
 public:
  PluginRegistrar(Engine* engine, std::string name) : engine_(engine), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  BinaryMessenger* messenger();
  TextureRegistrar* texture_registrar();
  // The engine owns the plugin until it shuts down.
  void AddPlugin(std::unique_ptr<Plugin> plugin);
  int RegisterTopLevelEventDelegate(TopLevelEventDelegate delegate);
  void UnregisterTopLevelEventDelegate(int id);

 private:
  Engine* engine_;
  std::string name_;
};

// What the application layer gets from the engine at its entry point.
class AppHost {
 public:
  virtual ~AppHost() = default;
  virtual BinaryMessenger* messenger() = 0;
  virtual TextureRegistrar* textures() = 0;
  virtual const AssetBundle& assets() = 0;
  virtual LicenseRegistry& licenses() = 0;
  virtual const std::vector<std::string>& arguments() = 0;
  // The surface the application layer draws into.
  virtual QWidget* view() = 0;
  virtual void scheduleFrame() = 0;
};

// What the application layer's entry point returns; destroyed first when the engine stops.
class AppInstance {
 public:
  virtual ~AppInstance() = default;
};

// Name of the entry symbol for an entry point: extern "C" AppInstance* <prefix><entrypoint>(AppHost*).
inline constexpr const char* kEntrySymbolPrefix = "qel_app_entry_";
using AppEntryFn = AppInstance* (*)(AppHost*);

class Engine : public AppHost {
 public:
  explicit Engine(Project project);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads the application layer and runs its entry point into the view. False (with the
  // reason in lastError) when the library or its entry point is missing.
  bool Run(QWidget* view);
  const std::string& lastError() const { return lastError_; }
  // The entry point has run and the application layer lives.
  bool AppRunning() const { return app_ != nullptr; }

  // One registrar per plugin name.
  PluginRegistrar* GetRegistrarForPlugin(const std::string& name);
  void AddPlugin(std::unique_ptr<Plugin> plugin);
  size_t PluginCount() const { return plugins_.size(); }

  int AddTopLevelDelegate(TopLevelEventDelegate delegate);
  void RemoveTopLevelDelegate(int id);
  // Offers the event to the delegates in registration order. A delegate may add or remove
  // delegates (itself included) while it runs: one removed is not called any more, one added
  // is offered the next event.
  std::optional<bool> HandleTopLevelEvent(QObject* window, QEvent* event);

  // Calls fn once, after the next frame has been drawn.
  void OnNextFrame(std::function<void()> fn);
  uint64_t FramesDrawn() const { return frames_; }

  // AppHost
  BinaryMessenger* messenger() override { return &messenger_; }
  TextureRegistrar* textures() override { return &textures_; }
  const AssetBundle& assets() override { return assets_; }
  LicenseRegistry& licenses() override { return licenses_; }
  const std::vector<std::string>& arguments() override { return project_.arguments; }
  QWidget* view() override { return view_; }
  void scheduleFrame() override;

 private:
  void DrawFrame();

  Project project_;
  BinaryMessenger messenger_;
  TextureRegistrar textures_;
  AssetBundle assets_;
  LicenseRegistry licenses_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::vector<std::unique_ptr<Plugin>> plugins_;  // in registration order
  // Shared so that a delegate stays alive while it runs, even when it unregisters itself.
  std::map<int, std::shared_ptr<TopLevelEventDelegate>> delegates_;
  int nextDelegate_ = 1;
  std::vector<std::function<void()>> nextFrame_;
  bool frameScheduled_ = false;
  uint64_t frames_ = 0;
  QWidget* view_ = nullptr;
  std::unique_ptr<AppInstance> app_;
  std::string lastError_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Owns the engine and its view.
class ViewController {
 public:
  ViewController(int width, int height, const Project& project);
  ~ViewController();
  // Null when the engine could not start.
  Engine* engine() { return engine_.get(); }
  QWidget* view() { return view_; }
  void ForceRedraw();
  const std::string& lastError() const { return lastError_; }

 private:
  QPointer<QWidget> view_;
  std::unique_ptr<Engine> engine_;
  std::string lastError_;
};

}  // namespace engine
