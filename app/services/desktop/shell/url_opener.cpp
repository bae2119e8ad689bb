/*
 * Forwards addresses to Qt's desktop services unless a process-wide pointer, which owns nothing,
 * names another opener.
 */
#include "app/services/desktop/shell/url_opener.h"

#include <QDesktopServices>

namespace app {
namespace {

class SystemUrlOpener : public UrlOpener {
 public:
  bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

UrlOpener* gInstalled = nullptr;

}  // namespace

UrlOpener& UrlOpener::system() {
  static SystemUrlOpener opener;
  return opener;
}

UrlOpener& UrlOpener::current() { return gInstalled ? *gInstalled : system(); }

UrlOpener* UrlOpener::use(UrlOpener* opener) {
  // Null stands for the system's, so passing the result back restores either state.
  UrlOpener* was = gInstalled;
  gInstalled = opener;
  return was;
}

}  // namespace app
