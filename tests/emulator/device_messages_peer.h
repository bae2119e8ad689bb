#pragma once
// The device's side of the diagnostics, camera and device-control lines, written
// straight from the wire formats (Qt's base64, hashing and JSON) so tests do not
// check the host's classes against themselves.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace device_emulator {

class DeviceMessagesPeer {
 public:
  using ToHost = std::function<void(const QString& line)>;
  // The lines the device answers to "DIAG_REQ:<id>" with; empty = no answer.
  using DiagAnswer = std::function<QStringList(const QString& id)>;

  explicit DeviceMessagesPeer(ToHost toHost);

  // ---- lines from the host
  // Records the line; answers "DIAG_REQ:", collects a bundle the host serves and
  // a photo the host sends.
  void fromHost(const QString& line);
  const QStringList& received() const { return received_; }
  void clearReceived() { received_.clear(); }

  // When held, answers wait in the outbox until flush().
  void setHold(bool hold) { hold_ = hold; }
  void flush();
  int outboxSize() const { return static_cast<int>(outbox_.size()); }

  // ---- diagnostics, device side
  // By default the device serves this bundle.
  void setBundle(const QByteArray& bytes) { bundle_ = bytes; }
  void setDiagAnswer(DiagAnswer answer) { diagAnswer_ = std::move(answer); }
  // Request ids the host asked for, in order.
  const QStringList& diagRequests() const { return diagRequests_; }
  // Asks the host for its bundle.
  void askHostForBundle(const QString& id);
  // The host's bundle for that id once its end line checked out, else none;
  // an error line from the host is kept in hostError.
  std::optional<QByteArray> hostBundle(const QString& id) const;
  std::optional<QString> hostError(const QString& id) const;

  // "DIAG_BEGIN", data lines of at most 49152 bytes, "DIAG_END" with the SHA-256.
  static QStringList bundleLines(const QString& id, const QByteArray& bytes, int chunkBytes = 49152);

  // ---- camera and device lines the device writes
  static QString capsLine(double zoomMin, double zoomMax, bool flash, bool afRegions, bool autoFocus);
  static QString stateLine(double zoom, double panX, double panY, bool flash, bool afLock);
  static QString mediaBlockedLine(const QString& kind, bool blocked);
  static QString brightStateLine(int percent);
  static QString routesAllowLine(const QStringList& names);

  // ---- host commands as the device reads them
  // The JSON object after the prefix, read with Qt's reader; none when absent.
  static std::optional<QJsonObject> jsonAfter(const QString& line, const QString& prefix);
  // Photos completed from "CAMERA_PHOTO_BEGIN/DATA/END", by file name.
  const QMap<QString, QByteArray>& photos() const { return photos_; }
  // The routes of the last "ROUTES_ALLOW:" and the last "TABLET_BRIGHTNESS:" value.
  const QStringList& allowedRoutes() const { return allowedRoutes_; }
  std::optional<int> brightness() const { return brightness_; }
  // The fields of the last "CAMERA_RECORD_STATE:": state, target, detail.
  const QStringList& recordState() const { return recordState_; }

 private:
  void toHost(const QString& line);

  ToHost toHost_;
  bool hold_ = false;
  QStringList outbox_;
  QStringList received_;
  QByteArray bundle_;
  DiagAnswer diagAnswer_;
  QStringList diagRequests_;

  struct Incoming {
    qint64 size = 0;
    QByteArray data;
  };
  QMap<QString, Incoming> hostIncoming_;
  QMap<QString, QByteArray> hostBundles_;
  QMap<QString, QString> hostErrors_;

  QString photoName_;
  qint64 photoSize_ = -1;
  QByteArray photoData_;
  QMap<QString, QByteArray> photos_;

  QStringList allowedRoutes_;
  std::optional<int> brightness_;
  QStringList recordState_;
};

}  // namespace device_emulator
