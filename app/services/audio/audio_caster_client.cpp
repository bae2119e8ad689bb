/*
 * Turns requests about casting the PC's sound into calls on a plugin channel and reads the replies
 * into plain values. A start reply sets the shared casting flag and port, an accepted stop or a
 * "castEnded" call clears the flag, and the volume and level calls check it before they send
 * anything. Each coroutine copies the shared pointer to that state before its first await, because
 * the client may be destroyed while a reply is pending and its members must not be read after
 * that.
 */
#include "app/services/audio/audio_caster_client.h"

#include "app/common/channel_call.h"
#include "app/services/audio/audio_reply.h"

#include <QCoreApplication>

namespace app {

using engine::EncodableMap;
using engine::EncodableValue;

AudioCasterClient::AudioCasterClient(engine::BinaryMessenger* messenger)
    : state_(std::make_shared<State>(State{engine::AppChannel(messenger, kChannel), false, 0, {}})) {
  // The channel that keeps this handler lives inside the state, so a strong pointer here would
  // make the state own itself and never be freed.
  std::weak_ptr<State> weak = state_;
  state_->channel.setHandler([weak](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    const auto state = weak.lock();
    if (state && call.method == "castEnded") {
      state->casting = false;
      const EncodableMap* args = engine::AsMap(call.arguments);
      const QString reason = args ? QString::fromStdString(engine::GetString(*args, "reason").value_or("")) : QString();
      // Delivered on a later turn, outside the handling of the call.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [weak, reason] {
            // Locked again, since the state may have gone between queueing and delivery. The
            // handler is read now, so one installed in the meantime is the one called.
            if (const auto s = weak.lock(); s && s->onCastEnded) s->onCastEnded(reason);
          },
          Qt::QueuedConnection);
    }
    // Other methods, and calls that arrive once the state is gone, get the same success answer.
    result->Success();
  });
}

// A pending call may still hold the state, so the channel can outlive the client and has to lose
// its handler here.
AudioCasterClient::~AudioCasterClient() { state_->channel.setHandler(nullptr); }

QCoro::Task<AudioStatus> AudioCasterClient::startCast(std::optional<QString> deviceId, bool useQelSpeaker,
                                                      int sampleRate, int bits, int channels, bool usb,
                                                      QByteArray key, QString peerIp) {
  auto state = state_;
  EncodableValue args = audio_reply::startArgs(deviceId, usb, key, peerIp, LogicalChannel::audio);
  auto& map = std::get<EncodableMap>(args);
  map[EncodableValue("useQelSpeaker")] = EncodableValue(useQelSpeaker);
  map[EncodableValue("sampleRate")] = EncodableValue(int32_t(sampleRate));
  map[EncodableValue("bits")] = EncodableValue(int32_t(bits));
  map[EncodableValue("channels")] = EncodableValue(int32_t(channels));
  const ChannelReply reply = co_await callChannel(state->channel, "startCast", std::move(args));
  if (!reply.ok()) audio_reply::print(QStringLiteral("Error starting audio caster: ") + reply.errorText());
  const AudioStatus out = audio_reply::status(reply);
  state->port = audio_reply::port(reply);
  // A failed call or a reply that is no map does not tell whether a cast runs, so the flag keeps
  // its value although the port has just become 0. A map with ok false clears it.
  if (reply.ok() && replyMap(reply.value)) state->casting = out.first;
  co_return out;
}

QCoro::Task<bool> AudioCasterClient::stopCast() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "stopCast");
  if (!reply.ok()) {
    // The cast may still run: the flag stays as it was.
    audio_reply::print(QStringLiteral("Error stopping audio caster: ") + reply.errorText());
    co_return false;
  }
  state->casting = false;
  co_return true;
}

QCoro::Task<AudioStatus> AudioCasterClient::setFormat(int sampleRate, int bits, int channels) {
  auto state = state_;
  EncodableMap args{
      {EncodableValue("sampleRate"), EncodableValue(int32_t(sampleRate))},
      {EncodableValue("bits"), EncodableValue(int32_t(bits))},
      {EncodableValue("channels"), EncodableValue(int32_t(channels))},
  };
  // Sent whether or not a cast runs; a failure is not printed but comes back in the status text.
  co_return audio_reply::status(co_await callChannel(state->channel, "setFormat", std::move(args)));
}

QCoro::Task<void> AudioCasterClient::setOutVolume(int percent) {
  auto state = state_;
  if (!state->casting) co_return;
  EncodableMap args{{EncodableValue("percent"), EncodableValue(int32_t(percent))}};
  const ChannelReply reply = co_await callChannel(state->channel, "setOutVolume", std::move(args));
  if (!reply.ok()) audio_reply::print(QStringLiteral("Error setting output volume: ") + reply.errorText());
}

QCoro::Task<int> AudioCasterClient::getOutVolume() {
  auto state = state_;
  if (!state->casting) co_return -1;
  const ChannelReply reply = co_await callChannel(state->channel, "getOutVolume");
  const auto percent = reply.ok() ? replyInt(reply.value) : std::nullopt;
  // -1 lies outside the percentages, so a caller can tell a missing answer from a volume of 0.
  co_return percent ? int(*percent) : -1;
}

QCoro::Task<void> AudioCasterClient::showVolumeOsd() {
  auto state = state_;
  if (!state->casting) co_return;
  co_await callChannel(state->channel, "showVolumeOsd");
}

QCoro::Task<void> AudioCasterClient::setEq(EqSettings eq) {
  auto state = state_;
  // Not tied to the casting flag, unlike the volume calls, and the reply is ignored.
  co_await callChannel(state->channel, "setEq", eq.toChannel());
}

QCoro::Task<AudioLevels> AudioCasterClient::getLevels() {
  auto state = state_;
  if (!state->casting) co_return AudioLevels::silent();
  const ChannelReply reply = co_await callChannel(state->channel, "getLevels");
  co_return reply.ok() ? AudioLevels::fromReply(reply.value) : AudioLevels::silent();
}

QCoro::Task<QList<AudioDevice>> AudioCasterClient::listDevices() {
  auto state = state_;
  QString error;
  const auto devices = audio_reply::devices(co_await callChannel(state->channel, "listAudioDevices"), &error);
  if (!devices) audio_reply::print(QStringLiteral("Error listing audio devices: ") + error);
  co_return devices.value_or(QList<AudioDevice>{});
}

QCoro::Task<bool> AudioCasterClient::isDriverPresent() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "isAudioDriverPresent");
  co_return reply.ok() && replyFlag(reply.value);
}

}  // namespace app
