// The Bluetooth LE pairing service's reader of the devices' writes: sequences of writes (any
// bytes, with or without a readable device id, with or without response) and sessions
// closing, through the plugin's write handler, against a model of the capped request book.
// Every write is answered as its kind says, the book holds exactly what the model says and
// stays within its caps, and refusals are logged at most once a minute.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/links/ble/ble_plugin.h"
#include "platform/radio/bluetooth/backend.h"

namespace ble = platform::ble;
using host::BlePlugin;
using host::BleServiceState;
using host::ClientRequestBook;
using Kind = ble::detail::RequestImpl::Answer::Kind;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ble_requests: %s\n", what);
  std::abort();
}

class FixedClock final : public host::BleClock {
 public:
  int64_t NowMs() override { return now; }
  bool SleepMs(int64_t) override { return false; }
  int64_t now = 1000;
};

struct Entry {
  std::string value;
  bool unknown;
  int64_t storedAt;
};

// The model's requests past their lifetime go, as the book's do.
void ExpireModel(std::map<std::string, Entry>& model, int64_t now) {
  std::erase_if(model, [&](const auto& kv) { return now - kv.second.storedAt > ClientRequestBook::kLifetimeMs; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto clock = std::make_shared<FixedClock>();
  size_t refusalLines = 0;
  auto state = std::make_shared<BleServiceState>(clock, [&](std::string_view line) {
    if (line.find("] clientReq tu choi: ") != std::string_view::npos) ++refusalLines;
  });
  std::map<std::string, std::shared_ptr<ble::detail::SessionImpl>> sessions;
  std::map<std::string, Entry> model;
  std::set<std::string> connections;
  size_t refusals = 0;
  int64_t firstRefusal = -1;
  while (in.remaining_bytes() > 0) {
    const int op = in.ConsumeIntegralInRange(0, 9);
    if (op == 8) {
      const std::string id = in.ConsumeRandomLengthString(24);
      auto it = sessions.find(id);
      if (it == sessions.end()) continue;
      BlePlugin::OnSessionClosed(*state, id, it->second.get(), ble::GattSessionStatus::Closed);
      if (connections.erase(id)) model.erase(id);
      continue;
    }
    if (op == 9) {
      clock->now += in.ConsumeIntegralInRange<int64_t>(0, 90000);
      continue;
    }
    const std::string id = op < 3 ? std::string() : in.ConsumeRandomLengthString(24);
    const bool withResponse = in.ConsumeBool();
    std::string value;
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      value.assign(in.ConsumeIntegralInRange<size_t>(ClientRequestBook::kMaxBytes - 2, ClientRequestBook::kMaxBytes + 2),
                   'x');
    } else {
      value = in.ConsumeRandomLengthString(300);
    }
    std::shared_ptr<ble::detail::SessionImpl> session;
    if (!id.empty()) {
      auto& s = sessions[id];
      if (!s) s = std::make_shared<ble::detail::SessionImpl>(id);
      session = s;
    } else {
      session = std::make_shared<ble::detail::SessionImpl>(std::nullopt);
    }

    // The model's verdict; a write the book may keep first drops what has expired.
    if (value.size() <= ClientRequestBook::kMaxBytes) ExpireModel(model, clock->now);
    const bool unknown = id.empty();
    const std::string& key = ClientRequestBook::KeyOf(id, value);
    size_t unknownCount = 0;
    for (const auto& [k, e] : model) unknownCount += e.unknown;
    bool stored;
    if (value.size() > ClientRequestBook::kMaxBytes) {
      stored = false;
    } else if (model.count(key)) {
      stored = !(unknown && !model[key].unknown && unknownCount >= ClientRequestBook::kMaxUnknown);
    } else {
      stored = model.size() < ClientRequestBook::kMaxDevices && !(unknown && unknownCount >= ClientRequestBook::kMaxUnknown);
    }

    int answers = 0;
    ble::detail::RequestImpl::Answer answer;
    auto request = std::make_shared<ble::detail::RequestImpl>(
        true, 0, value, withResponse ? ble::GattWriteOption::WriteWithResponse : ble::GattWriteOption::WriteWithoutResponse,
        [&](const ble::detail::RequestImpl::Answer& a) {
          ++answers;
          answer = a;
        });
    // As the event thread delivers it: held while the handler runs.
    request->Hold();
    ble::GattWriteRequestedEventArgs args{ble::GattSession(session), request, false};
    BlePlugin::OnClientRequestWrite(state, args);
    request->Release();

    if (answers != 1) fail("a write is not answered exactly once");
    if (!withResponse && answer.kind != Kind::Unanswered) fail("a write without response got an answer");
    if (withResponse && stored && answer.kind != Kind::Done) fail("a kept write is not answered as done");
    if (withResponse && !stored) {
      const uint8_t expected = value.size() > ClientRequestBook::kMaxBytes
                                   ? ble::GattProtocolError::InvalidAttributeValueLength
                                   : ble::GattProtocolError::InsufficientResources;
      if (answer.kind != Kind::ProtocolError || answer.protocolError != expected) fail("a refused write is not refused");
    }
    if (stored) {
      model[key] = {value, unknown, clock->now};
    } else {
      if (refusals++ == 0) firstRefusal = clock->now;
    }
    // After the book took a write in, the sessions whose requests are gone are let go.
    if (value.size() <= ClientRequestBook::kMaxBytes)
      std::erase_if(connections, [&](const std::string& c) { return !model.count(c); });
    if (stored && !unknown) connections.insert(id);

    std::lock_guard lock(state->mu);
    state->clientRequests.Expire(clock->now);
    ExpireModel(model, clock->now);
    if (stored && state->lastClientRequest != value) fail("the last request is not the last kept write");
    if (state->clientRequests.Size() != model.size()) fail("the book holds another number of requests");
    size_t modelUnknown = 0;
    std::vector<std::string> expected;
    for (const auto& [k, e] : model) {
      modelUnknown += e.unknown;
      expected.push_back(e.value);
    }
    if (state->clientRequests.UnknownCount() != modelUnknown) fail("the unknown writers are miscounted");
    if (state->clientRequests.Values(clock->now) != expected) fail("the book lost or changed a request");
    if (state->clientRequests.Size() > ClientRequestBook::kMaxDevices ||
        state->clientRequests.UnknownCount() > ClientRequestBook::kMaxUnknown)
      fail("the caps do not hold");
    if (state->connections.size() != connections.size()) fail("sessions kept for other writers");
  }
  // At most one refusal line a minute, and one at least when anything was refused.
  if (refusals > 0 && refusalLines == 0) fail("refusals went unlogged");
  if (refusalLines > 1 + static_cast<size_t>((clock->now - firstRefusal) / host::RefusalLog::kWindowMs) + 1)
    fail("refusals logged more than once a minute");
  return 0;
}
