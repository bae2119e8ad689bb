#include "engine/method_channel.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <map>
#include <mutex>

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

void MethodResult::Success(EncodableValue&& value) { Reply(MethodReply::Success(std::move(value))); }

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

namespace {

// One reply on its way to its caller. Runs once: when the loop gets to it, when the application
// object goes away before that (every reply still queued runs then), or when the queued work is
// discarded unrun.
class QueuedReply {
 public:
  QueuedReply(ReplyHandler handler, MethodReply reply) : handler_(std::move(handler)), reply_(std::move(reply)) {}
  ~QueuedReply() { Run(); }
  QueuedReply(const QueuedReply&) = delete;
  QueuedReply& operator=(const QueuedReply&) = delete;

  void Run() {
    ReplyHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = std::move(handler_);
      handler_ = nullptr;
    }
    if (!handler) return;
    Forget(this);
    handler(std::move(reply_));
  }

  // Queues the reply for a later turn of the loop; runs it at once when no loop will run it.
  static void Post(ReplyHandler handler, MethodReply reply) {
    auto queued = std::make_shared<QueuedReply>(std::move(handler), std::move(reply));
    auto* app = QCoreApplication::instance();
    if (!app || QCoreApplication::closingDown()) return;  // the destructor runs it now
    Remember(app, queued);
    QMetaObject::invokeMethod(app, [queued] { queued->Run(); }, Qt::QueuedConnection);
  }

 private:
  struct Registry {
    std::mutex mu;
    std::map<const QueuedReply*, std::weak_ptr<QueuedReply>> queued;
    QCoreApplication* watched = nullptr;
  };
  static Registry& registry() {
    static Registry r;
    return r;
  }

  static void Remember(QCoreApplication* app, const std::shared_ptr<QueuedReply>& reply) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.queued[reply.get()] = reply;
    if (r.watched != app) {
      r.watched = app;
      qAddPostRoutine(&QueuedReply::RunAllQueued);
    }
  }

  static void Forget(const QueuedReply* reply) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.queued.erase(reply);
  }

  // The application object is going away: its queue will not run again.
  static void RunAllQueued() {
    auto& r = registry();
    for (;;) {
      std::shared_ptr<QueuedReply> next;
      {
        std::lock_guard lock(r.mu);
        r.watched = nullptr;
        while (!next && !r.queued.empty()) {
          next = r.queued.begin()->second.lock();
          r.queued.erase(r.queued.begin());
        }
      }
      if (!next) return;
      next->Run();
    }
  }

  std::mutex mu_;
  ReplyHandler handler_;
  MethodReply reply_;
};

}  // namespace

// The calls waiting for their reply, by id in the order they were made.
struct BinaryMessenger::Calls {
  std::mutex mu;
  uint64_t nextId = 1;
  uint64_t epoch = 0;  // one more at every shutdown; queued work of an earlier epoch is dropped
  std::map<uint64_t, ReplyHandler> waiting;

  // The handler of a call still waiting; empty once it was answered or closed.
  ReplyHandler Take(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = waiting.find(id);
    if (it == waiting.end()) return {};
    auto handler = std::move(it->second);
    waiting.erase(it);
    return handler;
  }
};

BinaryMessenger::BinaryMessenger() : calls_(std::make_shared<Calls>()) {}

BinaryMessenger::~BinaryMessenger() { Shutdown(); }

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
  uint64_t id = 0;  // no reply wanted
  uint64_t epoch = 0;
  {
    std::lock_guard lock(calls_->mu);
    epoch = calls_->epoch;
    if (onReply) {
      id = calls_->nextId++;
      calls_->waiting.emplace(id, std::move(onReply));
    }
  }
  auto* app = QCoreApplication::instance();
  const bool onPlatformThread = app && QThread::currentThread() == app->thread();
  if (to == Side::kNative && onPlatformThread) {
    Deliver(to, channel, std::move(call), id);
    return;
  }
  // Calls into the application layer, and calls from other threads, wait for a later turn.
  std::weak_ptr<Calls> weak = calls_;
  PostToPlatformThread([this, weak, epoch, to, channel, call = std::move(call), id]() mutable {
    auto calls = weak.lock();
    if (!calls) return;  // the messenger is gone
    {
      std::lock_guard lock(calls->mu);
      if (calls->epoch != epoch) return;  // shut down since: the caller has its answer
    }
    Deliver(to, channel, std::move(call), id);
  });
}

void BinaryMessenger::Deliver(Side to, const std::string& channel, MethodCall call, uint64_t id) {
  // The reply always travels on a later turn, so the caller never resumes inside the call.
  std::weak_ptr<Calls> weak = calls_;
  auto deliver = [weak, id](MethodReply reply) {
    if (id == 0) return;
    auto calls = weak.lock();
    if (!calls) return;  // the messenger is gone: the caller had kChannelClosed
    if (auto handler = calls->Take(id)) QueuedReply::Post(std::move(handler), std::move(reply));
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

void BinaryMessenger::ReplyClosed(ReplyHandler onReply) {
  if (onReply) QueuedReply::Post(std::move(onReply), MethodReply::Error(kChannelClosed));
}

void BinaryMessenger::Shutdown() {
  native_.clear();
  app_.clear();
  std::map<uint64_t, ReplyHandler> open;
  {
    std::lock_guard lock(calls_->mu);
    ++calls_->epoch;
    open.swap(calls_->waiting);
  }
  for (auto& [id, handler] : open) QueuedReply::Post(std::move(handler), MethodReply::Error(kChannelClosed));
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
