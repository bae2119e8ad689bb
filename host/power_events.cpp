/*
 * Subscribes to logind's sleep signal on the system bus and turns each wake-up into an event for
 * the window.
 */
#include "host/power_events.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include "host/win32_window.h"

namespace host {

PowerEventWatcher::PowerEventWatcher(QWidget* window) : QObject(window), window_(window) {
  auto bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;  // no system bus: resumes go unseen
  connected_ = bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", this, SLOT(onPrepareForSleep(bool)));
}

void PowerEventWatcher::onPrepareForSleep(bool sleeping) {
  if (sleeping || !window_) return;
  // Posted, not sent: the event queue takes ownership of the event, and the window handles it
  // later from its event loop.
  QCoreApplication::postEvent(window_, new PowerBroadcastEvent(kPbtApmResumeAutomatic));
}

}  // namespace host
