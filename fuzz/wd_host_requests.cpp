// The Wi-Fi Direct host dialog's reader of the tablets' Bluetooth requests: one request text, and
// a status whose list mixes the fuzz text with texts cut from it. What it keeps is well formed,
// and the state texts built from what it read are JSON that reads back the same.
#include "app/ui/connection/wifi_direct/wd_pairing_request.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initQt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = fuzz::text(data, size);
  if (const auto r = app::parseWdRequest(text)) {
    FUZZ_CHECK(!r->id.isEmpty());
    FUZZ_CHECK(r->key() == r->id + QLatin1Char('#') + r->req);
    FUZZ_CHECK(text.toUtf8().size() <= app::kWdRequestMaxBytes);
    // Whatever the tablet wrote goes back to it as valid JSON.
    namespace s = app::ble_state;
    for (const QString& t : {s::text(s::failed(r->id, r->nonce, r->joinFail)),
                             s::text(s::comparing(r->nonce, r->id, 1, 2412, r->pair, r->joined)),
                             s::text(s::approvedPcGroup(r->id, r->nonce, r->wdName, r->joined, 0))}) {
      const auto j = nlohmann::ordered_json::parse(t.toStdString(), nullptr, false);
      FUZZ_CHECK(j.is_object());
    }
  }

  FuzzedDataProvider in(data, size);
  engine::EncodableList list;
  QSet<QString> blocked;
  const int n = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < n; ++i) {
    const std::string chunk = in.ConsumeRandomLengthString(256);
    list.push_back(i % 3 == 2 ? engine::EncodableValue(int32_t(chunk.size())) : engine::EncodableValue(chunk));
    if (in.ConsumeBool()) blocked.insert(fuzz::text(chunk));
  }
  engine::EncodableMap status{{engine::EncodableValue("clientReqs"), engine::EncodableValue(list)},
                              {engine::EncodableValue("clientReq"), engine::EncodableValue(in.ConsumeRemainingBytesAsString())}};
  for (const auto& r : app::wdRequestsOf(status, blocked)) {
    FUZZ_CHECK(!r.id.isEmpty() && !blocked.contains(r.id));
  }
  app::wdBleStatusLine(status);
  return 0;
}
