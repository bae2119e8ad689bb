/*
 * Drives the camera-receiver plugin: each method packs its arguments into a map, awaits one
 * channel call and unpacks the reply. Every call first takes its own copy of the shared state
 * pointer and works through that alone, so it does not need the client after a wait.
 * startReceiver() and stopReceiver() are the methods that change the state behind textureId(),
 * boundPort() and startError(). Failures take one of two paths: the stream controls print them and
 * carry on, while capture, recording and folder queries throw ChannelError.
 */
#include "app/services/media/camera_receiver_client.h"

#include "app/common/channel_call.h"

#include <QDebug>

#include <utility>

namespace app {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;

void print(const QString& line) { qDebug().noquote() << line; }

// A scalar reply value as text; empty when missing or not a scalar.
QString textForm(const EncodableMap& map, const std::string& key) {
  // Tries text, boolean, integer and floating point in turn. Example: 12 gives "12" and true gives
  // "true"; a double keeps six significant digits, so 1234567.0 gives "1.23457e+06".
  const EncodableValue* v = engine::Find(map, key);
  if (!v) return {};
  if (const auto* s = v->get_if<std::string>()) return QString::fromStdString(*s);
  if (const auto* b = v->get_if<bool>()) return *b ? QStringLiteral("true") : QStringLiteral("false");
  if (const auto n = v->LongValue()) return QString::number(*n);
  if (const auto* d = v->get_if<double>()) return QString::number(*d);
  return {};
}

}  // namespace

CameraReceiverClient::CameraReceiverClient(engine::BinaryMessenger* messenger)
    : state_(std::make_shared<State>(State{engine::AppChannel(messenger, kChannel), std::nullopt, 0, QString()})) {}

QCoro::Task<std::optional<qint64>> CameraReceiverClient::startReceiver(QString codec, QByteArray key,
                                                                         QString peerIp, int port, bool usb) {
  auto state = state_;
  // Numbers are cast to int32_t so that the value is encoded as a 32-bit integer.
  EncodableMap args{
      {EncodableValue("port"), EncodableValue(int32_t(port))},
      {EncodableValue("transport"), EncodableValue(usb ? "usb" : "tcp")},
      {EncodableValue("key"), bytesValue(key)},
      {EncodableValue("peerIp"), textValue(peerIp)},
      {EncodableValue("codec"), textValue(codec)},
  };
  const ChannelReply reply = co_await callChannel(state->channel, "startReceiver", std::move(args));
  // Cleared only once the reply is in: while a start is pending, boundPort() and startError()
  // still describe the one before. The texture id is not cleared here, so a failed call or a reply
  // that is no map leaves the stored one in place.
  state->port = 0;
  state->startError.clear();
  if (!reply.ok()) {
    state->startError = reply.errorText();
    print(QStringLiteral("Error starting camera receiver: ") + reply.errorText());
    co_return std::nullopt;
  }
  const EncodableMap* map = replyMap(reply.value);
  if (!map) co_return std::nullopt;
  // A map without a texture id (the plugin's own start failure) clears the stored one.
  state->textureId = mapInt(*map, "textureId");
  // Without a "port" entry the result is 0, which callers must read as unknown.
  state->port = int(mapInt(*map, "port").value_or(0));
  // The plugin's error text is taken only when there is no texture id; a start that gave one
  // leaves startError() empty.
  if (!state->textureId) state->startError = mapText(*map, "error");
  print(QStringLiteral("CameraReceiver started, textureId=") +
        (state->textureId ? QString::number(*state->textureId) : QStringLiteral("null")));
  co_return state->textureId;
}

QCoro::Task<void> CameraReceiverClient::stopReceiver() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "stopReceiver");
  if (!reply.ok()) print(QStringLiteral("Error stopping camera receiver: ") + reply.errorText());
  // Dropped even when the plugin reported a failure, so the preview does not go on using the old
  // texture. The port and start error stay until the next start.
  state->textureId.reset();
}

QCoro::Task<void> CameraReceiverClient::resetDecoder() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "resetDecoder");
  if (!reply.ok()) print(QStringLiteral("Error resetting decoder: ") + reply.errorText());
}

// Passes the turns on as given, with no reduction to 0..3; the flips go as separate flags.
QCoro::Task<void> CameraReceiverClient::setGeometry(int quarterTurns, bool flipH, bool flipV) {
  auto state = state_;
  EncodableMap args{
      {EncodableValue("quarterTurns"), EncodableValue(int32_t(quarterTurns))},
      {EncodableValue("flipH"), EncodableValue(flipH)},
      {EncodableValue("flipV"), EncodableValue(flipV)},
  };
  const ChannelReply reply = co_await callChannel(state->channel, "setGeometry", std::move(args));
  if (!reply.ok()) print(QStringLiteral("Error setting geometry: ") + reply.errorText());
}

