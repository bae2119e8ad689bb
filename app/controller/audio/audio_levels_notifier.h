#pragma once
// A level reading that others watch: changed is emitted only when the reading changes.
// moc cannot parse the value headers; it needs nothing from them.
#ifndef Q_MOC_RUN
#include "app/services/audio/audio_levels.h"
#endif

#include <QObject>

namespace app {

class AudioLevelsNotifier : public QObject {
  Q_OBJECT
 public:
  const AudioLevels& value() const { return value_; }
  void set(const AudioLevels& v) {
    if (v == value_) return;
    value_ = v;
    Q_EMIT changed();
  }

 Q_SIGNALS:
  void changed();

 private:
  AudioLevels value_ = AudioLevels::silent();
};

}  // namespace app
