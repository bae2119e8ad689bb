#pragma once
// A scripted native Bluetooth LE plugin on "com.qel/ble": its status carries the tablets'
// request texts as tests set them, and every served state text is recorded.
#include "engine/method_channel.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wfd_ui_test {

class ScriptedBle {
 public:
  explicit ScriptedBle(engine::BinaryMessenger* messenger);

  // What "status" answers.
  std::vector<std::string> clientReqs;
  std::optional<std::string> clientReq;
  bool advertising = true;
  std::string error;
  // Answers the method with an error reply (code, message) until erased.
  std::map<std::string, std::pair<std::string, std::string>> failures;

  // Every "set_state" text, in order, and the last one read as JSON (null before any).
  std::vector<std::string> states;
  nlohmann::ordered_json lastState() const;
  // The states that have this key, in order.
  std::vector<nlohmann::ordered_json> statesWith(const std::string& key) const;
  int statusCalls = 0;

 private:
  engine::MethodChannel channel_;
};

}  // namespace wfd_ui_test
