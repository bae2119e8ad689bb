#include "app/services/desktop/devices/input_injector_client.h"

#include "app/common/channel_call.h"

namespace app {

using engine::EncodableMap;
using engine::EncodableValue;

InputInjectorClient::InputInjectorClient(engine::BinaryMessenger* messenger)
    : state_(std::make_shared<State>(State{engine::AppChannel(messenger, kChannel)})) {}

QCoro::Task<void> InputInjectorClient::setTarget(int x, int y, int w, int h) {
  auto state = state_;
  EncodableMap args{
      {EncodableValue("x"), EncodableValue(int32_t(x))},
      {EncodableValue("y"), EncodableValue(int32_t(y))},
      {EncodableValue("w"), EncodableValue(int32_t(w))},
      {EncodableValue("h"), EncodableValue(int32_t(h))},
  };
  co_await callChannel(state->channel, "setTarget", std::move(args));
}

void InputInjectorClient::inject(const QString& payload) {
  state_->channel.invoke("inject", textValue(payload), [](engine::MethodReply) {});
}

void InputInjectorClient::liftAll() { state_->channel.invoke("liftAll", EncodableValue(), [](engine::MethodReply) {}); }

QCoro::Task<VirtualHidHealth> InputInjectorClient::hidHealth() {
  auto state = state_;
  const ChannelReply reply = co_await callChannel(state->channel, "hidHealth");
  co_return reply.ok() ? VirtualHidHealth::parse(reply.value) : VirtualHidHealth{};
}

QCoro::Task<void> InputInjectorClient::setTouchKeyboardAuto(bool on) {
  auto state = state_;
  co_await callChannel(state->channel, "setTouchKeyboardAuto", EncodableValue(on));
}

}  // namespace app
