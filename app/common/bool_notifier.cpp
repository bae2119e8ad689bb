// The notifier has no out-of-line code; this unit gives it its meta-object.
#include "app/common/bool_notifier.h"
