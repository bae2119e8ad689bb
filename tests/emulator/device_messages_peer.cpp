/*
 * Plays the device's end of a line-based text protocol. fromHost() takes one host line at a time,
 * matches its prefix and updates the stored results, while lines for the host leave through
 * toHost(), which calls the callback at once or parks them until flush(). Bundles travel in both
 * directions as a begin line with the size, base64 data lines and an end line with a hash.
 * Incoming bundles and photos grow in a partial buffer and are published only when their end line
 * agrees with what was gathered.
 */
#include "tests/emulator/device_messages_peer.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace device_emulator {

namespace {

// 17 significant digits are enough for a double to survive the trip through text and back
// unchanged.
QString num(double v) { return QString::number(v, 'g', 17); }
QString flag(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Splits "<id>:<value>" after the prefix at the first colon.
bool idAndValue(const QString& line, const QString& prefix, QString* id, QString* value) {
  if (!line.startsWith(prefix)) return false;
  const QString rest = line.mid(prefix.size());
  // Only the first colon splits, so the value may hold more of them: "DIAG_ERR:7:disk: full" gives
  // id "7" and value "disk: full". Without a colon the outputs stay untouched.
  const int colon = rest.indexOf(QLatin1Char(':'));
  if (colon < 0) return false;
  *id = rest.left(colon);
  *value = rest.mid(colon + 1);
  return true;
}

}  // namespace

DeviceMessagesPeer::DeviceMessagesPeer(ToHost toHost) : toHost_(std::move(toHost)) {}

void DeviceMessagesPeer::toHost(const QString& line) {
  if (hold_) {
    outbox_.append(line);
  } else if (toHost_) {
    toHost_(line);
  }
}

void DeviceMessagesPeer::flush() {
  // The outbox is copied and emptied before any callback runs, so a callback that causes new held
  // lines does not change the list being walked; those lines wait for the next flush(). hold_
  // itself stays as it was.
  const QStringList lines = outbox_;
  outbox_.clear();
  for (const QString& l : lines) {
    if (toHost_) toHost_(l);
  }
}

QStringList DeviceMessagesPeer::bundleLines(const QString& id, const QByteArray& bytes, int chunkBytes) {
  QStringList out;
  out << QStringLiteral("DIAG_BEGIN:%1:%2").arg(id).arg(bytes.size());
  // chunkBytes must be positive for the loop to advance. With the default, 100000 bytes become
  // data lines of 49152, 49152 and 1696 bytes; an empty bundle has no data line, just begin and
  // end.
  for (int off = 0; off < bytes.size(); off += chunkBytes) {
    out << QStringLiteral("DIAG_DATA:%1:").arg(id) + QString::fromLatin1(bytes.mid(off, chunkBytes).toBase64());
  }
  const QByteArray hash = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
  out << QStringLiteral("DIAG_END:%1:").arg(id) + QString::fromLatin1(hash);
  return out;
}

void DeviceMessagesPeer::askHostForBundle(const QString& id) { toHost(QStringLiteral("DIAG_REQ:") + id); }

std::optional<QByteArray> DeviceMessagesPeer::hostBundle(const QString& id) const {
  if (!hostBundles_.contains(id)) return std::nullopt;
  return hostBundles_.value(id);
}

std::optional<QString> DeviceMessagesPeer::hostError(const QString& id) const {
  if (!hostErrors_.contains(id)) return std::nullopt;
  return hostErrors_.value(id);
}

void DeviceMessagesPeer::fromHost(const QString& line) {
  received_.append(line);
  QString id;
  QString value;

  if (line.startsWith(QLatin1String("DIAG_REQ:"))) {
    const QString reqId = line.mid(9);
    diagRequests_.append(reqId);
    // A custom answer replaces the default bundle entirely. Either way the lines go through
    // toHost(), so they obey the hold.
    const QStringList answer = diagAnswer_ ? diagAnswer_(reqId) : bundleLines(reqId, bundle_);
    for (const QString& l : answer) toHost(l);
    return;
  }
  if (idAndValue(line, QStringLiteral("DIAG_BEGIN:"), &id, &value)) {
    // A second begin for the same id throws away what was gathered so far.
    hostIncoming_[id] = Incoming{value.toLongLong(), {}};
    return;
  }
  if (idAndValue(line, QStringLiteral("DIAG_DATA:"), &id, &value)) {
    // Data for an id without a begin line is dropped.
    if (hostIncoming_.contains(id)) hostIncoming_[id].data += QByteArray::fromBase64(value.toLatin1());
    return;
  }
  if (idAndValue(line, QStringLiteral("DIAG_END:"), &id, &value)) {
    if (!hostIncoming_.contains(id)) return;
    // Taking the entry out before the check means a bundle that fails it is gone too, and a
    // repeated end line finds nothing. The hash must be in lowercase hex to compare equal.
    const Incoming in = hostIncoming_.take(id);
    const QByteArray hash = QCryptographicHash::hash(in.data, QCryptographicHash::Sha256).toHex();
    if (in.data.size() == in.size && QString::fromLatin1(hash) == value) hostBundles_[id] = in.data;
    return;
  }
  if (idAndValue(line, QStringLiteral("DIAG_ERR:"), &id, &value)) {
    // An error ends the transfer in progress, but a bundle completed earlier under this id stays
    // available.
    hostIncoming_.remove(id);
    hostErrors_[id] = value;
    return;
  }

  if (line.startsWith(QLatin1String("CAMERA_PHOTO_BEGIN:"))) {
    const QString rest = line.mid(19);
    // The size follows the last colon, so the name may contain colons: "a:b.jpg:1200" gives
    // "a:b.jpg" and 1200.
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    photoName_ = rest.left(colon);
    photoSize_ = rest.mid(colon + 1).toLongLong();
    photoData_.clear();
    return;
  }
  if (line.startsWith(QLatin1String("CAMERA_PHOTO_DATA:"))) {
    photoData_ += QByteArray::fromBase64(line.mid(18).toLatin1());
    return;
  }
  if (line.startsWith(QLatin1String("CAMERA_PHOTO_END:"))) {
    if (line.mid(17) == photoName_ && photoData_.size() == photoSize_) photos_[photoName_] = photoData_;
    // No byte count equals -1, so a repeated end line cannot store the photo again before a new
    // begin.
    photoSize_ = -1;
    return;
  }
  if (line.startsWith(QLatin1String("ROUTES_ALLOW:"))) {
    // Skipping empty parts makes a bare "ROUTES_ALLOW:" an empty list instead of a list with one
    // empty name.
    allowedRoutes_ = line.mid(13).split(QLatin1Char(','), Qt::SkipEmptyParts);
    return;
  }
  if (line.startsWith(QLatin1String("TABLET_BRIGHTNESS:"))) {
    bool ok = false;
    const int v = line.mid(18).toInt(&ok);
    // Text that is not an integer leaves the previous brightness in place.
    if (ok) brightness_ = v;
    return;
  }
  if (line.startsWith(QLatin1String("CAMERA_RECORD_STATE:"))) {
    // state and target never hold a colon; the detail may.
    const QString rest = line.mid(20);
    const int a = rest.indexOf(QLatin1Char(':'));
    const int b = rest.indexOf(QLatin1Char(':'), a + 1);
    // For "error:phone:disk: full", a is 5 and b is 11, which gives "error", "phone" and "disk:
    // full".
    recordState_ = QStringList{rest.left(a), rest.mid(a + 1, b - a - 1), rest.mid(b + 1)};
    return;
  }
}

QString DeviceMessagesPeer::capsLine(double zoomMin, double zoomMax, bool flash, bool afRegions, bool autoFocus) {
  return QStringLiteral("CAMERA_CAPS:{\"zoomMin\":%1,\"zoomMax\":%2,\"flash\":%3,\"afRegions\":%4,\"autoFocus\":%5}")
      .arg(num(zoomMin), num(zoomMax), flag(flash), flag(afRegions), flag(autoFocus));
}

QString DeviceMessagesPeer::stateLine(double zoom, double panX, double panY, bool flash, bool afLock) {
  return QStringLiteral("CAMERA_STATE:{\"zoom\":%1,\"panX\":%2,\"panY\":%3,\"flash\":%4,\"afLock\":%5}")
      .arg(num(zoom), num(panX), num(panY), flag(flash), flag(afLock));
}

QString DeviceMessagesPeer::mediaBlockedLine(const QString& kind, bool blocked) {
  // Both arguments are filled in by one call, so a "%2" inside kind would stay plain text.
  return QStringLiteral("MEDIA_BLOCKED:%1:%2").arg(kind, blocked ? QStringLiteral("1") : QStringLiteral("0"));
}

QString DeviceMessagesPeer::brightStateLine(int percent) {
  return QStringLiteral("TABLET_BRIGHT_STATE:%1").arg(percent);
}

QString DeviceMessagesPeer::routesAllowLine(const QStringList& names) {
  return QStringLiteral("ROUTES_ALLOW:") + names.join(QLatin1Char(','));
}

std::optional<QJsonObject> DeviceMessagesPeer::jsonAfter(const QString& line, const QString& prefix) {
  if (!line.startsWith(prefix)) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(line.mid(prefix.size()).toUtf8(), &error);
  // Valid JSON with an array at the top level is also answered with none.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

}  // namespace device_emulator
