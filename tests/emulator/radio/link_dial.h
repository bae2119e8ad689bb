#pragma once
// The tablet's dial of its control connection over a Wi-Fi Direct link.
#include <string>

namespace emu::radio {

// The dial of the control connection over the link: from the tablet's link address (when it has
// one) to the PC's, both through their loopback aliases under QEL_NET_SCOPE=loopback. A
// connected socket, or -1 with the reason in *error.
int dialOverLink(const std::string& hostIp, int port, const std::string& localIp, std::string* error);

}  // namespace emu::radio
