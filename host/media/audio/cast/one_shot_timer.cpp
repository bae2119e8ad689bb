#include "host/media/audio/cast/one_shot_timer.h"

#include <QTimer>
#include <map>

namespace host {
namespace {

class LoopOneShotTimer : public OneShotTimer {
 public:
  uintptr_t Set(uint32_t ms, Proc proc) override {
    const uintptr_t id = nextId_++;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [this, id, proc = std::move(proc)] {
      // The procedure may kill or set timers; it runs from a copy.
      Proc run = proc;
      run(id);
    });
    timer->start(static_cast<int>(ms));
    timers_[id] = std::move(timer);
    return id;
  }

  void Kill(uintptr_t id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    // Not deleted inside its own timeout signal.
    it->second.release()->deleteLater();
    timers_.erase(it);
  }

 private:
  uintptr_t nextId_ = 1;
  std::map<uintptr_t, std::unique_ptr<QTimer>> timers_;
};

}  // namespace

std::unique_ptr<OneShotTimer> MakePlatformOneShotTimer() { return std::make_unique<LoopOneShotTimer>(); }

}  // namespace host
