#include "app/services/desktop/devices/display_control_client.h"

#include "app/common/channel_call.h"

#include <QMetaObject>
#include <QPointer>

namespace app {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// The map elements of a list reply (others skipped); none gives an empty list.
template <typename Record>
QList<Record> records(const EncodableValue& reply) {
  QList<Record> out;
  if (reply.IsNull()) return out;
  const auto* list = reply.get_if<EncodableList>();
  if (!list) throw DisplayRecordError("the reply is not a list");
  for (const auto& item : *list) {
    if (const EncodableMap* map = replyMap(item)) out << Record::fromMap(*map);
  }
  return out;
}

EncodableValue nameArgs(const QString& gdiName) { return EncodableMap{{EncodableValue("gdiName"), textValue(gdiName)}}; }

}  // namespace

DisplayControlClient::DisplayControlClient(engine::BinaryMessenger* messenger, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>(State{engine::AppChannel(messenger, kChannel)})) {
  QPointer<DisplayControlClient> self(this);
  state_->channel.setHandler([self](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
    if (call.method == "onDisplayChanged" && self) {
      // Delivered on a later turn, outside the handling of the call.
      QMetaObject::invokeMethod(
          self.data(),
          [self] {
            if (self && !self->disposed_) Q_EMIT self->onDisplayChanged();
          },
          Qt::QueuedConnection);
    }
    result->Success();
  });
}

DisplayControlClient::~DisplayControlClient() { state_->channel.setHandler(nullptr); }

void DisplayControlClient::dispose() { disposed_ = true; }

QCoro::Task<QList<DisplayInfo>> DisplayControlClient::listDisplays() {
  auto state = state_;
  co_return records<DisplayInfo>(co_await callChannelOrThrow(state->channel, "listDisplays"));
}

QCoro::Task<QList<DisplayMode>> DisplayControlClient::getModes(QString gdiName) {
  auto state = state_;
  co_return records<DisplayMode>(co_await callChannelOrThrow(state->channel, "getModes", nameArgs(gdiName)));
}

QCoro::Task<DisplayScaleInfo> DisplayControlClient::getScale(QString gdiName) {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "getScale", nameArgs(gdiName));
  if (reply.kind == ChannelReply::Kind::error) co_return DisplayScaleInfo{};
  if (!reply.ok()) throw ChannelError(reply);
  if (reply.value.IsNull()) co_return DisplayScaleInfo{};
  const EncodableMap* map = replyMap(reply.value);
  if (!map) throw DisplayRecordError("the getScale reply is not a map");
  co_return DisplayScaleInfo::fromMap(*map);
}

QCoro::Task<SetModeResult> DisplayControlClient::change(std::shared_ptr<State> state, std::string method,
                                                        EncodableValue args) {
  const std::string name = method;
  const ChannelReply reply = co_await callChannel(state->channel, std::move(method), std::move(args));
  if (reply.kind == ChannelReply::Kind::error) {
    co_return SetModeResult::error(reply.message.isEmpty() ? reply.code : reply.message);
  }
  if (!reply.ok()) throw ChannelError(reply);
  if (reply.value.IsNull()) co_return SetModeResult::error(QString::fromUtf8(kNoReply));
  const EncodableMap* map = replyMap(reply.value);
  if (!map) throw DisplayRecordError("the " + name + " reply is not a map");
  co_return SetModeResult::fromMap(*map);
}

QCoro::Task<SetModeResult> DisplayControlClient::setMode(QString gdiName, int width, int height, int orientation,
                                                         int refreshHz) {
  EncodableMap args{
      {EncodableValue("gdiName"), textValue(gdiName)},
      {EncodableValue("width"), EncodableValue(int32_t(width))},
      {EncodableValue("height"), EncodableValue(int32_t(height))},
      {EncodableValue("refreshHz"), EncodableValue(int32_t(refreshHz))},
      {EncodableValue("orientation"), EncodableValue(int32_t(orientation))},
  };
  co_return co_await change(state_, "setMode", std::move(args));
}

QCoro::Task<SetModeResult> DisplayControlClient::setLayout(QList<DisplayPlacement> placements) {
  EncodableList displays;
  for (const auto& p : placements) {
    displays.push_back(EncodableMap{
        {EncodableValue("gdiName"), textValue(p.gdiName)},
        {EncodableValue("x"), EncodableValue(int32_t(p.x))},
        {EncodableValue("y"), EncodableValue(int32_t(p.y))},
    });
  }
  EncodableMap args{{EncodableValue("displays"), EncodableValue(std::move(displays))}};
  co_return co_await change(state_, "setLayout", std::move(args));
}

QCoro::Task<SetModeResult> DisplayControlClient::setScale(QString gdiName, int percent) {
  EncodableMap args{{EncodableValue("gdiName"), textValue(gdiName)}, {EncodableValue("percent"), EncodableValue(int32_t(percent))}};
  co_return co_await change(state_, "setScale", std::move(args));
}

QCoro::Task<SetModeResult> DisplayControlClient::setTopology(QString mode) {
  EncodableMap args{{EncodableValue("mode"), textValue(mode)}};
  co_return co_await change(state_, "setTopology", std::move(args));
}

QCoro::Task<QString> DisplayControlClient::getTopology() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "getTopology");
  if (reply.kind == ChannelReply::Kind::error) co_return QStringLiteral("unknown");
  if (!reply.ok()) throw ChannelError(reply);
  if (reply.value.IsNull()) co_return QStringLiteral("unknown");
  const auto text = replyText(reply.value);
  if (!text) throw DisplayRecordError("the getTopology reply is not a text");
  co_return *text;
}

}  // namespace app
