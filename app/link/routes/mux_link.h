#pragma once
// The device link a native mux carries on its channel 0: the greeting before it, the
// admission, a BYE from either side and the link's end. The owning transport keeps the mux
// itself and says, through the hooks, what ending the mux means for it.
#include "app/link/transport/device_link_base.h"
#include "app/link/transport/host_transport.h"
#include "engine/app_channel.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace app {

class MuxLink;

engine::EncodableValue muxDataArgs(const QByteArray& bytes);
// The call goes out now; its reply and any failure are not looked at.
void callQuietly(engine::AppChannel& channel, const char* method, engine::EncodableValue arguments = {});

// The control link of a device on a mux's channel 0.
class MuxDeviceLink : public DeviceLinkBase {
  Q_OBJECT
 public:
  QCoro::Task<void> send(LogicalChannel channel, QByteArray bytes) override;
  QCoro::Task<void> close() override;
  std::optional<ChannelEndpoint> nativeEndpoint(LogicalChannel channel) const override;

 protected:
  MuxDeviceLink(MuxLink* mux, QString deviceId, QString displayName, QString remoteHost);

 private:
  friend class MuxLink;
  void markDisconnected();

  QPointer<MuxLink> mux_;
};

class MuxLink : public QObject {
 public:
  struct Texts {
    QString bye;           // the device said BYE
    QString tooLong;       // %1: the line limit
    QString strayLine;     // %1: the line
    QString rejected;      // %1: name, %2: reason
    QString disconnected;  // %1: name, %2: reason
  };
  struct Hooks {
    std::function<void(const QString&)> log;
    // The owner still runs.
    std::function<bool()> started;
    // Ends the mux after a BYE, a refused greeting, an overlong line or a closed link.
    std::function<void()> endMux;
    // Where the greeting came from.
    std::function<QString()> remoteHost;
    // A greeting was admitted; runs before the WELCOME.
    std::function<void()> admitting;
    // (safe name) -> the line logged for a new link
    std::function<QString(const QString&)> connectedText;
    std::function<std::shared_ptr<MuxDeviceLink>(MuxLink*, const Hello&, const QString& remoteHost)> makeLink;
    // The owner's monotonic clock.
    std::function<qint64()> nowMs;
  };

  // Bytes handed to "controlSend" whose reply has not come back. A turn may pass the limit (the
  // replies are answered on the next one); a link past it whose sends are not taken for
  // kOutputStallMs, or past the burst bound at once, is closed as a device that does not read.
  static constexpr qint64 kMaxPendingOutputBytes = 4 * 1024 * 1024;
  static constexpr qint64 kOutputStallMs = 2'000;
  static constexpr qint64 kMaxBurstOutputBytes = 64 * 1024 * 1024;

  MuxLink(HostTransport* owner, engine::AppChannel& channel, AcceptFunction accept, RejectReasonFunction rejectReason,
          Texts texts, Hooks hooks);

  const std::shared_ptr<MuxDeviceLink>& link() const { return link_; }
  bool up() const { return up_; }
  void setUp(bool up) { up_ = up; }
  void clearGreeting() { greeting_.clear(); }
  // Counts mux stops; work that spans a call re-checks it.
  void nextGeneration() { ++generation_; }
  // The owner goes away: the link ends without a word.
  void release();

  // Logs "<source>: bỏ N mục sai kiểu" for broken entries, hands each event to onEvent, then
  // feeds the channel 0 data; stops when the owner is gone or stopped.
  void handleBatch(const engine::EncodableMap& batch, const QString& source,
                   const std::function<void(const QString&)>& onEvent);
  void handleControl(const QByteArray& data);
  // Forgets the link, sends BYE when asked (and waits for it), reports it gone.
  QCoro::Task<void> closeLink(QString reason, bool bye);
  void controlSend(const QByteArray& bytes);

 private:
  friend class MuxDeviceLink;
  void handleGreeting();
  // True when size bytes more are refused (the link is closed when it is the current one).
  bool outputStalled(const MuxDeviceLink* link, qint64 size);
  void outputTaken(qint64 size);

  HostTransport* owner_;
  engine::AppChannel& channel_;
  AcceptFunction accept_;
  RejectReasonFunction rejectReason_;
  Texts texts_;
  Hooks hooks_;
  bool up_ = false;
  std::shared_ptr<MuxDeviceLink> link_;
  QByteArray greeting_;
  // Control data waits while a link is being closed with a BYE.
  int closing_ = 0;
  quint64 generation_ = 0;
  qint64 outputPending_ = 0;
  // Since when the output is past the limit with no send taken.
  std::optional<qint64> overLimitSinceMs_;
};

}  // namespace app
