/*
 * Converts the in-memory State to JSON text and back, and holds the small lookups on a State.
 * Parse limits the size and nesting of the raw bytes before building a JSON tree, then copies each
 * field through helpers that tolerate missing or wrongly typed values. Serialize writes the same
 * keys, so a field added to one must be added to the other. Text and TextFrom are the matching
 * pair that carries strings in both the state and the journal lines. Nothing here opens a file or
 * takes a lock: a caller that reads, changes and writes back must hold the lock over all three
 * steps.
 */
#include "platform/radio/wifi_direct_state.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace platform::wfd::airstate {
namespace {

using nlohmann::json;

// Leaves room above what Serialize produces. Its deepest text is a hex address in a fromId pair, 8
// levels down: root, fromId array, entry, items, item, pairs, pair, hex object.
constexpr int kMaxDepth = 16;

// Decodes each sequence to its code point, because the byte pattern alone doesn't show overlong
// forms or surrogates. For example C3 A9 gives (3 << 6) | 0x29 = 0xE9 and passes. Empty text is
// valid.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the text
    // is refused before the loop reads past it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses code points that would fit in fewer bytes (C0 80 decodes to 0, below 0x80), values
    // above the Unicode maximum, and the surrogate range.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

const char kHex[] = "0123456789abcdef";

// Texts are kept as given: valid UTF-8 as a JSON string, anything else as {"hex": ...}.
json Text(const std::string& s) {
  // The check has to come first: json's dump() throws on a string that is not valid UTF-8, which
  // would make a single odd name fail the whole write.
  if (ValidUtf8(s)) return s;
  std::string hex;
  hex.reserve(s.size() * 2);
  for (unsigned char c : s) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return json{{"hex", hex}};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses Text. A number, null or other unexpected value gives an empty string, as does a hex
// object with a bad digit anywhere; no partly decoded text is returned.
std::string TextFrom(const json& j) {
  std::string out;
  if (j.is_string()) {
    out = j.get<std::string>();
  } else if (j.is_object()) {
    auto it = j.find("hex");
    if (it == j.end() || !it->is_string()) return {};
    const auto& hex = it->get_ref<const std::string&>();
    // Takes two digits at a time and ignores an odd one at the end: "414" gives the single byte
    // 0x41.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      const int hi = HexDigit(hex[i]);
      const int lo = HexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) return {};
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
  }
  // The limit counts bytes, not characters, so the cut can split a UTF-8 sequence; Text then
  // stores the shortened string as hex.
  if (out.size() > kMaxText) out.resize(kMaxText);
  return out;
}

// Null when obj is not an object or lacks the key, so callers needn't check an array element's
// type first. The pointer refers into obj and lasts only as long as obj is alive and unchanged.
const json* Field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string Str(const json& obj, const char* key) {
  const json* f = Field(obj, key);
  return f ? TextFrom(*f) : std::string();
}

// Keeps "not set" apart from "set to empty": a missing or null field gives none, while "" gives an
// empty string.
std::optional<std::string> OptStr(const json& obj, const char* key) {
  const json* f = Field(obj, key);
  if (!f || f->is_null()) return std::nullopt;
  return TextFrom(*f);
}

// Reads a number or bool strictly, with no conversion between types: 1 is not true, and 3.0 is not
// an integer. The type of the fallback picks T, which is why 64-bit fields pass int64_t{0}.
template <class T>
T Num(const json& obj, const char* key, T fallback) {
  const json* f = Field(obj, key);
  if (!f) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return f->is_boolean() ? f->get<bool>() : fallback;
  } else {
    if (f->is_number_integer()) {
      if (f->is_number_unsigned()) {
        // Non-negative integers are parsed as unsigned, so they are compared as uint64_t before
        // narrowing. An HRESULT must therefore be stored signed: 0x80004003 reads back from
        // -2147467261, but 2147500035 is too large for int32_t and gives the fallback.
        const auto v = f->get<uint64_t>();
        return v <= static_cast<uint64_t>(std::numeric_limits<T>::max()) ? static_cast<T>(v) : fallback;
      }
      const auto v = f->get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return fallback;
      return static_cast<T>(v);
    }
    return fallback;
  }
}

