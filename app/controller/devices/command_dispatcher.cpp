#include "app/controller/devices/command_dispatcher.h"

#include "app/link/diag/diag_peer_link.h"

namespace app {

CommandDispatcher::CommandDispatcher(ControllerContext& ctx) : ctx_(ctx) {}
CommandDispatcher::~CommandDispatcher() = default;
void CommandDispatcher::onCommand(const QString&, const QString&) {}
void CommandDispatcher::revDiag(const QString&, const QString&) {}
std::unique_ptr<DiagPeerLink> CommandDispatcher::makeDiag() {
  return std::make_unique<DiagPeerLink>([]() -> QCoro::Task<QByteArray> { co_return QByteArray(); },
                                        [](const QString&) {}, [](const QString&) {},
                                        [](const QString&, const QString&) {}, ctx_.clock);
}

}  // namespace app
