/*
 * Forwards each call to the native plugin as one named method on a shared channel, with at most
 * one text argument, and lets the channel's errors reach the awaiting caller. The process-wide
 * client lives in a function-local slot that createInstance must fill before instance() is used.
 */
#include "app/services/links/ble_client.h"

#include "app/common/channel_call.h"

#include <stdexcept>

namespace app {
namespace {

std::unique_ptr<BleClient>& slot() {
  static std::unique_ptr<BleClient> client;
  return client;
}

engine::EncodableMap oneArg(const char* key, const QString& value) {
  return engine::EncodableMap{{engine::EncodableValue(key), textValue(value)}};
}

}  // namespace

BleClient::BleClient(engine::BinaryMessenger* messenger)
    : channel_(std::make_shared<engine::AppChannel>(messenger, kChannel)) {}

BleClient::~BleClient() = default;

void BleClient::createInstance(engine::BinaryMessenger* messenger) {
  // A later call keeps the existing client and ignores the messenger it is given.
  if (!slot()) slot() = std::make_unique<BleClient>(messenger);
}

BleClient& BleClient::instance() {
  if (!slot()) throw std::logic_error("BleClient used before createInstance");
  return *slot();
}

QCoro::Task<void> BleClient::startAdvertise(QString hostInfo) {
  // The local shared_ptr keeps the channel alive while the coroutine is suspended, even if the
  // client is destroyed meanwhile; the other calls do the same.
  auto channel = channel_;
  co_await callChannelOrThrow(*channel, "start_advertise", oneArg("hostInfo", hostInfo));
}

QCoro::Task<void> BleClient::setHostInfo(QString hostInfo) {
  auto channel = channel_;
  co_await callChannelOrThrow(*channel, "set_host_info", oneArg("hostInfo", hostInfo));
}

QCoro::Task<void> BleClient::stopAdvertise() {
  auto channel = channel_;
  co_await callChannelOrThrow(*channel, "stop_advertise");
}

QCoro::Task<void> BleClient::setState(QString state) {
  auto channel = channel_;
  co_await callChannelOrThrow(*channel, "set_state", oneArg("state", state));
}

QCoro::Task<engine::EncodableMap> BleClient::status() {
  auto channel = channel_;
  const engine::EncodableValue reply = co_await callChannelOrThrow(*channel, "status");
  engine::EncodableMap out;
  if (const auto* map = replyMap(reply)) {
    for (const auto& [k, v] : *map) {
      // Entries whose key is not a string are dropped, so callers can look up by text key alone.
      if (k.get_if<std::string>()) out.emplace(k, v);
    }
  }
  co_return out;
}

}  // namespace app
