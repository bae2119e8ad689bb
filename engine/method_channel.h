#pragma once
// Named method channels between the application layer and the native plugins.
// Both ends live on the platform thread (the Qt main thread). A handler is called inside the
// invoking call and answers through its result; the answer reaches the caller on a later turn
// of the event loop, never inside the call. Calls from native code to the application layer
// are always delivered on a later turn as well, whichever thread makes them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/value.h"

namespace engine {

struct MethodCall {
  std::string method;
  EncodableValue arguments;
  // The arguments as a map; an empty map when they are something else.
  const EncodableMap& ArgumentMap() const;
};

struct MethodReply {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  EncodableValue value;  // success
  std::string code;      // error
  std::string message;   // error
  EncodableValue details;  // error

  bool ok() const { return kind == Kind::kSuccess; }
  static MethodReply Success(EncodableValue v = {}) { return {Kind::kSuccess, std::move(v), {}, {}, {}}; }
  static MethodReply Error(std::string code, std::string message = {}, EncodableValue details = {}) {
    return {Kind::kError, {}, std::move(code), std::move(message), std::move(details)};
  }
  static MethodReply NotImplemented() { return {}; }
};

// Answers one call once. Dropped unanswered, the call counts as not implemented.
class MethodResult {
 public:
  explicit MethodResult(std::function<void(MethodReply)> deliver);
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void Success(const EncodableValue& value = {});
  // A reply built for this call is moved, not copied.
  void Success(EncodableValue&& value);
  void Error(const std::string& code, const std::string& message = {}, const EncodableValue& details = {});
  void NotImplemented();

 private:
  void Reply(MethodReply reply);
  std::function<void(MethodReply)> deliver_;
};

using MethodCallHandler = std::function<void(const MethodCall&, std::unique_ptr<MethodResult>)>;
using ReplyHandler = std::function<void(MethodReply)>;

// Runs a function on the platform thread on a later turn of its loop. Safe from any thread.
void PostToPlatformThread(std::function<void()> fn);

// The code of the error that completes every call still unanswered when the messenger shuts down.
inline constexpr const char* kChannelClosed = "channel closed";

// Routes calls by channel name between the two ends. Every call with a reply handler gets
// exactly one reply, on the platform thread: the answer, or kChannelClosed when the messenger
// shuts down (or is destroyed) first. Replies travel on a later turn of the loop; when the loop
// has ended and can no longer run them, they are delivered as the queued work is discarded, or
// at once when there is no loop, so no caller waits for ever.
class BinaryMessenger {
 public:
  enum class Side { kNative, kApp };

  BinaryMessenger();
  ~BinaryMessenger();
  BinaryMessenger(const BinaryMessenger&) = delete;
  BinaryMessenger& operator=(const BinaryMessenger&) = delete;

  void SetHandler(Side side, const std::string& channel, MethodCallHandler handler);
  // Calls the handler of the other side. Native-side calls may come from any thread.
  void Invoke(Side from, const std::string& channel, MethodCall call, ReplyHandler onReply);
  // Drops every handler (the engine is shutting down) and completes every call not answered yet
  // with an error of code kChannelClosed; later calls are not implemented.
  void Shutdown();

  // Expires with the messenger: channels that outlive it answer kChannelClosed.
  std::weak_ptr<const void> Lifetime() const { return calls_; }
  // Queues the kChannelClosed reply for a call that finds its messenger gone.
  static void ReplyClosed(ReplyHandler onReply);

 private:
  struct Calls;
  void Deliver(Side to, const std::string& channel, MethodCall call, uint64_t id);

  std::map<std::string, MethodCallHandler> native_;
  std::map<std::string, MethodCallHandler> app_;
  // Shared with queued work and with the results of calls in progress, which hold it weakly.
  std::shared_ptr<Calls> calls_;
};

// The native plugins' end of a channel.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, std::string name);
  const std::string& name() const { return name_; }
  void SetMethodCallHandler(MethodCallHandler handler);
  // A call to the application layer (for example an event such as "muxPush").
  void InvokeMethod(const std::string& method, EncodableValue arguments, ReplyHandler onReply = {});

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

}  // namespace engine
