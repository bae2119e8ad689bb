/*
 * Plays the native side of a method channel. An incoming call is recorded, shown to onCall and
 * then either kept unanswered, when its method is held, or answered from the method's script;
 * release answers the kept ones later. The free functions build the values and replies for such
 * scripts, and invoke, push and pushMux send calls the other way.
 */
#include "tests/support/peers/scripted_plugin.h"

namespace routes_test {

EncodableValue bytes(const QByteArray& data) { return EncodableValue(std::vector<uint8_t>(data.begin(), data.end())); }

EncodableValue packet(int channel, const QByteArray& data) {
  return EncodableMap{{EncodableValue("channel"), EncodableValue(int32_t(channel))}, {EncodableValue("data"), bytes(data)}};
}

EncodableValue textList(const QStringList& items) {
  EncodableList out;
  for (const auto& item : items) out.push_back(EncodableValue(item.toStdString()));
  return out;
}

// When a key is given twice, the later value wins.
EncodableMap textMap(std::initializer_list<std::pair<const char*, EncodableValue>> items) {
  EncodableMap out;
  for (const auto& [k, v] : items) out[EncodableValue(k)] = v;
  return out;
}

MethodReply statusReply(bool ok, const std::string& text) {
  return MethodReply::Success(textMap({{"ok", EncodableValue(ok)}, {"status", EncodableValue(text)}}));
}

EncodableMap muxBatch(const QStringList& events, const QList<QPair<int, QByteArray>>& packets) {
  EncodableList list;
  for (const auto& [channel, data] : packets) list.push_back(packet(channel, data));
  return EncodableMap{{EncodableValue("events"), textList(events)}, {EncodableValue("packets"), list}};
}

// Used for immediate and for released replies alike, so holding a call changes when it is answered
// and not how.
void answer(engine::MethodResult& result, const MethodReply& reply) {
  switch (reply.kind) {
    case MethodReply::Kind::kSuccess:
      result.Success(reply.value);
      break;
    case MethodReply::Kind::kError:
      result.Error(reply.code, reply.message, reply.details);
      break;
    case MethodReply::Kind::kNotImplemented:
      result.NotImplemented();
      break;
  }
}

ScriptedPlugin::ScriptedPlugin(engine::BinaryMessenger* messenger, std::string channel)
    : channel_(messenger, std::move(channel)) {
  channel_.SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    // Recorded before onCall runs, so onCall already finds this call in calls(). held_ is looked
    // up afterwards, so onCall can still hold the method and keep this very call waiting.
    calls_.push_back(call);
    if (onCall) onCall(call);
    auto held = held_.find(call.method);
    // The key alone marks a method as held: hold() creates it with an empty list.
    if (held != held_.end()) {
      held->second.push_back(std::move(result));
      return;
    }
    answer(*result, next(call.method));
  });
}

// The handler captures this, so it is taken off the channel before the members it uses are
// destroyed.
ScriptedPlugin::~ScriptedPlugin() { channel_.SetMethodCallHandler(nullptr); }

void ScriptedPlugin::script(const std::string& method, std::vector<MethodReply> replies) {
  // Replaces the former script of the method, including replies not used yet.
  script_[method] = std::deque<MethodReply>(replies.begin(), replies.end());
}

MethodReply ScriptedPlugin::next(const std::string& method) {
  auto it = script_.find(method);
  if (it == script_.end() || it->second.empty()) return MethodReply::Success(EncodableValue(true));
  MethodReply reply = it->second.front();
  // The last reply stays in the queue and so repeats: a script of A, B answers A, B, B. An empty
  // script acts like none and gives success(true).
  if (it->second.size() > 1) it->second.pop_front();
  return reply;
}

void ScriptedPlugin::release(const std::string& method) {
  auto it = held_.find(method);
  if (it == held_.end()) return;
  auto results = std::move(it->second);
  // The hold ends before the first answer goes out, so a call made in response to it is answered
  // at once instead of being kept. The replies are picked only now, in the order the calls came,
  // so a script set during the hold applies to them.
  held_.erase(it);
  for (auto& result : results) answer(*result, next(method));
}

// Zero stands both for a method that is not held and for a held one with no call waiting.
int ScriptedPlugin::heldCount(const std::string& method) const {
  auto it = held_.find(method);
  return it == held_.end() ? 0 : static_cast<int>(it->second.size());
}

void ScriptedPlugin::invoke(const std::string& method, const EncodableValue& arguments) {
  channel_.InvokeMethod(method, arguments);
}

void ScriptedPlugin::push(const EncodableValue& arguments) { invoke("muxPush", arguments); }

void ScriptedPlugin::pushMux(const QStringList& events, const QList<QPair<int, QByteArray>>& packets) {
  push(muxBatch(events, packets));
}

int ScriptedPlugin::count(const std::string& method) const {
  int n = 0;
  for (const auto& call : calls_) n += call.method == method ? 1 : 0;
  return n;
}

std::vector<std::string> ScriptedPlugin::methods() const { return methodsSince(0); }

// mark is an index into the record, usually calls().size() taken earlier: with 5 calls and a mark
// of 3, the last 2 are returned. After clear() an old mark may lie past the end, which gives an
// empty list.
std::vector<std::string> ScriptedPlugin::methodsSince(size_t mark) const {
  std::vector<std::string> out;
  for (size_t i = mark; i < calls_.size(); ++i) out.push_back(calls_[i].method);
  return out;
}

QList<QByteArray> ScriptedPlugin::controlSent() const {
  QList<QByteArray> out;
  for (const auto& call : calls_) {
    if (call.method != "controlSend") continue;
    const auto* data = engine::GetBytes(call.ArgumentMap(), "data");
    // A call without "data" still adds an empty entry, so positions match the order of the
    // "controlSend" calls.
    out << (data ? QByteArray(reinterpret_cast<const char*>(data->data()), static_cast<qsizetype>(data->size()))
                 : QByteArray());
  }
  return out;
}

// Searches from the newest call back and gives null when there is none. The pointer leads into
// calls_, so it holds only until another call is recorded or clear() runs.
const engine::MethodCall* ScriptedPlugin::last(const std::string& method) const {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (it->method == method) return &*it;
  }
  return nullptr;
}

}  // namespace routes_test
