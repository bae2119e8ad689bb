#include "engine/engine.h"

#include <QEvent>
#include <QVBoxLayout>

#include <dlfcn.h>

namespace engine {

Project Project::FromDataFolder(const std::filesystem::path& data) {
  Project p;
  p.assetsPath = data / "assets";
  p.icuDataPath = data / "icudtl.dat";
  p.aotLibraryPath = data / "libapp.so";
  return p;
}

BinaryMessenger* PluginRegistrar::messenger() { return engine_->messenger(); }
TextureRegistrar* PluginRegistrar::texture_registrar() { return engine_->textures(); }
void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) { engine_->AddPlugin(std::move(plugin)); }
int PluginRegistrar::RegisterTopLevelEventDelegate(TopLevelEventDelegate d) {
  return engine_->AddTopLevelDelegate(std::move(d));
}
void PluginRegistrar::UnregisterTopLevelEventDelegate(int id) { engine_->RemoveTopLevelDelegate(id); }

Engine::Engine(Project project) : project_(std::move(project)), assets_(project_.assetsPath) {}

Engine::~Engine() {
  // The application layer goes first, then the channels, then the plugins (last registered first).
  app_.reset();
  messenger_.Shutdown();
  delegates_.clear();
  while (!plugins_.empty()) plugins_.pop_back();
  alive_.reset();
}

bool Engine::Run(QWidget* view) {
  view_ = view;
  // The library stays loaded for the life of the process: its code may still be on the stack
  // of queued work when the engine goes away. Its functions, and those of the libraries it
  // brings, are bound on their first call (most are not called at start); its link made sure
  // they all resolve.
  void* lib = dlopen(project_.aotLibraryPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    lastError_ = e ? e : "cannot load the application library";
    return false;
  }
  const std::string symbol = std::string(kEntrySymbolPrefix) + project_.entrypoint;
  auto entry = reinterpret_cast<AppEntryFn>(dlsym(lib, symbol.c_str()));
  if (!entry) {
    lastError_ = "entry point " + symbol + " not found";
    return false;
  }
  // Like a script engine, the entry point runs on the loop's next turn, after the plugins that
  // the window registers right after creating the engine.
  std::weak_ptr<bool> alive = alive_;
  PostToPlatformThread([this, alive, entry] {
    if (alive.expired()) return;
    app_.reset(entry(this));
    scheduleFrame();
  });
  return true;
}

PluginRegistrar* Engine::GetRegistrarForPlugin(const std::string& name) {
  auto& r = registrars_[name];
  if (!r) r = std::make_unique<PluginRegistrar>(this, name);
  return r.get();
}

void Engine::AddPlugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) plugins_.push_back(std::move(plugin));
}

int Engine::AddTopLevelDelegate(TopLevelEventDelegate delegate) {
  const int id = nextDelegate_++;
  delegates_[id] = std::make_shared<TopLevelEventDelegate>(std::move(delegate));
  return id;
}

void Engine::RemoveTopLevelDelegate(int id) { delegates_.erase(id); }

std::optional<bool> Engine::HandleTopLevelEvent(QObject* window, QEvent* event) {
  if (delegates_.empty()) return std::nullopt;
  std::vector<std::pair<int, std::shared_ptr<TopLevelEventDelegate>>> snapshot(delegates_.begin(),
                                                                                  delegates_.end());
  for (const auto& [id, d] : snapshot) {
    auto it = delegates_.find(id);
    if (it == delegates_.end() || it->second != d) continue;  // removed by an earlier delegate
    if (auto r = (*d)(window, event)) return r;
  }
  return std::nullopt;
}

void Engine::OnNextFrame(std::function<void()> fn) {
  nextFrame_.push_back(std::move(fn));
  scheduleFrame();
}

void Engine::scheduleFrame() {
  if (frameScheduled_) return;
  frameScheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  PostToPlatformThread([this, alive] {
    if (alive.expired()) return;
    DrawFrame();
  });
}

void Engine::DrawFrame() {
  frameScheduled_ = false;
  if (view_) view_->update();
  ++frames_;
  auto callbacks = std::move(nextFrame_);
  nextFrame_.clear();
  for (auto& fn : callbacks) fn();
}

ViewController::ViewController(int width, int height, const Project& project) {
  view_ = new QWidget();
  view_->setObjectName("engine_view");
  view_->resize(width, height);
  auto* layout = new QVBoxLayout(view_);
  layout->setContentsMargins(0, 0, 0, 0);
  engine_ = std::make_unique<Engine>(project);
  if (!engine_->Run(view_)) {
    lastError_ = engine_->lastError();
    engine_.reset();
  }
}

ViewController::~ViewController() {
  engine_.reset();
  delete view_.data();
}

void ViewController::ForceRedraw() {
  if (engine_) engine_->scheduleFrame();
}

}  // namespace engine
