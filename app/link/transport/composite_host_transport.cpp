#include "app/link/transport/composite_host_transport.h"

namespace app {

CompositeHostTransport::CompositeHostTransport(QList<HostTransport*> members, QObject* parent)
    : HostTransport(parent) {
  for (HostTransport* member : members) {
    if (!member) continue;
    members_.append(member);
    connect(member, &HostTransport::events, this, &HostTransport::events);
    // Members print their own lines; only re-emit them.
    connect(member, &HostTransport::logs, this, &HostTransport::logs);
  }
}

QCoro::Task<void> CompositeHostTransport::start() {
  QPointer<CompositeHostTransport> self(this);
  const auto members = members_;
  for (const auto& member : members) {
    if (!self) co_return;
    if (member) co_await member->start();
  }
}

QCoro::Task<void> CompositeHostTransport::stop() {
  // A member's stop may answer after the composite and its members are gone: every step looks
  // again at what still exists.
  QPointer<CompositeHostTransport> self(this);
  const auto members = members_;
  for (const auto& member : members) {
    if (!self) co_return;
    if (member) co_await member->stop();
  }
}

QList<DeviceLinkPtr> CompositeHostTransport::links() const {
  QList<DeviceLinkPtr> out;
  for (const auto& member : members_) {
    if (member) out += member->links();
  }
  return out;
}

}  // namespace app
