#pragma once
// A scripted native Wi-Fi Direct plugin on "com.qel/wifi_direct": answers every method as the
// native side does, with its radio work reduced to counters that tests set and move.
#include "engine/method_channel.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wfd_test {

class ScriptedWifiDirect {
 public:
  explicit ScriptedWifiDirect(engine::BinaryMessenger* messenger);

  struct Call {
    std::string method;
    engine::EncodableValue args;
  };
  std::vector<Call> calls;
  int count(const std::string& method) const;
  // Text argument `key` of every call of the method, in order.
  std::vector<std::string> textArgs(const std::string& method, const std::string& key = "name") const;

  // Answers the method with an error reply (code, message) until erased.
  std::map<std::string, std::pair<std::string, std::string>> failures;
  // Answers the method with this value instead of its own.
  std::map<std::string, engine::EncodableValue> replies;

  // Station and hotspot.
  engine::EncodableValue freq = int32_t{2437};
  bool hotspot = false;

  // Peers seen by the scan: (id, name).
  std::vector<std::pair<std::string, std::string>> peers;
  bool scanning = false;

  // The PC's client link. After connect_peer, the join finishes on the joinAfterPolls-th
  // client_status: connected with joinIp, or failed with joinError; never when joinNever.
  bool connected = false;
  bool rejoining = false;
  std::string localIp;
  std::string clientError;
  std::string peerId;
  int joinAfterPolls = 2;
  std::string joinIp = "192.168.49.77";
  std::string joinError;
  bool joinNever = false;

  // The PC-run group. After wgo_start it is usable on the okAfterPolls-th wgo_status, or
  // stops with startError when startFails. Advertising starts advertiseAfterPolls polls
  // after a name is expected.
  bool wgoRunning = false;
  bool wgoOk = false;
  bool startFails = false;
  std::string startError = "khong tao duoc group";
  int okAfterPolls = 2;
  int advertiseAfterPolls = 0;
  std::set<std::string> expected;  // lower case
  struct Client {
    std::string name;
    std::string ip;
    bool connected = true;
  };
  std::vector<Client> clients;
  std::vector<std::string> failed;
  std::string wgoError;

  // A device joins the PC-run group.
  void joinGroup(const std::string& name, const std::string& ip);

 private:
  void handle(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);
  engine::EncodableValue answer(const std::string& method, const engine::EncodableMap& args, bool& error,
                                std::string& code, std::string& message);

  engine::MethodChannel channel_;
  int clientPolls_ = 0;
  bool joining_ = false;
  int startPolls_ = 0;
  int advertisePolls_ = 0;
};

}  // namespace wfd_test
