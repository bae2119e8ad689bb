/*
 * Sends the cursor router plugin its switches, screen zones and ruler areas as maps, and hands the
 * ruler events it sends back to one handler. Unlike the audio clients, it lets failures out: calls
 * go through the throwing helper, and a reply of the wrong type raises DisplayRecordError, so
 * callers must be ready to catch. The channel sits in a shared state that each coroutine copies
 * before awaiting, which keeps it alive if the client is destroyed during a call.
 */
#include "app/services/desktop/devices/cursor_router_client.h"

#include "app/common/channel_call.h"
#include "app/link/display/display_models.h"

namespace app {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

EncodableValue intValue(int v) { return EncodableValue(int32_t(v)); }

// A missing entry reads as 0, so an incomplete event still yields a full record.
int number(const EncodableMap& map, const std::string& key) { return int(mapInt(map, key).value_or(0)); }

double real(const EncodableMap& map, const std::string& key) {
  const EncodableValue* v = engine::Find(map, key);
  if (!v) return 0;
  if (const auto* d = v->get_if<double>()) return *d;
  // A whole value such as 3 may arrive as an integer; without this branch it would read as 0
  // instead of 3.0.
  if (const auto n = v->LongValue()) return double(*n);
  return 0;
}

EncodableMap rect(int l, int t, int r, int b) {
  return {{EncodableValue("l"), intValue(l)}, {EncodableValue("t"), intValue(t)},
          {EncodableValue("r"), intValue(r)}, {EncodableValue("b"), intValue(b)}};
}

}  // namespace

RulerEvent RulerEvent::fromMap(const EncodableMap& map) {
  RulerEvent e;
  e.wheel = mapFlag(map, "wheel");
  e.phase = number(map, "phase");
  e.l = number(map, "l");
  e.t = number(map, "t");
  e.r = number(map, "r");
  e.b = number(map, "b");
  e.vertical = mapFlag(map, "vertical");
  e.dMm = real(map, "dMm");
  e.notches = number(map, "notches");
  e.alongMm = real(map, "alongMm");
  e.edgeMm = real(map, "edgeMm");
  return e;
}

CursorRouterClient::CursorRouterClient(engine::BinaryMessenger* messenger)
    : state_(std::make_shared<State>(State{engine::AppChannel(messenger, kChannel)})) {}

CursorRouterClient::~CursorRouterClient() {
  // Cleared only if listen() installed a handler. A pending call may still hold the state, and the
  // handler must not be called through it once the client is gone.
  if (listening_) state_->channel.setHandler(nullptr);
}

QCoro::Task<void> CursorRouterClient::setEnabled(bool enabled) {
  auto state = state_;
  EncodableMap args{{EncodableValue("enabled"), EncodableValue(enabled)}};
  co_await callChannelOrThrow(state->channel, "setEnabled", std::move(args));
}

QCoro::Task<void> CursorRouterClient::setEasyCursor(bool enabled) {
  auto state = state_;
  EncodableMap args{{EncodableValue("enabled"), EncodableValue(enabled)}};
  co_await callChannelOrThrow(state->channel, "setEasyCursor", std::move(args));
}

QCoro::Task<int> CursorRouterClient::setLayout(QList<CursorZone> zones) {
  auto state = state_;
  EncodableList list;
  for (const auto& z : zones) {
    // The edges go out as 32-bit integers under the short keys of rect(); the pan and image values
    // are added to the same map in their own type.
    EncodableMap m = rect(z.l, z.t, z.r, z.b);
    m[EncodableValue("panL")] = EncodableValue(z.panL);
    m[EncodableValue("panT")] = EncodableValue(z.panT);
    m[EncodableValue("panW")] = EncodableValue(z.panW);
    m[EncodableValue("panH")] = EncodableValue(z.panH);
    m[EncodableValue("imgL")] = EncodableValue(z.imgL);
    m[EncodableValue("imgT")] = EncodableValue(z.imgT);
    m[EncodableValue("imgW")] = EncodableValue(z.imgW);
    m[EncodableValue("imgH")] = EncodableValue(z.imgH);
    list.push_back(std::move(m));
  }
  EncodableMap args{{EncodableValue("zones"), EncodableValue(std::move(list))}};
  const EncodableValue reply = co_await callChannelOrThrow(state->channel, "setLayout", std::move(args));
  // A null reply counts as no zones kept, while another value that is not an integer is an error.
  if (reply.IsNull()) co_return 0;
  const auto kept = reply.LongValue();
  if (!kept) throw DisplayRecordError("the setLayout reply is not an integer");
  co_return int(*kept);
}

QCoro::Task<void> CursorRouterClient::setRuler(bool enabled, QList<RulerRect> interactive, QList<RulerLabel> labels) {
  auto state = state_;
  EncodableList rects;
  // Rectangles and labels share the l, t, r, b form; a label's map has "name" on top. Both lists
  // are sent even when the ruler is being switched off.
  for (const auto& r : interactive) rects.push_back(rect(r.l, r.t, r.r, r.b));
  EncodableList named;
  for (const auto& label : labels) {
    EncodableMap m = rect(label.l, label.t, label.r, label.b);
    m[EncodableValue("name")] = textValue(label.name);
    named.push_back(std::move(m));
  }
  EncodableMap args{
      {EncodableValue("enabled"), EncodableValue(enabled)},
      {EncodableValue("interactive"), EncodableValue(std::move(rects))},
      {EncodableValue("labels"), EncodableValue(std::move(named))},
  };
  co_await callChannelOrThrow(state->channel, "setRuler", std::move(args));
}

QCoro::Task<bool> CursorRouterClient::offered() {
  auto state = state_;
  const EncodableValue reply = co_await callChannelOrThrow(state->channel, "getStats", EncodableValue());
  const EncodableMap* map = replyMap(reply);
  // A reply that is no map throws, but a map without a boolean "offered" gives true below, so only
  // an explicit false withdraws the offer.
  if (!map) throw DisplayRecordError("the getStats reply is not a map");
  const EncodableValue* v = engine::Find(*map, "offered");
  const bool* b = v ? v->get_if<bool>() : nullptr;
  co_return b ? *b : true;
}

void CursorRouterClient::listen(RulerHandler handler) {
  listening_ = true;
  // The handler is moved into the channel and the client is not captured. A later call to listen()
  // replaces it, and an empty handler means events are answered but dropped.
  state_->channel.setHandler([handler = std::move(handler)](const engine::MethodCall& call,
                                                            std::unique_ptr<engine::MethodResult> result) {
    // Handled before the answer, so events reach the handler one by one in order.
    if (call.method == "rulerEvent" && handler) {
      // An event whose arguments are not a map is skipped, yet still answered with success.
      if (const EncodableMap* map = replyMap(call.arguments)) handler(RulerEvent::fromMap(*map));
    }
    result->Success();
  });
}

}  // namespace app
