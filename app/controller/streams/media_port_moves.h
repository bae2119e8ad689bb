#pragma once
// A start whose plugin listens elsewhere than the port the devices were told (the port was taken
// since): the media ports follow it and every authenticated device is told them again, before
// the start's own command goes out, and the firewall is checked for the new port.
#include "app/controller/core/controller_context.h"
#include "app/link/transport/transport.h"

namespace app {

// port: what the plugin's start listens on; 0 (not said, or on the mux) changes nothing.
void adoptMediaPort(ControllerContext& ctx, LogicalChannel channel, int port);

}  // namespace app
