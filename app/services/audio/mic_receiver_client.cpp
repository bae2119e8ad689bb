/*
 * Drives the microphone receiver over its own plugin channel and reads the replies with the
 * helpers shared with the audio caster. A start reply sets the receiving flag and the port, an
 * accepted stop clears the flag, and reading the volume or the levels is answered locally while
 * the flag is off. Flag, port and channel sit in a shared state that each coroutine copies before
 * it awaits, so a reply that arrives after the client is gone still finds them alive.
 */
#include "app/services/audio/mic_receiver_client.h"

#include "app/services/audio/audio_reply.h"

namespace app {

using engine::EncodableMap;
using engine::EncodableValue;

// No handler is set on this channel, so there is nothing to remove at destruction and the class
// needs no destructor of its own.
MicReceiverClient::MicReceiverClient(engine::BinaryMessenger* messenger)
    : state_(std::make_shared<State>(State{engine::AppChannel(messenger, kChannel), false, 0})) {}

QCoro::Task<AudioStatus> MicReceiverClient::startReceiver(std::optional<QString> deviceId, QByteArray key,
                                                          QString peerIp, bool usb) {
  auto state = state_;
  EncodableValue args = audio_reply::startArgs(deviceId, usb, key, peerIp, LogicalChannel::mic);
  const ChannelReply reply = co_await callChannel(state->channel, "startReceiver", std::move(args));
  if (!reply.ok()) audio_reply::print(QStringLiteral("Error starting mic receiver: ") + reply.errorText());
  const AudioStatus out = audio_reply::status(reply);
  // Written after each start, failed ones included, so a port from an earlier start does not
  // linger. Until the reply arrives, the old port is still reported.
  state->port = audio_reply::port(reply);
  // ok true sets the flag and ok false clears it; with a failed call or a reply that is no map,
  // the earlier value stands.
  if (reply.ok() && replyMap(reply.value)) state->receiving = out.first;
  co_return out;
}

QCoro::Task<bool> MicReceiverClient::stopReceiver() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "stopReceiver");
  if (!reply.ok()) {
    // The receiver may still run: the flag stays as it was.
    audio_reply::print(QStringLiteral("Error stopping mic receiver: ") + reply.errorText());
    co_return false;
  }
  state->receiving = false;
  co_return true;
}

QCoro::Task<void> MicReceiverClient::setGainDb(double db) {
  auto state = state_;
  // Sent whether or not the receiver runs, as are noise suppression, equaliser and input volume.
  EncodableMap args{{EncodableValue("db"), EncodableValue(db)}};
  const ChannelReply reply = co_await callChannel(state->channel, "setGain", std::move(args));
  if (!reply.ok()) audio_reply::print(QStringLiteral("Error setting mic gain: ") + reply.errorText());
}

QCoro::Task<void> MicReceiverClient::setNoiseSuppression(bool on) {
  auto state = state_;
  EncodableMap args{{EncodableValue("on"), EncodableValue(on)}};
  const ChannelReply reply = co_await callChannel(state->channel, "setNoiseSuppression", std::move(args));
  if (!reply.ok()) audio_reply::print(QStringLiteral("Error setting noise suppression: ") + reply.errorText());
}

QCoro::Task<void> MicReceiverClient::setEq(EqSettings eq) {
  auto state = state_;
  co_await callChannel(state->channel, "setEq", eq.toChannel());
}

QCoro::Task<bool> MicReceiverClient::setInVolume(int percent) {
  auto state = state_;
  EncodableMap args{{EncodableValue("percent"), EncodableValue(int32_t(percent))}};
  const ChannelReply reply = co_await callChannel(state->channel, "setInVolume", std::move(args));
  // A failed call and an answer of false look the same to the caller, and neither is printed.
  co_return reply.ok() && replyFlag(reply.value);
}

QCoro::Task<int> MicReceiverClient::getInVolume() {
  auto state = state_;
  if (!state->receiving) co_return -1;
  const ChannelReply reply = co_await callChannel(state->channel, "getInVolume");
  const auto percent = reply.ok() ? reply.value.LongValue() : std::nullopt;
  // A volume of 0 is a real answer, so -1 stands for "not known".
  co_return percent ? int(*percent) : -1;
}

QCoro::Task<AudioLevels> MicReceiverClient::getLevels() {
  auto state = state_;
  if (!state->receiving) co_return AudioLevels::silent();
  const ChannelReply reply = co_await callChannel(state->channel, "getLevels");
  co_return reply.ok() ? AudioLevels::fromReply(reply.value) : AudioLevels::silent();
}

QCoro::Task<QList<AudioDevice>> MicReceiverClient::listDevices() {
  auto state = state_;
  QString error;
  const auto devices = audio_reply::devices(co_await callChannel(state->channel, "listAudioDevices"), &error);
  // The caller gets an empty list both for a failure and for no devices; this line is what tells
  // them apart.
  if (!devices) audio_reply::print(QStringLiteral("Error listing mic output devices: ") + error);
  co_return devices.value_or(QList<AudioDevice>{});
}

QCoro::Task<void> MicReceiverClient::logLine(QString line) {
  auto state = state_;
  EncodableMap args{{EncodableValue("line"), textValue(line)}};
  // The reply is dropped, so a line that could not be logged causes no further output.
  co_await callChannel(state->channel, "logLine", std::move(args));
}

}  // namespace app
