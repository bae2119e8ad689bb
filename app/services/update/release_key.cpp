// The release key the build gives. This unit is linked into each executable rather than into the
// application library, so that the key is fixed when the program is linked.
#include "app/services/update/update_manifest.h"

#ifndef QEL_RELEASE_PUBLIC_KEY
#error "QEL_RELEASE_PUBLIC_KEY is set by the build"
#endif

namespace app {

QString releasePublicKey() { return QStringLiteral(QEL_RELEASE_PUBLIC_KEY); }

}  // namespace app
