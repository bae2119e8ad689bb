#pragma once
// Short notifications on the desktop's notification service (the session bus's
// org.freedesktop.Notifications). Sending never blocks and a missing service is not an error of
// the caller: show reports only whether the request could be sent.
#include <QString>

#include <functional>

namespace app {

class LocalNotifications {
 public:
  // Names the sender of every notification; false when no notification service is reachable.
  static bool setup(const QString& appName);
  // A notification with a title and a body; silent ones ask the service for no sound.
  static bool show(const QString& title, const QString& body, bool silent);
  // The same; onClick runs on the event loop when the user clicks the notification.
  static bool showClickable(const QString& title, const QString& body, bool silent, std::function<void()> onClick);
  // Bodies go out escaped: the service reads markup, or has not said yet.
  static bool escapesBodies() { return markup_; }

 private:
  static inline QString appName_ = QStringLiteral("QEL");
  static inline bool markup_ = true;  // the service may read markup in bodies
};

}  // namespace app
