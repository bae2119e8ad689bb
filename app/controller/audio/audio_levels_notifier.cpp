#include "app/controller/audio/audio_levels_notifier.h"
