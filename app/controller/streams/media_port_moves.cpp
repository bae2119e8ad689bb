#include "app/controller/streams/media_port_moves.h"

#include "app/controller/wfd/wifi_direct_upkeep.h"

namespace app {

void adoptMediaPort(ControllerContext& ctx, LogicalChannel channel, int port) {
  if (port <= 0 || port > 65535) return;
  ChannelPorts& ports = activeChannelPorts();
  const int old = portOf(ports, channel).value_or(defaultPort(channel));
  if (old == port) return;
  bool found = false;
  for (auto& entry : ports) {
    if (entry.first != channel) continue;
    entry.second = port;
    found = true;
  }
  if (!found) ports.append({channel, port});
  if (ctx.addLog)
    ctx.addLog(QStringLiteral("Cổng %1 %2 đang bị chương trình khác dùng → dùng %3")
                   .arg(logicalChannelName(channel))
                   .arg(old)
                   .arg(port));
  const QString announcement = encodeChannelPorts(ports);
  for (const auto& [id, keys] : ctx.keysOf)
    if (keys) ctx.send(id, announcement);
  // The firewall was opened for the old port: the new one is checked now, and the user reminded
  // when it is closed.
  if (ctx.wfd) ctx.spawn(ctx.wfd->checkFirewall(true));
}

}  // namespace app
