#pragma once
// A scripted native plugin on one method channel: records every call, answers from a script,
// can hold replies back, and pushes "muxPush" calls to the application layer.
#include "engine/method_channel.h"
#include "engine/value.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <deque>
#include <initializer_list>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace routes_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

EncodableValue bytes(const QByteArray& data);
EncodableValue packet(int channel, const QByteArray& data);
EncodableValue textList(const QStringList& items);
// {"events": [...], "packets": [{"channel": 0, "data": ...}, ...]}
EncodableMap muxBatch(const QStringList& events, const QList<QPair<int, QByteArray>>& packets = {});
// A map from text keys.
EncodableMap textMap(std::initializer_list<std::pair<const char*, EncodableValue>> items);
// A plugin's {"ok": ok, "status": text} answer.
MethodReply statusReply(bool ok, const std::string& text);

class ScriptedPlugin {
 public:
  ScriptedPlugin(engine::BinaryMessenger* messenger, std::string channel);
  ~ScriptedPlugin();

  // Replies for a method, used in order; the last one repeats. Without a script: success(true).
  void script(const std::string& method, std::vector<MethodReply> replies);
  void reply(const std::string& method, MethodReply reply) { script(method, {std::move(reply)}); }
  // Replies of the method wait until release().
  void hold(const std::string& method) { held_[method]; }
  // Answers the held calls of the method with their scripted replies.
  void release(const std::string& method);
  int heldCount(const std::string& method) const;
  // Runs before the call is answered.
  std::function<void(const engine::MethodCall&)> onCall;

  // A call to the application layer.
  void invoke(const std::string& method, const EncodableValue& arguments = {});
  void push(const EncodableValue& arguments);
  void pushMux(const QStringList& events, const QList<QPair<int, QByteArray>>& packets = {});

  const std::vector<engine::MethodCall>& calls() const { return calls_; }
  int count(const std::string& method) const;
  std::vector<std::string> methods() const;
  // The methods called since the mark, in order.
  std::vector<std::string> methodsSince(size_t mark) const;
  // The data of every "controlSend", in order.
  QList<QByteArray> controlSent() const;
  const engine::MethodCall* last(const std::string& method) const;
  void clear() { calls_.clear(); }

 private:
  MethodReply next(const std::string& method);

  engine::MethodChannel channel_;
  std::vector<engine::MethodCall> calls_;
  std::map<std::string, std::deque<MethodReply>> script_;
  std::map<std::string, std::vector<std::unique_ptr<engine::MethodResult>>> held_;
};

void answer(engine::MethodResult& result, const MethodReply& reply);

}  // namespace routes_test
