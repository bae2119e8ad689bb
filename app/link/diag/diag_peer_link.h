#pragma once
// Moves diagnostics bundles over the control channels of authenticated devices:
// asks devices for theirs and serves the host's own when a device asks.
#include "app/common/clock.h"
#include "app/link/diag/diag_messages.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace app {

class DiagPeerLink {
 public:
  using BuildBundle = std::function<QCoro::Task<QByteArray>()>;
  using Log = std::function<void(const QString& text)>;
  using OnServed = std::function<void(const QString& deviceId)>;
  using Send = std::function<void(const QString& deviceId, const QString& line)>;

  static constexpr qint64 kRequestTimeoutMs = 30'000;
  // Pause after every kLinesPerPause lines while serving.
  static constexpr qint64 kServePauseMs = 4;
  static constexpr int kLinesPerPause = 4;
  // Longest error text sent in "DIAG_ERR:".
  static constexpr int kMaxErrorChars = 120;

  DiagPeerLink(BuildBundle buildBundle, Log log, OnServed onServed, Send send, Clock& clock = Clock::system());
  ~DiagPeerLink();
  DiagPeerLink(const DiagPeerLink&) = delete;
  DiagPeerLink& operator=(const DiagPeerLink&) = delete;

  // False for a line that does not start with "DIAG_"; every "DIAG_" line is consumed.
  bool handle(const QString& deviceId, const QString& line);

  // Asks every listed device under one new request id; each answer, failure or
  // the 30 s limit gives that device's result.
  QCoro::Task<QMap<QString, DiagResult>> request(QStringList deviceIds);

  // The device's session ended or was replaced: its transfer is forgotten and its
  // waiting requests end with "disconnected".
  void dropDevice(const QString& deviceId);

  bool isServing() const { return serving_; }
  int pendingCount() const { return static_cast<int>(pending_.size()); }
  // True while the device has reassembly state (a transfer was accepted).
  bool hasAssembler(const QString& deviceId) const { return assemblers_.count(deviceId) > 0; }

  // One waiting request; completed once.
  struct Pending {
    std::optional<DiagResult> result;
    std::coroutine_handle<> waiter;
    std::unique_ptr<TimerHandle> timer;
  };

 private:
  QCoro::Task<void> serve(QString deviceId, QString id);
  void feed(const QString& deviceId, const QString& line);
  static void complete(const std::shared_ptr<Pending>& pending, DiagResult result, bool fromTimer = false);
  void onTimeout(const QString& deviceId, const QString& id);
  void sendLine(const QString& deviceId, const QString& line);

  BuildBundle buildBundle_;
  Log log_;
  OnServed onServed_;
  Send send_;
  Clock& clock_;
  std::map<QString, DiagAssembler> assemblers_;
  // (device id, request id) -> waiting request
  std::map<std::pair<QString, QString>, std::shared_ptr<Pending>> pending_;
  bool serving_ = false;
  QString servingDevice_;
  quint64 serveGeneration_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace app
