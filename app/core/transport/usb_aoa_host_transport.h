#pragma once
// A device on the USB cable in accessory mode: the native side runs the mux over the
// accessory's bulk pipes; mux channel 0 carries the device's control link.
#include "app/core/clock.h"
#include "app/core/transport/host_transport.h"
#include "engine/app_channel.h"

#include <QPointer>

#include <functional>
#include <memory>

namespace app {

class UsbDeviceLink;

class UsbAoaHostTransport : public HostTransport {
  Q_OBJECT
 public:
  static constexpr const char* kChannel = "com.qel/usb_host";
  static constexpr qint64 kPollMs = 500;
  // () -> the USB route is switched on
  using EnabledFunction = std::function<bool()>;

  UsbAoaHostTransport(engine::BinaryMessenger* messenger, AcceptFunction accept, EnabledFunction enabled,
                      RejectReasonFunction rejectReason, Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~UsbAoaHostTransport() override;

  QCoro::Task<void> start() override;
  QCoro::Task<void> stop() override;
  QList<DeviceLinkPtr> links() const override;

  // Without a link: restarts the mux, so the next session begins on a fresh one.
  void suspendIdleMux();

  bool isStarted() const { return started_; }
  bool isArmed() const { return armed_; }
  bool muxUp() const { return muxUp_; }
  int tickCount() const { return tickCount_; }

 private:
  friend class UsbDeviceLink;

  QCoro::Task<void> tick();
  QCoro::Task<void> tryStartMux();
  void handleBatch(const engine::EncodableMap& batch, const char* source);
  void handleEvent(const QString& event);
  void handleControl(const QByteArray& data);
  void handleGreeting();
  void restartMux();
  QCoro::Task<void> closeLink(QString reason, bool bye);
  void controlSend(const QByteArray& bytes);
  void callQuietly(const char* method, engine::EncodableValue arguments = {});
  // Logs a failed native call once until it changes or a call succeeds.
  void noteFailure(const QString& what, QString* last);

  engine::AppChannel channel_;
  AcceptFunction accept_;
  EnabledFunction enabled_;
  RejectReasonFunction rejectReason_;
  Clock& clock_;
  std::unique_ptr<TimerHandle> pollTimer_;
  bool tickRunning_ = false;
  int tickCount_ = 0;
  bool started_ = false;
  bool armed_ = true;
  QString lastState_;
  bool muxUp_ = false;
  std::shared_ptr<UsbDeviceLink> link_;
  QByteArray greeting_;
  int closing_ = 0;
  quint64 muxGeneration_ = 0;
  QString lastPollFailure_;
  QString lastStatusFailure_;
};

// The control link of a device on the USB cable.
class UsbDeviceLink : public DeviceLink {
  Q_OBJECT
 public:
  QString deviceId() const override { return deviceId_; }
  QString displayName() const override { return displayName_; }
  QString remoteHost() const override { return QStringLiteral("usb:aoa"); }
  TransportState state() const override { return state_; }
  QCoro::Task<void> send(LogicalChannel channel, QByteArray bytes) override;
  QCoro::Task<void> close() override;
  std::optional<ChannelEndpoint> nativeEndpoint(LogicalChannel channel) const override;

 private:
  friend class UsbAoaHostTransport;
  UsbDeviceLink(UsbAoaHostTransport* transport, QString deviceId, QString displayName);
  void markDisconnected();

  QPointer<UsbAoaHostTransport> transport_;
  QString deviceId_;
  QString displayName_;
  TransportState state_ = TransportState::connected;
};

}  // namespace app