// The elements of an array field, at most cap.
template <class F>
void Each(const json& obj, const char* key, size_t cap, F fn) {
  const json* f = Field(obj, key);
  if (!f || !f->is_array()) return;
  size_t n = 0;
  for (const auto& e : *f) {
    // Counts elements seen, not elements kept, so entries that fn rejects use up the cap too.
    if (n++ >= cap) break;
    fn(e);
  }
}

json OutcomeJson(const OutcomeRec& o) {
  return {{"kind", o.kind}, {"status", o.status}, {"hr", o.hr}, {"message", Text(o.message)}, {"delayMs", o.delayMs}};
}

// Num runs before the clamp, so the two limits act differently: a delayMs of 4000000 is clamped to
// 3600000, but 5000000000 doesn't fit an int and becomes 0. The status and hr values pass through
// unclamped.
OutcomeRec OutcomeFrom(const json& j) {
  OutcomeRec o;
  o.kind = std::clamp(Num(j, "kind", 0), 0, 3);
  o.status = Num(j, "status", 0);
  o.hr = Num(j, "hr", 0);
  o.message = Str(j, "message");
  o.delayMs = std::clamp(Num(j, "delayMs", 0), 0, 3600 * 1000);
  return o;
}

json PairsJson(const std::vector<PairRec>& pairs) {
  json a = json::array();
  for (const auto& p : pairs) {
    json e = json::object();
    // An absent side is left out rather than written as "", so that OptStr reads it back as none.
    if (p.local) e["local"] = Text(*p.local);
    if (p.remote) e["remote"] = Text(*p.remote);
    a.push_back(std::move(e));
  }
  return a;
}

std::vector<PairRec> PairsFrom(const json& obj, const char* key) {
  std::vector<PairRec> out;
  Each(obj, key, kMaxPairs, [&](const json& e) { out.push_back({OptStr(e, "local"), OptStr(e, "remote")}); });
  return out;
}

// Written as an array of id and items, not as an object keyed by id, because an id may need the
// hex form and a JSON key can't be an object. Queues that have run empty are dropped here.
template <class Rec, class F>
json QueueMapJson(const std::map<std::string, std::deque<Rec>>& m, F toJson) {
  json a = json::array();
  for (const auto& [id, q] : m) {
    if (q.empty()) continue;
    json items = json::array();
    for (const auto& r : q) items.push_back(toJson(r));
    a.push_back({{"id", Text(id)}, {"items", std::move(items)}});
  }
  return a;
}

template <class Rec, class F>
std::map<std::string, std::deque<Rec>> QueueMapFrom(const json& obj, const char* key, F fromJson) {
  std::map<std::string, std::deque<Rec>> m;
  Each(obj, key, kMaxScriptIds, [&](const json& e) {
    // Entries that repeat an id share one queue, in file order.
    auto& q = m[Str(e, "id")];
    Each(e, "items", kMaxScriptsPerId, [&](const json& item) {
      // Each caps a single entry; this check caps the merged queue. Two entries of 40 items under
      // one id end as 64, not 80.
      if (q.size() < kMaxScriptsPerId) q.push_back(fromJson(item));
    });
  });
  return m;
}

json FromIdJson(const FromIdRec& r) {
  json j = OutcomeJson(r.outcome);
  // The key is present whenever hasPairs is set, even for an empty list, because "no pairs given"
  // and "given as none" are different states.
  if (r.hasPairs) j["pairs"] = PairsJson(r.pairs);
  return j;
}

FromIdRec FromIdFrom(const json& j) {
  FromIdRec r;
  r.outcome = OutcomeFrom(j);
  const json* pairs = Field(j, "pairs");
  r.hasPairs = pairs && pairs->is_array();
  if (r.hasPairs) r.pairs = PairsFrom(j, "pairs");
  return r;
}

json HrMapJson(const std::map<std::string, int32_t>& m) {
  json a = json::array();
  for (const auto& [id, hr] : m) a.push_back({{"id", Text(id)}, {"hr", hr}});
  return a;
}

std::map<std::string, int32_t> HrMapFrom(const json& obj, const char* key) {
  std::map<std::string, int32_t> m;
  Each(obj, key, kMaxScriptIds, [&](const json& e) {
    const int32_t hr = Num(e, "hr", 0);
    // An entry in these maps means "fail with this code", so 0, a missing hr or one out of range
    // adds nothing. When an id repeats, its last non-zero code wins.
    if (hr != 0) m[Str(e, "id")] = hr;
  });
  return m;
}

