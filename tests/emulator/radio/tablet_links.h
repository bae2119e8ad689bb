#pragma once
// What the tablet's pairing over the air runs on: its Bluetooth LE connection to one host's
// pairing service and its Wi-Fi Direct radio. Small seams, so the flow runs on the simulated
// air in the emulator program and on scripted peers in tests.
#include "tests/emulator/emu_crypto.h"

#include <optional>
#include <string>

namespace emu::radio {

// A GATT connection to the host's pairing service. Calls may block (a radio round trip) and come
// from one thread at a time.
class GattLink {
 public:
  virtual ~GattLink() = default;
  // The whole value of a readable characteristic; none when the read fails.
  virtual std::optional<Bytes> read(const std::string& characteristic) = 0;
  // Writes a whole value (with response); false when the write fails.
  virtual bool write(const std::string& characteristic, const Bytes& value) = 0;
};

// The tablet's Wi-Fi Direct radio. Calls come from one thread at a time; the link accessors
// may be read from any thread.
class TabletRadio {
 public:
  struct Join {
    bool joined = false;
    std::string clientIp;  // the tablet's address in the PC's group
    std::string goIp;      // the PC's address
    std::string error;     // why not
  };
  virtual ~TabletRadio() = default;
  // Android-GO: the tablet runs a group of its own that the PC joins.
  virtual void createGroup() = 0;
  virtual void removeGroup() = 0;
  // PC-GO: joins the PC's group advertised under that name; blocks up to timeoutMs.
  virtual Join joinPcGroup(const std::string& hostWdName, int timeoutMs) = 0;
  virtual bool linkUp() const = 0;
  virtual std::string localIp() const = 0;
  virtual std::string peerIp() const = 0;
  // Leaves the current link (either role).
  virtual void leave() = 0;
};

}  // namespace emu::radio
