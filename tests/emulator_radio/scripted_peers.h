#pragma once
// The host's side as the tablet's pairing meets it, scripted by a test: a GATT pairing service
// whose values the test sets (and whose reads or writes it can fail), and a Wi-Fi Direct radio
// whose links the test brings up. Thread-safe: the tablet's worker calls in, the test thread
// scripts and reads.
#include "tests/emulator/radio/pairing_wire.h"
#include "tests/emulator/radio/tablet_links.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace radio_test {

using emu::Bytes;
using Json = nlohmann::ordered_json;

// A host-info record as the host builds it.
Bytes hostRecord(const emu::SigningKey& key, const std::string& name, int port, const std::vector<std::string>& ips);

class ScriptedGattHost : public emu::radio::GattLink {
 public:
  explicit ScriptedGattHost(emu::SigningKey key = emu::SigningKey::generate());

  const emu::SigningKey& key() const { return key_; }
  void setHostInfo(Bytes value);
  void setState(Bytes value);
  void setState(const Json& state) { setState(Bytes(state.dump())); }
  // The next n reads (of either characteristic) or writes fail.
  void failReads(int n);
  void failWrites(int n);

  // Every request written, in order, and the last one parsed (an empty object when none).
  std::vector<Bytes> requests() const;
  Json lastRequest() const;
  int stateReads() const;
  int hostInfoReads() const;
  void clearRequests();

  std::optional<Bytes> read(const std::string& characteristic) override;
  bool write(const std::string& characteristic, const Bytes& value) override;

 private:
  const emu::SigningKey key_;
  mutable std::mutex mu_;
  Bytes hostInfo_;
  Bytes state_ = "{}";
  int failReads_ = 0;
  int failWrites_ = 0;
  int stateReads_ = 0;
  int hostInfoReads_ = 0;
  std::vector<Bytes> requests_;
};

class ScriptedRadio : public emu::radio::TabletRadio {
 public:
  // What the next joins give (default: admitted as 192.168.137.2, the PC at .1).
  void scriptJoin(Join j);
  // The PC joined (or left) the tablet's group.
  void setLink(bool up, std::string localIp = "192.168.49.1", std::string peerIp = "192.168.49.2");

  bool ownGroup() const;
  int groupsCreated() const;
  int groupsRemoved() const;
  int leaves() const;
  std::vector<std::string> joinedNames() const;

  void createGroup() override;
  void removeGroup() override;
  Join joinPcGroup(const std::string& hostWdName, int timeoutMs) override;
  bool linkUp() const override;
  std::string localIp() const override;
  std::string peerIp() const override;
  void leave() override;

 private:
  mutable std::mutex mu_;
  Join join_{true, "192.168.137.2", "192.168.137.1", ""};
  bool ownGroup_ = false;
  bool up_ = false;
  std::string local_, peer_;
  int created_ = 0, removed_ = 0, leaves_ = 0;
  std::vector<std::string> joins_;
};

}  // namespace radio_test
