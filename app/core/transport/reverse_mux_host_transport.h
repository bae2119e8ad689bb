#pragma once
// Devices the host calls: the native side dials one of the device's addresses and runs the mux
// over that TCP connection; mux channel 0 carries the device's control link.
#include "app/core/clock.h"
#include "app/core/transport/host_transport.h"
#include "engine/app_channel.h"

#include <QPointer>
#include <QStringList>

#include <memory>

namespace app {

class RevDeviceLink;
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

  // True while dialling or while a dialled connection exists.
  bool busy() const { return dialling_ || !peer_.isEmpty(); }
  // Asks the native side to dial; true once the connection and its mux came up (the device
  // has yet to greet).
  QCoro::Task<bool> dial(QStringList addresses, int port);

  bool isStarted() const { return started_; }
  bool muxUp() const { return muxUp_; }
  const QString& peer() const { return peer_; }
  bool helloTimerRunning() const { return helloTimer_ != nullptr; }

 private:
  friend class RevDeviceLink;

  void onMuxPush(const engine::EncodableValue& arguments);
  void handleEvent(const QString& event);
  void handleControl(const QByteArray& data);
  void handleGreeting();
  void startHelloTimer();
  void onHelloTimeout();
  void stopMux();
  // Forgets the link, sends BYE when asked (and waits for it), reports it gone.
  QCoro::Task<void> closeLink(QString reason, bool bye);
  void dropLink(const std::shared_ptr<RevDeviceLink>& link, const QString& reason);
  void controlSend(const QByteArray& bytes);
  void callQuietly(const char* method, engine::EncodableValue arguments = {});

  engine::AppChannel channel_;
  AcceptFunction accept_;
  RejectReasonFunction rejectReason_;
  Clock& clock_;
  bool started_ = false;
  bool dialling_ = false;
  bool muxUp_ = false;
  QString peer_;
  // The hello limit of a connection whose dial ended before it came up.
  bool lateConnection_ = false;
  std::unique_ptr<TimerHandle> helloTimer_;
  std::shared_ptr<RevDeviceLink> link_;
  QByteArray greeting_;
  // Control data waits while a link is being closed with a BYE (the mux stops next).
  int closing_ = 0;
  // Counts mux stops; work that spans a call re-checks it.
  quint64 muxGeneration_ = 0;
};

// The control link of a device the host dialled.
class RevDeviceLink : public DeviceLink {
  Q_OBJECT
 public:
  QString deviceId() const override { return deviceId_; }
  QString displayName() const override { return displayName_; }
  QString remoteHost() const override { return remoteHost_; }
  TransportState state() const override { return state_; }
  QCoro::Task<void> send(LogicalChannel channel, QByteArray bytes) override;
  QCoro::Task<void> close() override;
  std::optional<ChannelEndpoint> nativeEndpoint(LogicalChannel channel) const override;

 private:
  friend class ReverseMuxHostTransport;
  RevDeviceLink(ReverseMuxHostTransport* transport, QString deviceId, QString displayName, QString remoteHost);
  void markDisconnected();

  QPointer<ReverseMuxHostTransport> transport_;
  QString deviceId_;
  QString displayName_;
  QString remoteHost_;
  TransportState state_ = TransportState::connected;
};

}  // namespace app
