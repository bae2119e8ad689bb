/*
 * Keeps up to three sessions in registration order and at most one holder for each stream
 * function, and converts function names both ways. A session has to be registered before it can
 * acquire a function, and unregistering frees what it held. The order list and the name and kind
 * tables are changed together under the same id. Each change is complete before the signal goes
 * out, so a slot that reads the registry sees the new state.
 */
#include "app/link/session/session_manager.h"

namespace app {

QString streamFunctionName(StreamFunction function) {
  switch (function) {
    case StreamFunction::screen: return QStringLiteral("screen");
    case StreamFunction::camera: return QStringLiteral("camera");
    case StreamFunction::audio: return QStringLiteral("audio");
    case StreamFunction::mic: return QStringLiteral("mic");
  }
  // Reached only by a value outside the enum, which gets a null string.
  return {};
}

const std::array<StreamFunction, 4>& allStreamFunctions() {
  static const std::array<StreamFunction, 4> all{StreamFunction::screen, StreamFunction::camera,
                                                 StreamFunction::audio, StreamFunction::mic};
  return all;
}

std::optional<StreamFunction> streamFunctionFromName(const QString& name) {
  for (const auto function : allStreamFunctions()) {
    // The match is exact and case-sensitive; going through streamFunctionName keeps both
    // directions in step.
    if (streamFunctionName(function) == name) return function;
  }
  return std::nullopt;
}

SessionManager::SessionManager(QObject* parent) : QObject(parent) {}

bool SessionManager::registerSession(const QString& id, const QString& name, const QString& remoteHost) {
  // The kind is worked out from the tether prefix and group flag as they are now; setting those
  // later does not reclassify a session until it registers again.
  const TransportKind kind = transportKindFromHost(remoteHost, tetherPrefix_, pcRunsGroup_);
  const bool known = names_.contains(id);
  // With A, B and C registered, D is refused, while B may register again: it keeps second place
  // and gets its new name and kind.
  if (!known && order_.size() >= kMaxSessions) return false;
  if (!known) order_.append(id);
  names_.insert(id, name);
  kinds_.insert(id, kind);
  Q_EMIT changed();
  return true;
}

void SessionManager::unregister(const QString& id) {
  bool change = false;
  if (names_.remove(id) > 0) {
    order_.removeAll(id);
    kinds_.remove(id);
    change = true;
  }
  // Runs even for an unknown id, and the signal waits until the end, so a session holding two
  // functions causes one notification.
  for (auto it = holders_.begin(); it != holders_.end();) {
    if (it->second == id) {
      it = holders_.erase(it);
      change = true;
    } else {
      ++it;
    }
  }
  if (change) Q_EMIT changed();
}

bool SessionManager::isRegistered(const QString& id) const { return names_.contains(id); }

int SessionManager::deviceCount() const { return static_cast<int>(order_.size()); }

QList<SessionInfo> SessionManager::sessions() const {
  QList<SessionInfo> out;
  for (const auto& id : order_) {
    SessionInfo info;
    info.id = id;
    info.name = names_.value(id);
    info.kind = kinds_.value(id, TransportKind::wifiLan);
    for (const auto& [function, holderId] : holders_) {
      if (holderId == id) info.functions.insert(function);
    }
    out.append(info);
  }
  return out;
}

bool SessionManager::acquire(StreamFunction function, const QString& id) {
  if (!isRegistered(id)) return false;
  const auto it = holders_.find(function);
  // A held function is not taken over: the other holder must be released first. Asking again for
  // one's own function succeeds without a signal.
  if (it != holders_.end()) return it->second == id;
  holders_.emplace(function, id);
  Q_EMIT changed();
  return true;
}

void SessionManager::release(StreamFunction function) {
  // Frees the function whoever holds it; a caller acting for one session should check holds first.
  if (holders_.erase(function) > 0) Q_EMIT changed();
}

std::optional<QString> SessionManager::holder(StreamFunction function) const {
  const auto it = holders_.find(function);
  if (it == holders_.end()) return std::nullopt;
  return it->second;
}

bool SessionManager::holds(const QString& id, StreamFunction function) const {
  const auto h = holder(function);
  return h && *h == id;
}

}  // namespace app
