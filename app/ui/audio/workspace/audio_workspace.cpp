/*
 * Places a microphone column and a speaker column side by side and refreshes both whenever the
 * controller reports a change. Each refresh hands the columns a newly built feed, while level
 * changes reach them directly through that feed's listen function.
 */
#include "app/ui/audio/workspace/audio_workspace.h"

#include <QPointer>

#include "app/controller/dashboard_controller.h"
#include "app/ui/audio/workspace/channel_column.h"

namespace app::ui {

// Without a notifier the feed has a null source and empty functions, so callers must test read and
// listen before calling them.
LevelsFeed AudioWorkspace::feedOf(DashboardController& controller, EqTarget target) {
  AudioLevelsNotifier* notifier = target == EqTarget::mic ? controller.micLevels() : controller.speakerLevels();
  LevelsFeed feed;
  feed.source = notifier;
  if (!notifier) return feed;
  // The columns keep copies of the feed, which may outlive the notifier. The guarded pointer then
  // makes read give silence and listen give an empty connection.
  const QPointer<AudioLevelsNotifier> alive(notifier);
  feed.read = [alive] { return alive ? alive->value() : AudioLevels::silent(); };
  feed.listen = [alive](QObject* receiver, std::function<void()> onChange) {
    if (!alive) return QMetaObject::Connection();
    return QObject::connect(alive.data(), &AudioLevelsNotifier::changed, receiver, std::move(onChange));
  };
  return feed;
}

AudioWorkspace::AudioWorkspace(DashboardController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("audio-workspace"));
  mic_ = new ChannelColumn(controller_, EqTarget::mic, feedOf(controller_, EqTarget::mic), this);
  speaker_ = new ChannelColumn(controller_, EqTarget::speaker, feedOf(controller_, EqTarget::speaker), this);
  connect(&controller_, &DashboardController::changed, this, &AudioWorkspace::rebuild);
}

// The columns are deleted later, in the QWidget destructor; cutting the signal here keeps
// rebuild() from running on a half-destroyed workspace.
AudioWorkspace::~AudioWorkspace() { disconnect(&controller_, nullptr, this, nullptr); }

void AudioWorkspace::rebuild() {
  mic_->refresh(feedOf(controller_, EqTarget::mic));
  speaker_->refresh(feedOf(controller_, EqTarget::speaker));
}

void AudioWorkspace::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

void AudioWorkspace::place() {
  // An odd pixel goes to the right column: at width 1001 the inner width is 945, split into 472
  // and 473.
  const int inner = std::max(0, width() - 2 * kEdge - kGap);
  const int left = inner / 2;
  const int h = std::max(0, height() - 2 * kEdge);
  mic_->setGeometry(kEdge, kEdge, left, h);
  speaker_->setGeometry(kEdge + left + kGap, kEdge, inner - left, h);
}

}  // namespace app::ui