// Nesting deeper than kMaxDepth (outside strings) is refused before parsing.
bool ShallowEnough(std::string_view bytes) {
  int depth = 0;
  bool inString = false;
  bool escape = false;
  for (char c : bytes) {
    // Brackets inside a string are text and don't count. The escape flag keeps \" from ending the
    // string early, and a second backslash clears it again.
    if (inString) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Sixteen open levels pass and the seventeenth is refused. Whether brackets match is not
      // checked here; the parser rejects those that don't.
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

// Like the other Find methods, returns the first match as a pointer into the vector, or null.
// Adding or removing elements of that vector can invalidate it, so look it up again afterwards.
PeerRec* State::FindPeer(std::string_view id) {
  for (auto& p : peers)
    if (p.id == id) return &p;
  return nullptr;
}

LinkRec* State::FindLink(int64_t key) {
  for (auto& l : links)
    if (l.key == key) return &l;
  return nullptr;
}

// A peer can have several links at once. Keys come from NewKey, which counts up, so the highest
// key is the newest link: of keys 4 and 9 it returns 9.
LinkRec* State::PeerLink(std::string_view id) {
  LinkRec* best = nullptr;
  for (auto& l : links)
    if (l.peerId == id && (!best || l.key > best->key)) best = &l;
  return best;
}

PublisherRec* State::FindPublisher(int64_t key) {
  for (auto& p : publishers)
    if (p.key == key) return &p;
  return nullptr;
}

RequestRec* State::FindRequest(int64_t key) {
  for (auto& r : requests)
    if (r.key == key) return &r;
  return nullptr;
}

// Looks only at the pairings list, so an id can be paired while no peer with that id is on the
// air.
bool State::Paired(std::string_view id) const {
  return std::any_of(pairings.begin(), pairings.end(), [&](const PairingRec& p) { return p.id == id; });
}

std::optional<State> Parse(std::string_view bytes) {
  if (bytes.size() > kMaxFileBytes || !ShallowEnough(bytes)) return std::nullopt;
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line tests.
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  State s;
  // Keys start at 1 because records use 0 for "none", as in a request that has no link yet.
  s.nextKey = std::max<int64_t>(1, Num(j, "nextKey", int64_t{1}));
  s.synchronous = Num(j, "synchronous", false);
  Each(j, "procs", kMaxProcs, [&](const json& e) {
    ProcRec p{Num(e, "pid", 0), Str(e, "sock")};
    // 0 stands for "no process" in the owner, target and tablet fields, so it can't be the pid of
    // a listed process.
    if (p.pid > 0) s.procs.push_back(std::move(p));
  });
  Each(j, "peers", kMaxPeers, [&](const json& e) {
    PeerRec p;
    p.id = Str(e, "id");
    p.name = Str(e, "name");
    p.inRange = Num(e, "inRange", true);
    p.owner = Num(e, "owner", 0);
    p.group = Num(e, "group", false);
    p.goIp = Str(e, "goIp");
    s.peers.push_back(std::move(p));
  });
  Each(j, "pairings", kMaxPairings, [&](const json& e) { s.pairings.push_back({Str(e, "id"), Str(e, "name")}); });
  s.createFromId = QueueMapFrom<OutcomeRec>(j, "createFromId", OutcomeFrom);
  s.pair = QueueMapFrom<OutcomeRec>(j, "pair", OutcomeFrom);
  s.unpair = QueueMapFrom<OutcomeRec>(j, "unpair", OutcomeFrom);
  s.fromId = QueueMapFrom<FromIdRec>(j, "fromId", FromIdFrom);
  Each(j, "findAll", kMaxScriptsPerId, [&](const json& e) { s.findAll.push_back(OutcomeFrom(e)); });
  s.failPairs = HrMapFrom(j, "failPairs");
  s.failClose = HrMapFrom(j, "failClose");
  s.failIsPaired = HrMapFrom(j, "failIsPaired");
  Each(j, "publisherSteps", kMaxScriptsPerId, [&](const json& list) {
    std::vector<StepRec> steps;
    if (list.is_array()) {
      for (const auto& e : list) {
        if (steps.size() >= kMaxSteps) break;
        StepRec st;
        st.status = std::clamp(Num(e, "status", 1), 0, 3);
        st.error = std::clamp(Num(e, "error", 0), 0, 2);
        st.reads = std::clamp(Num(e, "reads", 0), 0, 1000000);
        st.event = Num(e, "event", true);
        steps.push_back(st);
      }
    }
    // A list that is not an array still adds an empty entry, so the lists after it keep their
    // place in the queue.
    s.publisherSteps.push_back(std::move(steps));
  });
  s.publisherStartHr = Num(j, "publisherStartHr", 0);
  s.publisherStartMessage = Str(j, "publisherStartMessage");
  s.watcherStartHr = Num(j, "watcherStartHr", 0);
  s.watcherStartMessage = Str(j, "watcherStartMessage");
  s.watcherStopHr = Num(j, "watcherStopHr", 0);
  s.legacySsid = OptStr(j, "legacySsid");
  s.legacyPassphrase = OptStr(j, "legacyPassphrase");
  Each(j, "publishers", kMaxPublishers, [&](const json& e) {
    PublisherRec p;
    p.key = Num(e, "key", int64_t{0});
    p.owner = Num(e, "owner", 0);
    p.status = std::clamp(Num(e, "status", 0), 0, 3);
    p.name = Str(e, "name");
    p.legacy = Num(e, "legacy", false);
    p.autoGo = Num(e, "autoGo", false);
    p.listen = std::clamp(Num(e, "listen", 0), 0, 2);
    p.eventSeq = Num(e, "eventSeq", int64_t{0});
    p.eventStatus = std::clamp(Num(e, "eventStatus", 0), 0, 3);
    p.eventError = std::clamp(Num(e, "eventError", 0), 0, 2);
    s.publishers.push_back(std::move(p));
  });
  Each(j, "requests", kMaxRequests, [&](const json& e) {
    RequestRec r;
    r.key = Num(e, "key", int64_t{0});
    r.peerId = Str(e, "peerId");
    r.name = Str(e, "name");
    r.owner = Num(e, "owner", 0);
    r.target = Num(e, "target", 0);
    // The clamp comes before the cast, so the enum holds one of its four named values: a stored 7
    // becomes Linked.
    r.state = static_cast<RequestState>(std::clamp(Num(e, "state", 0), 0, 3));
    r.link = Num(e, "link", int64_t{0});
    s.requests.push_back(std::move(r));
  });
  Each(j, "links", kMaxLinks, [&](const json& e) {
    LinkRec l;
    l.key = Num(e, "key", int64_t{0});
    l.peerId = Str(e, "peerId");
    l.pc = Num(e, "pc", 0);
    l.tablet = Num(e, "tablet", 0);
    l.pcGroup = Num(e, "pcGroup", false);
    l.pcIp = Str(e, "pcIp");
    l.tabletIp = Str(e, "tabletIp");
    const json* pairs = Field(e, "pairs");
    // An empty array still sets hasPairs, which means scripted pairs replace the addresses even
    // when there are none.
    l.hasPairs = pairs && pairs->is_array();
    if (l.hasPairs) l.pairs = PairsFrom(e, "pairs");
    l.connectedSeq = Num(e, "connectedSeq", int64_t{0});
    s.links.push_back(std::move(l));
  });
  return s;
}

// Must write every field that is to last: the file is replaced as a whole, so a field left out
// here is gone after the next change. Lists are written in full; the caps apply when Parse reads
// them.
std::string Serialize(const State& s) {
  json j = json::object();
  j["nextKey"] = s.nextKey;
  j["synchronous"] = s.synchronous;
  json procs = json::array();
  for (const auto& p : s.procs) procs.push_back({{"pid", p.pid}, {"sock", Text(p.sock)}});
  j["procs"] = std::move(procs);
  json peers = json::array();
  for (const auto& p : s.peers)
    peers.push_back({{"id", Text(p.id)},
                     {"name", Text(p.name)},
                     {"inRange", p.inRange},
                     {"owner", p.owner},
                     {"group", p.group},
                     {"goIp", Text(p.goIp)}});
  j["peers"] = std::move(peers);
  json pairings = json::array();
  for (const auto& p : s.pairings) pairings.push_back({{"id", Text(p.id)}, {"name", Text(p.name)}});
  j["pairings"] = std::move(pairings);
  j["createFromId"] = QueueMapJson(s.createFromId, OutcomeJson);
  j["pair"] = QueueMapJson(s.pair, OutcomeJson);
  j["unpair"] = QueueMapJson(s.unpair, OutcomeJson);
  j["fromId"] = QueueMapJson(s.fromId, FromIdJson);
  json findAll = json::array();
  for (const auto& o : s.findAll) findAll.push_back(OutcomeJson(o));
  j["findAll"] = std::move(findAll);
  j["failPairs"] = HrMapJson(s.failPairs);
  j["failClose"] = HrMapJson(s.failClose);
  j["failIsPaired"] = HrMapJson(s.failIsPaired);
  json steps = json::array();
  for (const auto& list : s.publisherSteps) {
    json a = json::array();
    for (const auto& st : list)
      a.push_back({{"status", st.status}, {"error", st.error}, {"reads", st.reads}, {"event", st.event}});
    steps.push_back(std::move(a));
  }
  j["publisherSteps"] = std::move(steps);
  j["publisherStartHr"] = s.publisherStartHr;
  j["publisherStartMessage"] = Text(s.publisherStartMessage);
  j["watcherStartHr"] = s.watcherStartHr;
  j["watcherStartMessage"] = Text(s.watcherStartMessage);
  j["watcherStopHr"] = s.watcherStopHr;
  // Written only when set, since an absent key is what Parse reads as none.
  if (s.legacySsid) j["legacySsid"] = Text(*s.legacySsid);
  if (s.legacyPassphrase) j["legacyPassphrase"] = Text(*s.legacyPassphrase);
  json publishers = json::array();
  for (const auto& p : s.publishers)
    publishers.push_back({{"key", p.key},
                          {"owner", p.owner},
                          {"status", p.status},
                          {"name", Text(p.name)},
                          {"legacy", p.legacy},
                          {"autoGo", p.autoGo},
                          {"listen", p.listen},
                          {"eventSeq", p.eventSeq},
                          {"eventStatus", p.eventStatus},
                          {"eventError", p.eventError}});
  j["publishers"] = std::move(publishers);
  json requests = json::array();
  for (const auto& r : s.requests)
    requests.push_back({{"key", r.key},
                        {"peerId", Text(r.peerId)},
                        {"name", Text(r.name)},
                        {"owner", r.owner},
                        {"target", r.target},
                        {"state", static_cast<int>(r.state)},
                        {"link", r.link}});
  j["requests"] = std::move(requests);
  json links = json::array();
  for (const auto& l : s.links) {
    json e = {{"key", l.key},           {"peerId", Text(l.peerId)},     {"pc", l.pc},
              {"tablet", l.tablet},     {"pcGroup", l.pcGroup},         {"pcIp", Text(l.pcIp)},
              {"tabletIp", Text(l.tabletIp)}, {"connectedSeq", l.connectedSeq}};
    if (l.hasPairs) e["pairs"] = PairsJson(l.pairs);
    links.push_back(std::move(e));
  }
  j["links"] = std::move(links);
  return j.dump();
}

// dump() escapes control characters, so a line break inside the entry becomes \n in the text and
// the one added here is the only real one. ParseJournal relies on that to split entries.
std::string JournalLine(const std::string& entry) { return Text(entry).dump() + "\n"; }

std::vector<std::string> ParseJournal(std::string_view bytes) {
  std::vector<std::string> out;
  // Keeps the end of an oversized journal, so the newest entries survive. The cut may fall inside
  // a line, and what is left of that line is skipped if it doesn't parse.
  if (bytes.size() > kMaxFileBytes) bytes = bytes.substr(bytes.size() - kMaxFileBytes);
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    // A last line without its line break is still read; if it was only partly written and doesn't
    // parse, it is skipped like any other bad line.
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || !ShallowEnough(line)) continue;
    json j = json::parse(line.begin(), line.end(), nullptr, false);
    // Only the two forms that Text writes are accepted. A bad line is passed over without ending
    // the read, so the entries after it are still returned in order.
    if (j.is_discarded() || !(j.is_string() || j.is_object())) continue;
    out.push_back(TextFrom(j));
  }
  return out;
}

}  // namespace platform::wfd::airstate
