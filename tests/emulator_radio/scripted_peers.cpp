/*
 * Plays the host's GATT service and the tablet's Wi-Fi Direct radio out of plain members, with no
 * real air between them. The test sets values, failures and links; the pairing flow calls read,
 * write and the radio methods, which answer from those members and count or record the calls. One
 * mutex per object guards all that changes, and the getters return copies, so a test can compare
 * while the flow goes on. Calls answer at once.
 */
#include "tests/emulator_radio/scripted_peers.h"

namespace radio_test {

// The id and the public key come from the same key, so the record passes the reader's check. The
// ordered JSON type keeps the keys as they are assigned here.
Bytes hostRecord(const emu::SigningKey& key, const std::string& name, int port, const std::vector<std::string>& ips) {
  Json j;
  j["id"] = key.id();
  j["name"] = name;
  j["pk"] = emu::base64(key.pk);
  j["port"] = port;
  j["ips"] = ips;
  return j.dump();
}

ScriptedGattHost::ScriptedGattHost(emu::SigningKey key) : key_(std::move(key)) {
  hostInfo_ = hostRecord(key_, "QEL-PC", 5000, {"10.0.0.5"});
}

void ScriptedGattHost::setHostInfo(Bytes value) {
  std::lock_guard<std::mutex> lock(mu_);
  hostInfo_ = std::move(value);
}

void ScriptedGattHost::setState(Bytes value) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = std::move(value);
}

void ScriptedGattHost::failReads(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  failReads_ = n;
}

void ScriptedGattHost::failWrites(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  failWrites_ = n;
}

std::vector<Bytes> ScriptedGattHost::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

Json ScriptedGattHost::lastRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (requests_.empty()) return Json::object();
  // Text that does not parse gives a discarded value and no exception.
  return Json::parse(requests_.back(), nullptr, false);
}

int ScriptedGattHost::stateReads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stateReads_;
}

int ScriptedGattHost::hostInfoReads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hostInfoReads_;
}

void ScriptedGattHost::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

std::optional<Bytes> ScriptedGattHost::read(const std::string& characteristic) {
  std::lock_guard<std::mutex> lock(mu_);
  // A scripted failure is used up before the characteristic is looked at, so either kind of read
  // can spend it, and a failed read does not raise the read counters.
  if (failReads_ > 0) {
    --failReads_;
    return std::nullopt;
  }
  if (characteristic == emu::radio::kHostInfoChar) {
    ++hostInfoReads_;
    return hostInfo_;
  }
  if (characteristic == emu::radio::kStateChar) {
    ++stateReads_;
    return state_;
  }
  return std::nullopt;  // not readable
}

bool ScriptedGattHost::write(const std::string& characteristic, const Bytes& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (characteristic != emu::radio::kClientRequestChar) return false;
  // A refused write is not recorded; requests_ holds accepted ones only.
  if (failWrites_ > 0) {
    --failWrites_;
    return false;
  }
  requests_.push_back(value);
  return true;
}

void ScriptedRadio::scriptJoin(Join j) {
  std::lock_guard<std::mutex> lock(mu_);
  join_ = std::move(j);
}

void ScriptedRadio::setLink(bool up, std::string localIp, std::string peerIp) {
  std::lock_guard<std::mutex> lock(mu_);
  up_ = up;
  // A link that is down has no addresses, whatever the caller passed.
  local_ = up ? std::move(localIp) : std::string();
  peer_ = up ? std::move(peerIp) : std::string();
}

bool ScriptedRadio::ownGroup() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ownGroup_;
}

int ScriptedRadio::groupsCreated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return created_;
}

int ScriptedRadio::groupsRemoved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return removed_;
}

int ScriptedRadio::leaves() const {
  std::lock_guard<std::mutex> lock(mu_);
  return leaves_;
}

std::vector<std::string> ScriptedRadio::joinedNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return joins_;
}

void ScriptedRadio::createGroup() {
  std::lock_guard<std::mutex> lock(mu_);
  ownGroup_ = true;
  ++created_;
}

void ScriptedRadio::removeGroup() {
  std::lock_guard<std::mutex> lock(mu_);
  ownGroup_ = false;
  up_ = false;
  // Counted even when no group was up, so a test expecting 1 also proves there was no second call.
  ++removed_;
}

emu::radio::TabletRadio::Join ScriptedRadio::joinPcGroup(const std::string& hostWdName, int) {
  std::lock_guard<std::mutex> lock(mu_);
  // The name is recorded before the result is considered, so refused joins count as attempts. Only
  // a successful join touches the link, and the same scripted result is given until scriptJoin
  // changes it.
  joins_.push_back(hostWdName);
  if (join_.joined) {
    up_ = true;
    local_ = join_.clientIp;
    peer_ = join_.goIp;
  }
  return join_;
}

bool ScriptedRadio::linkUp() const {
  std::lock_guard<std::mutex> lock(mu_);
  return up_;
}

std::string ScriptedRadio::localIp() const {
  std::lock_guard<std::mutex> lock(mu_);
  return local_;
}

std::string ScriptedRadio::peerIp() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_;
}

void ScriptedRadio::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  up_ = false;
  local_.clear();
  peer_.clear();
  ++leaves_;
}

}  // namespace radio_test
