#pragma once
// A scripted device link for controller tests: no bytes move; closes are counted.
#include "app/link/transport/transport.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace testing_support {

// A device link that only records its closes.
class RecordingLink : public app::DeviceLink {
 public:
  RecordingLink(QString id, QString host, std::optional<app::ChannelEndpoint> media = std::nullopt)
      : id_(std::move(id)), host_(std::move(host)), media_(std::move(media)) {}
  QString deviceId() const override { return id_; }
  // The id unless a name is set.
  QString displayName() const override { return name.isEmpty() ? id_ : name; }
  QString remoteHost() const override { return host_; }
  app::TransportState state() const override {
    return closes > 0 ? app::TransportState::disconnected : app::TransportState::connected;
  }
  QCoro::Task<void> send(app::LogicalChannel, QByteArray) override { co_return; }
  QCoro::Task<void> close() override {
    ++closes;
    co_return;
  }
  std::optional<app::ChannelEndpoint> nativeEndpoint(app::LogicalChannel channel) const override {
    if (channel == app::LogicalChannel::control) return std::nullopt;
    return media_;
  }
  int closes = 0;
  QString name;

 private:
  QString id_;
  QString host_;
  std::optional<app::ChannelEndpoint> media_;
};

}  // namespace testing_support
