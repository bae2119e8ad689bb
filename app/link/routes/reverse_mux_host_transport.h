#pragma once
// Devices the host calls: the native side dials one of the device's addresses and runs the mux
// over that TCP connection; mux channel 0 carries the device's control link.
#include "app/common/clock.h"
#include "app/link/transport/host_transport.h"
#include "app/link/routes/mux_link.h"
#include "engine/app_channel.h"

#include <QPointer>
#include <QStringList>

#include <memory>

namespace app {

struct ChannelReply;

class ReverseMuxHostTransport : public HostTransport {
  Q_OBJECT
 public:
  static constexpr const char* kChannel = "com.qel/rev_mux";
  static constexpr qint64 kStatusPollMs = 150;
  static constexpr qint64 kHelloTimeoutMs = 15'000;
  static constexpr int kDialTimeoutMs = 2'000;
  static constexpr qint64 kWaitPerAddressMs = 2'500;
  static constexpr qint64 kWaitExtraMs = 1'000;

  ReverseMuxHostTransport(engine::BinaryMessenger* messenger, AcceptFunction accept, RejectReasonFunction rejectReason,
                          Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~ReverseMuxHostTransport() override;

  QCoro::Task<void> start() override;
  QCoro::Task<void> stop() override;
  QList<DeviceLinkPtr> links() const override;

  // True while dialling or while a dialled connection exists (also one that came up after
  // its dial had given up).
  bool busy() const { return dialling_ || connection_ || !peer_.isEmpty() || mux_.link() != nullptr; }
  // Asks the native side to dial; true once the connection and its mux came up (the device
  // has yet to greet).
  QCoro::Task<bool> dial(QStringList addresses, int port);

  bool isStarted() const { return started_; }
  bool muxUp() const { return mux_.up(); }
  const QString& peer() const { return peer_; }
  bool helloTimerRunning() const { return helloTimer_ != nullptr; }

 private:
  void onMuxPush(const engine::EncodableValue& arguments);
  void handleEvent(const QString& event);
  void startHelloTimer();
  // A connection is there but no device on it: it gets the greeting limit.
  void awaitGreeting();
  void onHelloTimeout();
  void stopMux();

  engine::AppChannel channel_;
  Clock& clock_;
  bool started_ = false;
  bool dialling_ = false;
  QString peer_;
  // A dialled connection exists, from its dial's success or, for one that came up after its
  // dial gave up, from its "mux_up", until the mux is stopped.
  bool connection_ = false;
  // Counts start and stop calls; a stop that waited on its BYE ends there when a later call came.
  quint64 runGeneration_ = 0;
  std::unique_ptr<TimerHandle> helloTimer_;
  // The device link on channel 0; a link that ends stops the mux.
  MuxLink mux_;
};

// The control link of a device the host dialled.
class RevDeviceLink : public MuxDeviceLink {
  Q_OBJECT
 private:
  friend class ReverseMuxHostTransport;
  RevDeviceLink(MuxLink* mux, QString deviceId, QString displayName, QString remoteHost)
      : MuxDeviceLink(mux, std::move(deviceId), std::move(displayName), std::move(remoteHost)) {}
};

}  // namespace app
