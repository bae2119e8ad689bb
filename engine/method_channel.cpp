#include "engine/method_channel.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace engine {

const EncodableMap& MethodCall::ArgumentMap() const {
  static const EncodableMap kEmpty;
  const auto* m = arguments.get_if<EncodableMap>();
  return m ? *m : kEmpty;
}

MethodResult::MethodResult(std::function<void(MethodReply)> deliver) : deliver_(std::move(deliver)) {}

MethodResult::~MethodResult() {
  if (deliver_) Reply(MethodReply::NotImplemented());
}

void MethodResult::Success(const EncodableValue& value) { Reply(MethodReply::Success(value)); }

void MethodResult::Error(const std::string& code, const std::string& message, const EncodableValue& details) {
  Reply(MethodReply::Error(code, message, details));
}

void MethodResult::NotImplemented() { Reply(MethodReply::NotImplemented()); }

void MethodResult::Reply(MethodReply reply) {
  if (!deliver_) return;  // answered already
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(reply));
}

void PostToPlatformThread(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return;  // no loop: nothing can run it
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void BinaryMessenger::SetHandler(Side side, const std::string& channel, MethodCallHandler handler) {
  auto& table = side == Side::kNative ? native_ : app_;
  if (handler) {
    table[channel] = std::move(handler);
  } else {
    table.erase(channel);
  }
}

void BinaryMessenger::Invoke(Side from, const std::string& channel, MethodCall call, ReplyHandler onReply) {
  const Side to = from == Side::kNative ? Side::kApp : Side::kNative;
  auto* app = QCoreApplication::instance();
  const bool onPlatformThread = app && QThread::currentThread() == app->thread();
  if (to == Side::kNative && onPlatformThread) {
    Deliver(to, channel, std::move(call), std::move(onReply));
    return;
  }
  // Calls into the application layer, and calls from other threads, wait for a later turn.
  std::weak_ptr<bool> alive = alive_;
  PostToPlatformThread([this, alive, to, channel, call = std::move(call), onReply = std::move(onReply)]() mutable {
    if (alive.expired()) return;
    Deliver(to, channel, std::move(call), std::move(onReply));
  });
}

void BinaryMessenger::Deliver(Side to, const std::string& channel, MethodCall call, ReplyHandler onReply) {
  // The reply always travels on a later turn, so the caller never resumes inside the call.
  std::weak_ptr<bool> alive = alive_;
  auto deliver = [alive, onReply = std::move(onReply)](MethodReply reply) mutable {
    if (!onReply) return;
    PostToPlatformThread([alive, onReply = std::move(onReply), reply = std::move(reply)]() mutable {
      if (alive.expired()) return;
      onReply(std::move(reply));
    });
  };
  auto& table = to == Side::kNative ? native_ : app_;
  auto it = table.find(channel);
  auto result = std::make_unique<MethodResult>(std::move(deliver));
  if (it == table.end()) {
    result->NotImplemented();
    return;
  }
  // Copy: a handler may replace itself while it runs.
  auto handler = it->second;
  handler(call, std::move(result));
}

void BinaryMessenger::Shutdown() {
  native_.clear();
  app_.clear();
  alive_ = std::make_shared<bool>(true);
}

MethodChannel::MethodChannel(BinaryMessenger* messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) {
  messenger_->SetHandler(BinaryMessenger::Side::kNative, name_, std::move(handler));
}

void MethodChannel::InvokeMethod(const std::string& method, EncodableValue arguments, ReplyHandler onReply) {
  messenger_->Invoke(BinaryMessenger::Side::kNative, name_, MethodCall{method, std::move(arguments)},
                     std::move(onReply));
}

}  // namespace engine
