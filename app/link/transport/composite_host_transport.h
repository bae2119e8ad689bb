#pragma once
// One source of device links over several transports (USB, reverse dial, TCP).
#include "app/link/transport/host_transport.h"

#include <QList>
#include <QPointer>

namespace app {

class CompositeHostTransport : public HostTransport {
  Q_OBJECT
 public:
  // The members are not owned and must outlive the composite; their events and logs are
  // re-emitted here, unchanged, for the composite's whole life.
  explicit CompositeHostTransport(QList<HostTransport*> members, QObject* parent = nullptr);

  // Starts (stops) the members in order, each finished before the next; a member that
  // throws ends the walk and the failure reaches the caller.
  QCoro::Task<void> start() override;
  QCoro::Task<void> stop() override;
  // The members' live links, member by member.
  QList<DeviceLinkPtr> links() const override;

  const QList<QPointer<HostTransport>>& members() const { return members_; }

 private:
  QList<QPointer<HostTransport>> members_;
};

}  // namespace app
