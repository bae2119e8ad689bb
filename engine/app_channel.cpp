#include "engine/app_channel.h"

namespace engine {
namespace {

// Suspends until the reply arrives; the reply never arrives inside the call.
struct ReplyState {
  std::optional<MethodReply> reply;
  std::coroutine_handle<> waiter;
};

struct ReplyAwaiter {
  std::shared_ptr<ReplyState> state;
  bool await_ready() const noexcept { return state->reply.has_value(); }
  void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
  MethodReply await_resume() { return std::move(*state->reply); }
};

}  // namespace

AppChannel::AppChannel(BinaryMessenger* messenger, std::string name)
    : messenger_(messenger), alive_(messenger ? messenger->Lifetime() : std::weak_ptr<const void>()), name_(std::move(name)) {}

QCoro::Task<MethodReply> AppChannel::invoke(std::string method, EncodableValue arguments) {
  auto state = std::make_shared<ReplyState>();
  invoke(std::move(method), std::move(arguments), [state](MethodReply reply) {
    state->reply = std::move(reply);
    if (auto h = std::exchange(state->waiter, nullptr)) h.resume();
  });
  // A named awaiter: g++ 12 destroys a temporary awaiter of a co_await expression twice.
  ReplyAwaiter awaiter{state};
  MethodReply reply = co_await awaiter;
  co_return reply;
}

void AppChannel::invoke(std::string method, EncodableValue arguments, ReplyHandler onReply) {
  // A channel that outlived its engine (a late step of a task) touches nothing of it.
  if (alive_.expired()) {
    BinaryMessenger::ReplyClosed(std::move(onReply));
    return;
  }
  messenger_->Invoke(BinaryMessenger::Side::kApp, name_, MethodCall{std::move(method), std::move(arguments)},
                     std::move(onReply));
}

void AppChannel::setHandler(MethodCallHandler handler) {
  if (alive_.expired()) return;
  messenger_->SetHandler(BinaryMessenger::Side::kApp, name_, std::move(handler));
}

}  // namespace engine
