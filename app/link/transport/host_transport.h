#pragma once
// A source of device links.
#include "app/link/transport/transport.h"

#include <QObject>
#include <QString>

namespace app {

class HostTransport : public QObject {
  Q_OBJECT
 public:
  explicit HostTransport(QObject* parent = nullptr);
  ~HostTransport() override;

  // Begins accepting or looking for devices; a second call while running does nothing.
  virtual QCoro::Task<void> start() = 0;
  // Ends every link (each reported disconnected) and stops accepting.
  virtual QCoro::Task<void> stop() = 0;
  // Snapshot of the live links.
  virtual QList<DeviceLinkPtr> links() const = 0;

 Q_SIGNALS:
  void events(const app::DeviceLinkEvent& event);
  // Every line is also printed to standard output.
  void logs(const QString& line);

 protected:
  // Prints the line and emits it on logs.
  void log(const QString& line);
};

}  // namespace app
