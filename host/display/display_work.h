#pragma once
// The display manager's calls into the desktop (its compositor, its X server, the stand-in
// system) made off the window's thread. One worker runs them one at a time, in the order they
// came; every answer is given on the platform thread. A call still unanswered when its bound runs
// out, waiting or running, is answered there with its value for that case; work it had started
// ends on the worker and its answer is dropped, and waiting work whose call was answered so never
// starts. At most kMaxWaiting calls wait; one more is answered at once as if its bound ran out.
// Lifetime: owned by the plugin. Its destructor drops the waiting work unstarted and returns at
// once; the worker and the watch share the state and end by themselves, the worker once the work
// it runs then has returned (nothing on the window's thread waits for it).
#include <chrono>
#include <functional>
#include <memory>

#include "engine/method_channel.h"

namespace host {

class DisplayWork {
 public:
  static constexpr size_t kMaxWaiting = 32;
  using Work = std::function<engine::EncodableValue()>;

  explicit DisplayWork(std::chrono::milliseconds bound);
  ~DisplayWork();
  DisplayWork(const DisplayWork&) = delete;
  DisplayWork& operator=(const DisplayWork&) = delete;

  // Answers result with work's value, or with late when the bound runs out first.
  void Run(Work work, engine::EncodableValue late, std::unique_ptr<engine::MethodResult> result);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace host
