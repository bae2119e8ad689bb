// The notifier has no out-of-line code; this unit gives it its meta-object.
#include "app/controller/audio/audio_levels_notifier.h"