// Zoom and pan are neither clamped nor stored here, so a caller that needs them again must keep
// them.
QCoro::Task<void> CameraReceiverClient::setFraming(double zoom, double panX, double panY) {
  auto state = state_;
  EncodableMap args{
      {EncodableValue("zoom"), EncodableValue(zoom)},
      {EncodableValue("panX"), EncodableValue(panX)},
      {EncodableValue("panY"), EncodableValue(panY)},
  };
  const ChannelReply reply = co_await callChannel(state->channel, "setFraming", std::move(args));
  if (!reply.ok()) print(QStringLiteral("Error setting framing: ") + reply.errorText());
}

QCoro::Task<QByteArray> CameraReceiverClient::capturePhoto() {
  auto state = state_;
  const EncodableValue value = co_await callChannelOrThrow(state->channel, "capturePhoto");
  const EncodableMap* map = replyMap(value);
  // Points into the reply held by value, so it is valid only while this coroutine's frame exists.
  const std::vector<uint8_t>* jpeg = map ? engine::GetBytes(*map, "jpeg") : nullptr;
  if (!jpeg) {
    // Builds a failure by hand in the shape of a channel error, so callers handle a missing image
    // and a plugin error with the same catch.
    ChannelReply failure;
    failure.kind = ChannelReply::Kind::error;
    failure.code = QStringLiteral("no_frame");
    failure.message = QStringLiteral("Không có ảnh");
    failure.channel = QString::fromStdString(state->channel.name());
    failure.method = QStringLiteral("capturePhoto");
    throw ChannelError(failure);
  }
  // Makes a deep copy, because the reply that owns the bytes ends with this call.
  co_return QByteArray(reinterpret_cast<const char*>(jpeg->data()), qsizetype(jpeg->size()));
}

QCoro::Task<void> CameraReceiverClient::startRecording(QString path, int fps) {
  auto state = state_;
  EncodableMap args{
      {EncodableValue("path"), textValue(path)},
      {EncodableValue("fps"), EncodableValue(int32_t(fps))},
  };
  co_await callChannelOrThrow(state->channel, "startRecording", std::move(args));
}

QCoro::Task<void> CameraReceiverClient::pauseRecording(bool paused) {
  auto state = state_;
  EncodableMap args{{EncodableValue("paused"), EncodableValue(paused)}};
  const ChannelReply reply = co_await callChannel(state->channel, "pauseRecording", std::move(args));
  // Uses the non-throwing call to tell the kinds of failure apart: an error reply passes silently,
  // so a normal return does not prove that the recording was paused.
  if (reply.kind == ChannelReply::Kind::notImplemented) throw ChannelError(reply);
}

QCoro::Task<RecordingResult> CameraReceiverClient::stopRecording() {
  auto state = state_;
  const EncodableValue value = co_await callChannelOrThrow(state->channel, "stopRecording");
  // Starts as a failed result: a reply that is no map returns ok = false with empty texts and no
  // exception. Callers must test ok as well as catch ChannelError.
  RecordingResult out;
  if (const EncodableMap* map = replyMap(value)) {
    out.ok = mapFlag(*map, "ok");
    out.path = textForm(*map, "path");
    // Read with textForm(), so a numeric error such as 5 still arrives as the text "5".
    out.error = textForm(*map, "error");
    out.durationMs = mapInt(*map, "durationMs").value_or(0);
  }
  co_return out;
}

QCoro::Task<KnownFolders> CameraReceiverClient::knownFolders() {
  auto state = state_;
  const EncodableValue value = co_await callChannelOrThrow(state->channel, "knownFolders");
  // A folder the reply does not name stays an empty string, and a reply that is no map leaves both
  // empty.
  KnownFolders out;
  if (const EncodableMap* map = replyMap(value)) {
    out.pictures = textForm(*map, "pictures");
    out.videos = textForm(*map, "videos");
  }
  co_return out;
}

QCoro::Task<bool> CameraReceiverClient::enableVirtualCamera(bool enabled) {
  auto state = state_;
  EncodableMap args{{EncodableValue("enabled"), EncodableValue(enabled)}};
  const ChannelReply reply = co_await callChannel(state->channel, "enableVirtualCamera", std::move(args));
  if (!reply.ok()) {
    print(QStringLiteral("Error toggling virtual camera: ") + reply.errorText());
    // False whichever way the switch was meant to go, so a caller cannot tell a failed call from a
    // camera that is now off.
    co_return false;
  }
  if (const bool* stored = reply.value.get_if<bool>()) co_return *stored;
  co_return enabled;
}

QCoro::Task<std::optional<engine::EncodableMap>> CameraReceiverClient::virtualCameraStatus() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "virtualCameraStatus");
  if (!reply.ok()) co_return std::nullopt;
  const EncodableMap* map = replyMap(reply.value);
  if (!map) co_return std::nullopt;
  // Returns a copy, since the map belongs to the local reply.
  co_return *map;
}

}  // namespace app
