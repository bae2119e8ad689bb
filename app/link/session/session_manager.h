#pragma once
// Registry of authenticated device sessions and of who holds each stream function.
#include "app/link/transport/transport.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <optional>
#include <set>

namespace app {

// Names travel on the control link; the order is the walking order.
enum class StreamFunction { screen, camera, audio, mic };
QString streamFunctionName(StreamFunction function);
std::optional<StreamFunction> streamFunctionFromName(const QString& name);
const std::array<StreamFunction, 4>& allStreamFunctions();

struct SessionInfo {
  QString id;
  QString name;
  std::set<StreamFunction> functions;
  TransportKind kind = TransportKind::wifiLan;
};

class SessionManager : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxSessions = 3;

  explicit SessionManager(QObject* parent = nullptr);

  // Adds or refreshes a session; false when it would be a fourth one.
  bool registerSession(const QString& id, const QString& name, const QString& remoteHost);
  // Removes the session and every function it holds.
  void unregister(const QString& id);
  bool isRegistered(const QString& id) const;
  int deviceCount() const;
  // In first-registration order.
  QList<SessionInfo> sessions() const;

  // Records id as holder when it is registered and the function is free (or already its own).
  bool acquire(StreamFunction function, const QString& id);
  void release(StreamFunction function);
  std::optional<QString> holder(StreamFunction function) const;
  bool holds(const QString& id, StreamFunction function) const;

  // Route inputs; setting them notifies nobody.
  void setTetherPrefix(const std::optional<QString>& prefix) { tetherPrefix_ = prefix; }
  const std::optional<QString>& tetherPrefix() const { return tetherPrefix_; }
  void setPcRunsGroup(bool value) { pcRunsGroup_ = value; }
  bool pcRunsGroup() const { return pcRunsGroup_; }

 Q_SIGNALS:
  // Any change of the registry or of a holder; emitted synchronously.
  void changed();

 private:
  QList<QString> order_;
  QHash<QString, QString> names_;
  QHash<QString, TransportKind> kinds_;
  std::map<StreamFunction, QString> holders_;
  std::optional<QString> tetherPrefix_;
  bool pcRunsGroup_ = false;
};

}  // namespace app
