/*
 * Answers the Wi-Fi Direct channel in tests from plain fields, without a radio. Each call enters
 * through handle, which records it, applies a scripted failure if there is one, and otherwise lets
 * answer change the state and build the value. Joining, starting the group and advertising advance
 * by counted status polls and not by time, so code under test must keep polling to see progress.
 * Tests set the public fields to choose the outcome and read the recorded calls afterwards.
 */
#include "tests/wfd/scripted_wifi_direct.h"

#include <algorithm>
#include <cctype>

namespace wfd_test {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// tolower takes an int that must be in unsigned char range, so the lambda's parameter type keeps
// non-ASCII bytes from arriving as negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

EncodableValue S(const std::string& s) { return EncodableValue(s); }

}  // namespace

ScriptedWifiDirect::ScriptedWifiDirect(engine::BinaryMessenger* messenger)
    : channel_(messenger, "com.qel/wifi_direct") {
  channel_.SetMethodCallHandler(
      [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        handle(call, std::move(result));
      });
}

int ScriptedWifiDirect::count(const std::string& method) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.method == method; }));
}

std::vector<std::string> ScriptedWifiDirect::textArgs(const std::string& method, const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.method != method) continue;
    const auto* map = engine::AsMap(c.args);
    auto v = map ? engine::GetString(*map, key) : std::nullopt;
    // A call without the text argument still adds an entry, so positions in the result match the
    // order of the calls.
    out.push_back(v.value_or("<none>"));
  }
  return out;
}

void ScriptedWifiDirect::joinGroup(const std::string& name, const std::string& ip) {
  clients.push_back(Client{name, ip, true});
}

void ScriptedWifiDirect::handle(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
  // Recorded before any outcome is chosen, so count and textArgs include calls that end in an
  // error.
  calls.push_back(Call{call.method, call.arguments});
  // A scripted failure returns before answer runs and leaves the state untouched: a failed
  // connect_peer starts no join.
  if (auto f = failures.find(call.method); f != failures.end()) {
    result->Error(f->second.first, f->second.second);
    return;
  }
  bool error = false;
  std::string code, message;
  EncodableValue value = answer(call.method, call.ArgumentMap(), error, code, message);
  // The override comes after answer, so the method's effects on the state still happen. It
  // replaces only the value; an error raised by answer is still sent.
  if (auto r = replies.find(call.method); r != replies.end()) value = r->second;
  if (error && code.empty()) {
    result->NotImplemented();
  } else if (error) {
    result->Error(code, message);
  } else {
    result->Success(value);
  }
}

