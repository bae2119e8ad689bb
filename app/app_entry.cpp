// The application layer's entry point, called by the engine with its host.
#include <QVBoxLayout>
#include <QWidget>

#include "engine/engine.h"

namespace app {
namespace {

// Owns the root view for the life of the engine.
class Application : public engine::AppInstance {
 public:
  explicit Application(engine::AppHost* host) {
    root_ = new QWidget(host->view());
    root_->setObjectName("app_root");
    if (auto* layout = host->view()->layout()) layout->addWidget(root_);
  }
  ~Application() override { delete root_.data(); }

 private:
  QPointer<QWidget> root_;
};

}  // namespace
}  // namespace app

extern "C" __attribute__((visibility("default"))) engine::AppInstance* qel_app_entry_main(engine::AppHost* host) {
  if (!host || !host->view()) return nullptr;
  return new app::Application(host);
}
