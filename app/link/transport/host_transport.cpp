/*
 * Registers DeviceLinkEvent with Qt's meta-type system once per process, as queued signals need,
 * and writes each log line to standard output as UTF-8, flushed at once, before emitting it.
 */
#include "app/link/transport/host_transport.h"

#include <cstdio>

namespace app {

HostTransport::HostTransport(QObject* parent) : QObject(parent) {
  static const int registered = qRegisterMetaType<app::DeviceLinkEvent>("app::DeviceLinkEvent");
  Q_UNUSED(registered);
}

HostTransport::~HostTransport() = default;

void HostTransport::log(const QString& line) {
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  Q_EMIT logs(line);
}

}  // namespace app
