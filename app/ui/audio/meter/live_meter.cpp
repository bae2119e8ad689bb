/*
 * Moves audio levels through the meter: a change is read from the feed into the state, a repeating
 * timer advances that state, and painting only reads it. Repaints asked for by the window system
 * therefore never advance the animation. After each level change and each frame, syncTicker()
 * brings the timer in line with what the state wants.
 */
#include "app/ui/audio/meter/live_meter.h"

#include <QPainter>

#include "app/ui/motion/core/qel_motion.h"

namespace app::ui {

LiveMeter::LiveMeter(LevelsFeed feed, const QColor& colour, QWidget* parent)
    : QWidget(parent), feed_(std::move(feed)), colour_(colour) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  listen();
  onLevels();
}

LiveMeter::~LiveMeter() {
  QObject::disconnect(connection_);
  ticker_.reset();
}

void LiveMeter::listen() {
  QObject::disconnect(connection_);
  connection_ = {};
  if (feed_.listen) connection_ = feed_.listen(this, [this] { onLevels(); });
}

void LiveMeter::setFeed(LevelsFeed feed) {
  // Compared before feed_ is overwritten. With the same source the connection stays, and its
  // callback reads through the replaced feed_.
  const bool other = feed.source != feed_.source;
  feed_ = std::move(feed);
  if (other) {
    listen();
    onLevels();
  }
  state_.touch();
  update();
}

void LiveMeter::setColour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  update();
}

void LiveMeter::onLevels() {
  state_.onLevels(feed_.read ? feed_.read() : AudioLevels::silent());
  syncTicker();
}

void LiveMeter::syncTicker() {
  if (state_.tickerRunning() && !ticker_) {
    Clock& clock = app::QelMotion::clock();
    // Restarts elapsed time near 0, matching the lastTick_ reset in the state.
    tickerStart_ = clock.nowMs();
    ticker_ = clock.schedule(app::QelMotion::kFrameMs, true, [this] { onFrame(); });
  } else if (!state_.tickerRunning() && ticker_) {
    ticker_.reset();
  }
}

void LiveMeter::onFrame() {
  const qint64 elapsed = app::QelMotion::clock().nowMs() - tickerStart_;
  state_.onTick(double(elapsed) / 1000.0);
  update();
  syncTicker();
}

void LiveMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  painter_.paint(p, width(), height(), state_.shown(), colour_);
  painted_ = state_.repaintCounter();
  ++paints_;
}

}  // namespace app::ui
