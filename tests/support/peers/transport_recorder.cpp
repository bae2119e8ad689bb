#include "tests/support/peers/transport_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testing_support {

app::AcceptFunction TransportRecorder::acceptFunction() {
  return [this](const QString& id, const QString& name, const QString& host) {
    acceptCalls.emplace_back(id, name, host);
    return admit;
  };
}

app::RejectReasonFunction TransportRecorder::rejectReasonFunction() {
  return [this] { return refusal; };
}

void TransportRecorder::watch(app::HostTransport* transport, std::function<void(const app::DeviceLinkEvent&)> onEvent,
                              std::function<void(const QByteArray&)> onData) {
  QObject::connect(transport, &app::HostTransport::logs, [this](const QString& line) { logs << line; });
  QObject::connect(transport, &app::HostTransport::events, [this, onEvent, onData](const app::DeviceLinkEvent& e) {
    events.push_back(e);
    if (onEvent) onEvent(e);
    if (e.type == app::DeviceLinkEventType::connected) {
      QObject::connect(e.link.get(), &app::DeviceLink::channelData, [this, onData](const QByteArray& chunk) {
        if (onData) {
          onData(chunk);
        } else {
          received << QString::fromUtf8(chunk);
        }
      });
    }
  });
}

bool TransportRecorder::logged(const QString& part) const {
  for (const auto& line : logs) {
    if (line.contains(part)) return true;
  }
  ADD_FAILURE() << "no log line with: " << part.toStdString() << "\n" << logs.join("\n").toStdString();
  return false;
}

int TransportRecorder::count(app::DeviceLinkEventType type) const {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.type == type; }));
}

}  // namespace testing_support
