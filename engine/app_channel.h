#pragma once
// The application layer's end of a method channel.
#include <QCoroTask>

#include <coroutine>
#include <memory>
#include <optional>
#include <string>

#include "engine/method_channel.h"

namespace engine {

class AppChannel {
 public:
  AppChannel(BinaryMessenger* messenger, std::string name);
  const std::string& name() const { return name_; }

  // Calls the native plugin; resumes on a later turn of the loop with its reply.
  QCoro::Task<MethodReply> invoke(std::string method, EncodableValue arguments = {});
  // The same with a callback instead of a task.
  void invoke(std::string method, EncodableValue arguments, ReplyHandler onReply);
  // Answers calls that the native side makes (events such as "muxPush").
  void setHandler(MethodCallHandler handler);

 private:
  BinaryMessenger* messenger_;
  std::weak_ptr<const void> alive_;  // the messenger's
  std::string name_;
};

}  // namespace engine
