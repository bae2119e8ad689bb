#pragma once
// Stands in for a host transport's owner: answers its accept and refusal questions and records
// the accept calls, events, log lines and control data it reports.
#include "app/link/transport/host_transport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <tuple>
#include <vector>

namespace testing_support {

class TransportRecorder {
 public:
  explicit TransportRecorder(QString refusalReason) : refusal(std::move(refusalReason)) {}

  bool admit = true;
  QString refusal;
  std::vector<std::tuple<QString, QString, QString>> acceptCalls;
  std::vector<app::DeviceLinkEvent> events;
  QStringList logs;
  // Control data of the admitted links (unless watch() was given its own sink).
  QStringList received;

  app::AcceptFunction acceptFunction();
  app::RejectReasonFunction rejectReasonFunction();
  // Records the transport's log lines and events; after each event onEvent runs, and the data of
  // a connected link goes to onData (or to received).
  void watch(app::HostTransport* transport, std::function<void(const app::DeviceLinkEvent&)> onEvent = {},
             std::function<void(const QByteArray&)> onData = {});

  bool logged(const QString& part) const;
  int count(app::DeviceLinkEventType type) const;
};

}  // namespace testing_support
