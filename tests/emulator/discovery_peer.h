#pragma once
// A device's side of discovery on loopback: its datagrams, built and read without the host's
// classes, and a non-blocking UDP socket the test thread polls while it runs the host's loop.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// "QEL1|CLIENT|<port>|<id>|<name>"
std::string clientAnnouncement(int controlPort, const std::string& id, const std::string& name);
// "QEL1C|<target id>|<sender id>|"
std::string connectRequest(const std::string& targetId, const std::string& senderId);

struct HostBeacon {
  int port = 0;
  std::string id;
  std::string name;
};
// A host's "QEL1|HOST|..." datagram as a device reads it; none for anything else.
std::optional<HostBeacon> parseHostBeacon(const std::string& datagram);

struct ConnectAsk {
  std::string targetId;
  std::string senderId;
};
std::optional<ConnectAsk> parseConnectRequest(const std::string& datagram);

struct Datagram {
  std::string bytes;
  std::string fromAddress;
  uint16_t fromPort = 0;
};

class DiscoveryPeer {
 public:
  // Binds a UDP socket to address:port (port 0: any free one). address must be loopback.
  explicit DiscoveryPeer(const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~DiscoveryPeer();
  DiscoveryPeer(const DiscoveryPeer&) = delete;
  DiscoveryPeer& operator=(const DiscoveryPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  // One datagram to address:port on loopback; false when it could not be sent.
  bool sendTo(const std::string& bytes, uint16_t port, const std::string& address = "127.0.0.1");
  bool announce(uint16_t hostPort, int controlPort, const std::string& id, const std::string& name);

  // Reads whatever has arrived, without waiting; answers everything received so far.
  const std::vector<Datagram>& poll();
  std::vector<HostBeacon> beacons();
  std::vector<ConnectAsk> connectRequests();
  // Forgets everything that has arrived so far.
  void clear() {
    poll();
    received_.clear();
  }

 private:
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
  std::vector<Datagram> received_;
};

}  // namespace emu
