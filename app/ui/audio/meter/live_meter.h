#pragma once
// The live spectrum meter of an audio channel card: it listens to the channel's levels, feeds
// them to its state and repaints on every frame of its ticker, which runs on the kit's motion
// clock while anything moves and stops itself once the meter has decayed to silence.
//
// Lifetime: the levels' owner (the controller) outlives the meter; the meter stops listening
// when it is given another feed and when it is destroyed.
#include <QColor>
#include <QMetaObject>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/services/audio/audio_levels.h"
#include "app/ui/audio/meter/live_meter_state.h"
#include "app/ui/audio/meter/meter_painter.h"

namespace app {
class TimerHandle;
}

namespace app::ui {

// Where a meter's levels come from: the current value, a way to be told of each new one, and
// the identity of the source (another source re-targets the meter).
struct LevelsFeed {
  const void* source = nullptr;
  std::function<AudioLevels()> read;
  // Connects onChange, in the receiver's context, to every new value.
  std::function<QMetaObject::Connection(QObject* receiver, std::function<void()> onChange)> listen;
};

class LiveMeter : public QWidget {
  Q_OBJECT
 public:
  LiveMeter(LevelsFeed feed, const QColor& colour, QWidget* parent = nullptr);
  ~LiveMeter() override;

  // A new configuration: another feed re-targets the meter at once (the shown points stay);
  // the meter repaints in every case.
  void setFeed(LevelsFeed feed);
  void setColour(const QColor& colour);

  const LiveMeterState& state() const { return state_; }
  QColor colour() const { return colour_; }
  bool ticking() const { return static_cast<bool>(ticker_); }
  int paints() const { return paints_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void listen();
  void onLevels();
  void onFrame();
  void syncTicker();

  LevelsFeed feed_;
  QColor colour_;
  LiveMeterState state_;
  MeterPainter painter_;
  QMetaObject::Connection connection_;
  std::unique_ptr<TimerHandle> ticker_;
  qint64 tickerStart_ = 0;
  int painted_ = -1;
  int paints_ = 0;
};

}  // namespace app::ui
