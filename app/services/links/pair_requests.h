#pragma once
// The devices' Bluetooth LE client requests, polled once a second while a screen needs them.
#include "app/common/clock.h"

#include <QHashFunctions>
#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace app {

class BleClient;

struct PairRequest {
  QString id;      // never empty
  QString name;    // "?" when absent
  QString wdName;  // the device's Wi-Fi Direct name
  bool pair = false;
  QString req;     // the request's own id

  QString key() const { return id + QLatin1Char('#') + req; }

  // One request's JSON text; none for empty or malformed text, anything but an
  // object, or a missing or empty "id". Members of another type read as absent.
  static std::optional<PairRequest> tryParse(const QString& text);

  bool operator==(const PairRequest&) const = default;
};
size_t qHash(const PairRequest& r, size_t seed = 0);

class PairRequests : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPollMs = 1000;

  explicit PairRequests(BleClient& ble, Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~PairRequests() override;

  // The process-wide poller, on BleClient::instance().
  static PairRequests& instance();

  // Adds a user; the first one starts the polling.
  void start();
  // Removes a user (nothing at 0); the last one stops the polling.
  void stop();

  const QList<PairRequest>& requests() const { return requests_; }
  int users() const { return users_; }

 Q_SIGNALS:
  void requestsChanged();

 private:
  QCoro::Task<void> poll();

  BleClient& ble_;
  Clock& clock_;
  QList<PairRequest> requests_;
  int users_ = 0;
  std::unique_ptr<TimerHandle> timer_;
  bool busy_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
