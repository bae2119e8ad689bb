#pragma once
// Web pages and mail addresses opened in the desktop's default programs, behind one seam
// (tests install one that records instead of starting a browser).
#include <QUrl>

namespace app {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the address to the desktop; returns at once. False when no program takes it.
  virtual bool open(const QUrl& url) = 0;

  // The one in use: the system's unless another was installed.
  static UrlOpener& current();
  // Installs opener (null: the system's again); returns the one it replaces. Not owned.
  static UrlOpener* use(UrlOpener* opener);
  // Qt's desktop services (the portal, or "xdg-open" started detached).
  static UrlOpener& system();
};

}  // namespace app
