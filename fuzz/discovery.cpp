// Discovery datagrams ("QEL1|...") and connect requests ("QEL1C|..."): what reads
// is well formed and encodes back to a message that reads the same.
#include "app/link/discovery/udp_discovery.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = fuzz::text(data, size);

  if (const auto m = app::DiscoveryMessage::decode(text)) {
    FUZZ_CHECK(m->port >= 1 && m->port <= 65535);
    FUZZ_CHECK(!m->id.isEmpty() && !m->id.contains(QLatin1Char('|')) && !m->name.isEmpty());
    FUZZ_CHECK(text.startsWith(QLatin1String("QEL1|")));
    const QString again = m->encode();
    // Comparing the two optionals demands that the second decode succeeds as well as matches.
    FUZZ_CHECK(app::DiscoveryMessage::decode(again) == m);
    // Only the port may be written differently (leading zeros).
    FUZZ_CHECK(again.section(QLatin1Char('|'), 3) == text.section(QLatin1Char('|'), 3));
    // The two prefixes differ at their fifth character, '|' against 'C', so no text may be read as
    // both kinds.
    FUZZ_CHECK(!app::ConnectRequest::decode(text));
  }
  if (const auto r = app::ConnectRequest::decode(text)) {
    FUZZ_CHECK(text.startsWith(QLatin1String("QEL1C|")));
    FUZZ_CHECK(!r->targetId.isEmpty() && !r->senderId.isEmpty());
    FUZZ_CHECK(!r->targetId.contains(QLatin1Char('|')) && !r->senderId.contains(QLatin1Char('|')));
    FUZZ_CHECK(!r->extra || (!r->extra->isEmpty() && !r->extra->contains(QLatin1Char('|'))));
    // Encoding takes only the two ids, so a request that carried an extra field must come back
    // without one; the fields are therefore compared one by one.
    const auto again = app::ConnectRequest::decode(app::ConnectRequest::encode(r->targetId, r->senderId));
    FUZZ_CHECK(again && again->targetId == r->targetId && again->senderId == r->senderId && !again->extra);
  }

  // Messages built from the bytes read back as built.
  FuzzedDataProvider in(data, size);
  // The provider starts again at the first byte, so the same input that was decoded as text above
  // now supplies the fields of a message.
  app::DiscoveryMessage m;
  m.role = in.ConsumeBool() ? app::DiscoveryRole::host : app::DiscoveryRole::client;
  m.port = in.ConsumeIntegralInRange<int>(1, 65535);
  // A '|' inside the id would end that field early and shift the rest into the name, so it is
  // removed here.
  m.id = fuzz::text(in.ConsumeRandomLengthString(40)).remove(QLatin1Char('|'));
  m.name = fuzz::text(in.ConsumeRandomLengthString(80));  // a name may hold '|'
  const auto back = app::DiscoveryMessage::decode(m.encode());
  // The port is always in range here, so an empty id or name is the only ground for refusal, and
  // it must be refused.
  FUZZ_CHECK(back.has_value() == (!m.id.isEmpty() && !m.name.isEmpty()));
  if (back) FUZZ_CHECK(*back == m);
  const QString target = fuzz::text(in.ConsumeRandomLengthString(40)).remove(QLatin1Char('|'));
  const QString sender = fuzz::text(in.ConsumeRemainingBytesAsString()).remove(QLatin1Char('|'));
  const auto req = app::ConnectRequest::decode(app::ConnectRequest::encode(target, sender));
  // Removing '|' can leave an id empty, for instance when the bytes were just "|"; such a request
  // must not decode.
  FUZZ_CHECK(req.has_value() == (!target.isEmpty() && !sender.isEmpty()));
  if (req) FUZZ_CHECK(req->targetId == target && req->senderId == sender && !req->extra);
  return 0;
}
