#pragma once
// A device on the USB cable in accessory mode: the native side runs the mux over the
// accessory's bulk pipes; mux channel 0 carries the device's control link.
#include "app/common/clock.h"
#include "app/link/transport/host_transport.h"
#include "app/link/routes/mux_link.h"
#include "engine/app_channel.h"

#include <QPointer>

#include <functional>
#include <memory>

namespace app {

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
  bool muxUp() const { return mux_.up(); }
  int tickCount() const { return tickCount_; }

 private:
  QCoro::Task<void> tick();
  QCoro::Task<void> tryStartMux();
  void handleBatch(const engine::EncodableMap& batch, const char* source);
  void handleEvent(const QString& event);
  void restartMux();
  // Logs a failed native call once until it changes or a call succeeds.
  void noteFailure(const QString& what, QString* last);

  engine::AppChannel channel_;
  EnabledFunction enabled_;
  Clock& clock_;
  std::unique_ptr<TimerHandle> pollTimer_;
  bool tickRunning_ = false;
  int tickCount_ = 0;
  bool started_ = false;
  // Counts start and stop calls; a stop that waited on its BYE ends there when a start came.
  quint64 runGeneration_ = 0;
  bool armed_ = true;
  QString lastState_;
  QString lastPollFailure_;
  QString lastStatusFailure_;
  // The device link on channel 0; a link that ends restarts the mux.
  MuxLink mux_;
};

// The control link of a device on the USB cable.
class UsbDeviceLink : public MuxDeviceLink {
  Q_OBJECT
 private:
  friend class UsbAoaHostTransport;
  UsbDeviceLink(MuxLink* mux, QString deviceId, QString displayName)
      : MuxDeviceLink(mux, std::move(deviceId), std::move(displayName), QStringLiteral("usb:aoa")) {}
};

}  // namespace app
