// The release key the build gives. A program linked with a key of its own exports this function,
// and its definition takes the place of the library's.
#include "app/services/update/update_manifest.h"

#ifndef QEL_RELEASE_PUBLIC_KEY
#error "QEL_RELEASE_PUBLIC_KEY is set by the build"
#endif

namespace app {

QString releasePublicKey() { return QStringLiteral(QEL_RELEASE_PUBLIC_KEY); }

}  // namespace app