EncodableValue ScriptedWifiDirect::answer(const std::string& method, const EncodableMap& args, bool& error,
                                         std::string& code, std::string& message) {
  if (method == "scan_peers") {
    scanning = true;
    return {};
  }
  if (method == "stop_scan") {
    scanning = false;
    return {};
  }
  if (method == "peer_list") {
    EncodableList list;
    for (const auto& [id, name] : peers) list.push_back(EncodableMap{{S("id"), S(id)}, {S("name"), S(name)}});
    return list;
  }
  if (method == "connect_peer") {
    auto id = engine::GetString(args, "id");
    if (!id) {
      error = true;
      code = "noid";
      message = "thiếu id peer";
      return {};
    }
    // Refusal is a successful reply holding false, not an error, and it leaves the client link as
    // it was.
    if (wgoRunning) return false;  // the PC runs its own group
    peerId = *id;
    joining_ = true;
    clientPolls_ = 0;
    clientError.clear();
    return true;
  }
  if (method == "rejoin_peer") {
    return engine::GetString(args, "id").has_value();
  }
  // Also abandons a join in progress, so later polls cannot complete it.
  if (method == "disconnect_peer") {
    connected = false;
    joining_ = false;
    localIp.clear();
    return {};
  }
  if (method == "client_status") {
    // With joinAfterPolls at 2, the first poll still reports joining and the second settles it.
    // Either outcome clears joining_, so further polls change nothing; joinNever leaves the join
    // pending.
    if (joining_ && ++clientPolls_ >= joinAfterPolls && !joinNever) {
      joining_ = false;
      if (joinError.empty()) {
        connected = true;
        localIp = joinIp;
      } else {
        clientError = joinError;
      }
    }
    return EncodableMap{{S("scanning"), scanning},       {S("connected"), connected},
                        {S("phase"), S(joining_ ? "đang nối…" : "")},
                        {S("remoteIp"), S("")},          {S("localIp"), S(localIp)},
                        {S("error"), S(clientError)},    {S("rejoining"), rejoining},
                        {S("peerId"), S(peerId)},        {S("internetAlive"), false},
                        {S("internetName"), S("")}};
  }
  if (method == "wlan_freq") return freq;
  if (method == "hotspot_on") return hotspot;
  if (method == "wgo_start") {
    if (wgoRunning) return false;
    wgoRunning = true;
    wgoOk = false;
    startPolls_ = 0;
    // wgoError holds a progress text while the group starts; success clears it and failure
    // replaces it.
    wgoError = "dang dung GO…";
    return true;
  }
  if (method == "wgo_stop") {
    wgoRunning = false;
    wgoOk = false;
    return {};
  }
  if (method == "wgo_status") {
    if (wgoRunning && !wgoOk && ++startPolls_ >= okAfterPolls) {
      if (startFails) {
        wgoRunning = false;
        wgoError = startError;
      } else {
        wgoOk = true;
        wgoError.clear();
      }
    }
    bool advertising = false;
    // Strictly greater, unlike the two counters above: with advertiseAfterPolls at 0 the first
    // poll already advertises, with 2 the third does. Polls count only while some name is
    // expected.
    if (!expected.empty()) advertising = ++advertisePolls_ > advertiseAfterPolls;
    EncodableList list;
    std::string goIp;
    for (const auto& c : clients) {
      list.push_back(EncodableMap{
          {S("name"), S(c.name)}, {S("ip"), S(c.ip)}, {S("connected"), c.connected}, {S("sinceMs"), int32_t{10}}});
      // The group's own address is reported only once a client has one.
      if (goIp.empty() && !c.ip.empty()) goIp = "192.168.137.1";
    }
    EncodableList failedList;
    for (const auto& f : failed) failedList.push_back(S(f));
    return EncodableMap{{S("running"), wgoRunning}, {S("ok"), wgoOk && wgoRunning}, {S("advertising"), advertising},
                        {S("error"), S(wgoError)},  {S("lastEvent"), S("")},        {S("clients"), list},
                        {S("goIp"), S(goIp)},       {S("failed"), failedList}};
  }
  if (method == "wgo_expect") {
    auto name = engine::GetString(args, "name");
    if (!name) {
      error = true;
      code = "noname";
      message = "thiếu tên";
      return {};
    }
    expected.insert(lower(*name));
    // Expecting a name again withdraws its earlier failure, whatever the case. The advertising
    // count is shared, so it restarts for all expected names.
    failed.erase(std::remove_if(failed.begin(), failed.end(), [&](const std::string& f) { return lower(f) == lower(*name); }),
                 failed.end());
    advertisePolls_ = 0;
    return {};
  }
  if (method == "wgo_forget") {
    if (auto name = engine::GetString(args, "name")) expected.erase(lower(*name));
    return {};
  }
  if (method == "wgo_drop") {
    auto name = engine::GetString(args, "name");
    if (!name) return int32_t{0};
    expected.erase(lower(*name));
    const auto before = clients.size();
    // Entries already marked as not connected stay in the list and are not counted in the reply.
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [&](const Client& c) { return c.connected && lower(c.name) == lower(*name); }),
                  clients.end());
    return static_cast<int32_t>(before - clients.size());
  }
  // An error with an empty code is how handle recognises an unknown method.
  error = true;
  code.clear();  // no such method: not implemented
  return {};
}

}  // namespace wfd_test
