#pragma once
// Dialling a device: one TCP connection to the first of its addresses that answers.
#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct RevDialResult {
  int socket = -1;     // connected and blocking; -1 when every address failed
  std::string peer;    // the address that answered
  std::string reason;  // why the last address failed
};

// Tries each dotted IPv4 address in order with a non-blocking connect that waits at most
// timeoutMs; addresses the network scope does not allow count as refused.
RevDialResult RevDial(const std::vector<std::string>& addresses, uint16_t port, int timeoutMs);

}  // namespace host
