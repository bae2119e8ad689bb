#include "tests/emulator/radio/ble_central.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/radio/bluetooth_air.h"

namespace emu {
namespace {

using json = nlohmann::ordered_json;

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool Flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::optional<json> Object(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<BleHostInfo> BleHostInfo::parse(const std::string& text) {
  const auto j = Object(text);
  if (!j) return std::nullopt;
  BleHostInfo h;
  h.raw = text;
  h.id = Text(*j, "id");
  h.name = Text(*j, "name");
  h.pk = unbase64(Text(*j, "pk")).value_or(Bytes());
  h.port = Int(*j, "port");
  auto ips = j->find("ips");
  if (ips != j->end() && ips->is_array())
    for (const auto& ip : *ips)
      if (ip.is_string()) h.ips.push_back(ip.get<std::string>());
  return h;
}

BlePairingState BlePairingState::parse(const std::string& text) {
  BlePairingState s;
  s.raw = text;
  if (text.empty()) return s;
  const auto j = Object(text);
  if (!j) {
    s.kind = Kind::other;
    return s;
  }
  s.json = *j;
  s.nonce = Text(*j, "nonce");
  s.target = Text(*j, "target");
  s.expiresAt = Int(*j, "expiresAt");
  s.staFreq = Int(*j, "staFreq");
  s.trusted = Flag(*j, "trusted");
  s.role = Text(*j, "role");
  s.phase = Text(*j, "phase");
  s.hostWdName = Text(*j, "hostWdName");
  s.hasGroup = Flag(*j, "hasGroup");
  s.wdHostIp = Text(*j, "wdHostIp");
  s.port = Int(*j, "port");
  s.reason = Text(*j, "reason");
  if (j->empty()) {
    s.kind = Kind::cleared;
  } else if (Flag(*j, "comparing")) {
    s.kind = Kind::comparing;
  } else if (Flag(*j, "failed")) {
    s.kind = Kind::failed;
  } else if (Flag(*j, "approved")) {
    s.kind = s.wdHostIp.empty() ? Kind::approved : Kind::linkReady;
  } else {
    s.kind = Kind::other;
  }
  return s;
}

std::string BleRequest::toJson() const {
  json j;
  j["id"] = id;
  j["name"] = name;
  j["pk"] = base64(pk);
  j["wdName"] = wdName;
  j["pair"] = pair;
  j["req"] = req;
  j["auth"] = auth;
  j["nonce"] = nonce;
  j["caps"] = caps;
  j["joined"] = joined;
  j["joinFail"] = joinFail;
  j["clientIp"] = clientIp;
  if (rev) j["rev"] = {{"port", rev->port}, {"ips", rev->ips}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

BleCentral::BleCentral(std::string bluetoothId, SigningKey key, std::string name)
    : key_(std::move(key)),
      name_(std::move(name)),
      central_(std::make_unique<platform::ble::air::Central>(std::move(bluetoothId))) {}

BleCentral::~BleCentral() = default;

bool BleCentral::findHost(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto found = platform::ble::air::Scan(kBleServiceUuid);
    if (!found.empty()) {
      if (central_->Connect(found.front(), timeoutMs)) {
        lastError_.clear();
        return true;
      }
      lastError_ = "connect failed";
    } else {
      lastError_ = "no host";
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool BleCentral::connected() const { return central_->Connected(); }

void BleCentral::disconnect() { central_->Disconnect(); }

std::optional<std::string> BleCentral::read(const char* uuid, int timeoutMs) {
  const auto r = central_->Read(uuid, timeoutMs);
  if (!r.ok) {
    lastError_ = r.error;
    return std::nullopt;
  }
  lastError_.clear();
  return r.value;
}

std::optional<BleHostInfo> BleCentral::readHostInfo(int timeoutMs) {
  const auto text = read(kBleHostInfoUuid, timeoutMs);
  if (!text) return std::nullopt;
  auto h = BleHostInfo::parse(*text);
  if (!h) lastError_ = "host info is not a JSON object";
  return h;
}

std::optional<BlePairingState> BleCentral::readState(int timeoutMs) {
  const auto text = read(kBleStateUuid, timeoutMs);
  if (!text) return std::nullopt;
  return BlePairingState::parse(*text);
}

std::optional<BlePairingState> BleCentral::waitState(const std::function<bool(const BlePairingState&)>& pred,
                                                     int timeoutMs, int pollMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (auto s = readState(std::max<int>(1, static_cast<int>(left.count())))) {
      if (pred(*s)) return s;
    } else if (!connected()) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > end) {
      lastError_ = "timeout";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

BleRequest BleCentral::request() const {
  BleRequest r;
  r.id = key_.id();
  r.name = name_;
  r.pk = key_.pk;
  return r;
}

BleRequest BleCentral::signedRequest(const BlePairingState& comparing, const BleHostInfo& host) const {
  BleRequest r = request();
  r.nonce = comparing.nonce;
  r.auth = signNonce(comparing.nonce, host.pk);
  return r;
}

bool BleCentral::write(const BleRequest& request, bool withResponse, int timeoutMs) {
  return writeRaw(request.toJson(), withResponse, timeoutMs);
}

bool BleCentral::writeRaw(const std::string& bytes, bool withResponse, int timeoutMs) {
  const auto r = central_->Write(kBleClientRequestUuid, bytes, withResponse, timeoutMs);
  if (!r.ok) {
    lastError_ = r.error == "protocol error" ? "protocol error " + std::to_string(r.protocolError) : r.error;
    return false;
  }
  lastError_.clear();
  return true;
}

std::string BleCentral::signNonce(const std::string& nonce, const Bytes& hostPk) const {
  return base64(key_.sign(Bytes(nonce) + hostPk));
}

}  // namespace emu
