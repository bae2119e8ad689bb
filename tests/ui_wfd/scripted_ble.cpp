/*
 * Answers each channel call from public fields that a test may change between calls, so a new
 * value is seen at the next "status" call and is not pushed. Texts given to "set_state" are kept
 * raw and parsed only when a test reads them back. The handler captures this, so the object must
 * stay in place while the channel can call it.
 */
#include "tests/ui_wfd/scripted_ble.h"

namespace wfd_ui_test {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

ScriptedBle::ScriptedBle(engine::BinaryMessenger* messenger) : channel_(messenger, "com.qel/ble") {
  channel_.SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    // A scripted failure is answered before anything else, so a failing "status" does not raise
    // statusCalls and a failing "set_state" records no text.
    if (auto f = failures.find(call.method); f != failures.end()) {
      result->Error(f->second.first, f->second.second);
      return;
    }
    if (call.method == "status") {
      ++statusCalls;
      EncodableList list;
      for (const auto& r : clientReqs) list.push_back(EncodableValue(r));
      EncodableMap map{{EncodableValue("advertising"), EncodableValue(advertising)},
                       {EncodableValue("clientReqs"), EncodableValue(list)},
                       {EncodableValue("error"), EncodableValue(error)}};
      if (clientReq) map.emplace(EncodableValue("clientReq"), EncodableValue(*clientReq));
      result->Success(EncodableValue(map));
      return;
    }
    if (call.method == "set_state") {
      auto state = engine::GetString(call.ArgumentMap(), "state");
      if (!state) {
        result->Error("nostate", "thiếu state");
        return;
      }
      states.push_back(*state);
      result->Success();
      return;
    }
    if (call.method == "start_advertise" || call.method == "stop_advertise" || call.method == "set_host_info") {
      result->Success();
      return;
    }
    result->NotImplemented();
  });
}

nlohmann::ordered_json ScriptedBle::lastState() const {
  if (states.empty()) return nullptr;
  // parse throws on malformed JSON, so a bad text shows up when it is read here, not when it was
  // served.
  return nlohmann::ordered_json::parse(states.back());
}

std::vector<nlohmann::ordered_json> ScriptedBle::statesWith(const std::string& key) const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& s : states) {
    auto j = nlohmann::ordered_json::parse(s);
    // contains is false for JSON that is not an object, so such states are passed over.
    if (j.contains(key)) out.push_back(j);
  }
  return out;
}

}  // namespace wfd_ui_test
