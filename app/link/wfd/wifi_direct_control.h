#pragma once
// What the Wi-Fi Direct upgrade asks of the PC's Wi-Fi Direct radio. The radio's client of the
// main program implements it.
// moc reads the client's header and cannot parse the coroutine headers; it needs nothing here.
#ifndef Q_MOC_RUN
#include "engine/value.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

namespace app {

// A reply map of the radio (text keys).
using WdMap = engine::EncodableMap;

class WifiDirectControl {
 public:
  virtual ~WifiDirectControl() = default;

  virtual QCoro::Task<void> scanPeers() = 0;
  virtual QCoro::Task<void> stopScan() = 0;
  // The map elements of the reply (text keys kept); empty for a missing reply.
  virtual QCoro::Task<QList<WdMap>> peerList() = 0;
  // A missing reply counts as true.
  virtual QCoro::Task<bool> connectPeer(QString id) = 0;
  virtual QCoro::Task<void> disconnectPeer() = 0;
  // Empty for a missing reply.
  virtual QCoro::Task<WdMap> clientStatus() = 0;
  // MHz; 0 for a missing reply or a value that is not a frequency.
  virtual QCoro::Task<int> staFreqMhz() = 0;
  // A missing reply counts as false.
  virtual QCoro::Task<bool> wgoStart() = 0;
  virtual QCoro::Task<WdMap> wgoStatus() = 0;
  virtual QCoro::Task<void> wgoExpect(QString name) = 0;
  // Clients dropped; 0 for a missing reply or a value that is not a count.
  virtual QCoro::Task<int> wgoDrop(QString name) = 0;
  virtual QCoro::Task<void> wgoForget(QString name) = 0;
  // The last peer joined is remembered; failures of the store are ignored.
  virtual void rememberPeer(const QString& id) = 0;
  virtual void forgetPeer() = 0;
};

}  // namespace app

#endif  // Q_MOC_RUN
