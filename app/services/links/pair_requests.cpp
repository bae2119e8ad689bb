/*
 * Polls the Bluetooth client's status on a repeating timer, parses the request texts in it and
 * signals only when the resulting list differs from the last one. Users are counted by start and
 * stop, and the timer exists only while the count is above zero.
 */
#include "app/services/links/pair_requests.h"

#include "app/services/links/ble_client.h"
#include "app/common/channel_call.h"
#include "app/link/wfd/p2p_upgrade_messages.h"

#include <QHash>

namespace app {
namespace {

// Larger request texts are skipped like malformed ones.
constexpr qsizetype kMaxRequestBytes = 64 * 1024;

// The member as text: a string as it stands, any other value in its JSON form (7, true,
// ["a"]); fallback when missing or null.
QString textOr(const nlohmann::ordered_json& j, const char* key, const QString& fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

std::optional<PairRequest> PairRequest::tryParse(const QString& text) {
  // Unpaired surrogates are refused here because toUtf8 could not carry them over unchanged.
  if (text.isEmpty() || text.size() > kMaxRequestBytes || !QStringView(text).isValidUtf16()) return std::nullopt;
  const auto j = parseJsonObject(text.toUtf8(), kMaxRequestBytes);
  if (!j) return std::nullopt;
  PairRequest r;
  r.id = textOr(*j, "id", {});
  if (r.id.isEmpty()) return std::nullopt;
  r.name = textOr(*j, "name", QStringLiteral("?"));
  r.wdName = textOr(*j, "wdName", {});
  const auto pair = j->find("pair");
  // Only a JSON true counts; 1 or "true" reads as false.
  r.pair = pair != j->end() && pair->is_boolean() && pair->get<bool>();
  r.req = textOr(*j, "req", {});
  return r;
}

// Covers the same fields as the defaulted ==, which equal requests need to hash alike. A new field
// joins == by itself but not this list.
size_t qHash(const PairRequest& r, size_t seed) { return qHashMulti(seed, r.id, r.name, r.wdName, r.pair, r.req); }

PairRequests::PairRequests(BleClient& ble, Clock& clock, QObject* parent)
    : QObject(parent), ble_(ble), clock_(clock) {}

PairRequests::~PairRequests() { *alive_ = false; }

PairRequests& PairRequests::instance() {
  static PairRequests poller(BleClient::instance());
  return poller;
}

void PairRequests::start() {
  ++users_;
  if (!timer_) timer_ = clock_.schedule(kPollMs, true, [this] { poll(); });
}

void PairRequests::stop() {
  // Keeps an extra stop from driving the count below zero. Stopping leaves the last list in place,
  // and a poll already waiting may still update it.
  if (users_ == 0) return;
  if (--users_ == 0) timer_.reset();
}

QCoro::Task<void> PairRequests::poll() {
  // A status call slower than the poll interval makes later ticks return here, so replies can't
  // overlap.
  if (busy_) co_return;
  busy_ = true;
  auto alive = alive_;
  try {
    const engine::EncodableMap status = co_await ble_.status();
    // The poller may have been destroyed during the wait; the shared flag outlives it and must be
    // checked before any member is touched.
    if (!*alive) co_return;
    QList<PairRequest> fresh;
    for (const QString& text : mapTextList(status, "clientReqs")) {
      if (auto r = PairRequest::tryParse(text)) fresh.append(*r);
    }
    if (fresh != requests_) {
      requests_ = std::move(fresh);
      Q_EMIT requestsChanged();
    }
  } catch (...) {
    // The next tick tries again.
  }
  // Checked again because a failed status call skips the test above, and a slot of requestsChanged
  // may delete the poller.
  if (*alive) busy_ = false;
}

}  // namespace app
