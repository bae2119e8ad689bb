/*
 * Turns an environment setting into a simulated identity, a list of SIDs, and decides what that
 * identity may do under an SDDL access list. CurrentIdentity reads QEL_IDENTITY, has ParseIdentity
 * build the SIDs and keeps the result per setting in a map guarded by a mutex. AccessAllowed and
 * ValidSecurityDescriptor share Parse, which turns the text into ordered Ace entries and rejects
 * the whole descriptor at the first part it does not know. DefaultSecurityDescriptor writes text
 * in that same grammar and relies on ParseIdentity putting the identity's own SID first.
 */
#include "platform/security/identity.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/base/fnv.h"

namespace platform::security {
namespace {

std::string ConsoleUser() {
  const char* v = std::getenv("QEL_CONSOLE_USER");
  return v && *v ? std::string(v) : std::string("console");
}

// digit tells whether the last character read was a digit, so a dash must follow a digit and the
// text must end in one: "S-1-5-18" passes, "S-1-5-" and "S-1-5--18" do not.
bool ValidSid(const std::string& s) {
  // S-1-<authority>(-<sub>)*
  if (s.size() < 5 || s.compare(0, 4, "S-1-") != 0) return false;
  bool digit = false;
  for (size_t i = 4; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digit = true;
    } else if (s[i] == '-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

struct Ace {
  bool allow = true;
  uint32_t mask = 0;
  std::string sid;
};

// GA stands for the three other generic rights.
uint32_t Expand(uint32_t mask) {
  // GA, 0x10000000, becomes 0xE0000000. AccessAllowed expands both the request and the entries, so
  // a request for GA is also met by separate GR, GW and GX grants.
  if (mask & kGenericAll) mask |= kGenericRead | kGenericWrite | kGenericExecute;
  return mask & ~kGenericAll;
}

bool ParseRights(const std::string& text, uint32_t* mask) {
  *mask = 0;
  if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0)) {
    // Ten characters are the prefix and eight hex digits, as many as fit in 32 bits, so the shift
    // below never pushes a digit out.
    if (text.size() > 10) return false;
    uint32_t v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      char c = text[i];
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else return false;
      v = (v << 4) | d;
    }
    *mask = v;
    return true;
  }
  // Named rights are read in pairs of letters, so "GRGW" gives 0xC0000000, while an empty or
  // odd-length text fails.
  if (text.empty() || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string r = text.substr(i, 2);
    if (r == "GA") *mask |= kGenericAll;
    else if (r == "GR") *mask |= kGenericRead;
    else if (r == "GW") *mask |= kGenericWrite;
    else if (r == "GX") *mask |= kGenericExecute;
    else return false;
  }
  return true;
}

bool ParseTrustee(const std::string& text, std::string* sid) {
  static const std::map<std::string, std::string> aliases = {
      {"SY", kSidSystem}, {"BA", kSidAdministrators}, {"IU", kSidInteractive}, {"LS", kSidLocalService}, {"WD", "S-1-1-0"}};
  auto it = aliases.find(text);
  if (it != aliases.end()) {
    *sid = it->second;
    return true;
  }
  if (!ValidSid(text)) return false;
  *sid = text;
  return true;
}

bool Parse(const std::string& sddl, std::vector<Ace>* aces, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (sddl.compare(0, 2, "D:") != 0) return fail("the descriptor has no DACL (\"D:\")");
  size_t pos = 2;
  while (pos < sddl.size() && sddl[pos] != '(') {
    if (sddl[pos] != 'P') return fail("unknown DACL flag at " + std::to_string(pos));
    ++pos;
  }
  while (pos < sddl.size()) {
    if (sddl[pos] != '(') return fail("expected '(' at " + std::to_string(pos));
    size_t end = sddl.find(')', pos);
    if (end == std::string::npos) return fail("unterminated entry at " + std::to_string(pos));
    std::vector<std::string> fields;
    size_t start = pos + 1;
    for (;;) {
      size_t semi = sddl.find(';', start);
      // A semicolon beyond the closing parenthesis belongs to a later entry, so the last field
      // ends at the parenthesis. "(A;;GA;;;SY)" splits into A, empty, GA, empty, empty and SY.
      if (semi == std::string::npos || semi > end) {
        fields.push_back(sddl.substr(start, end - start));
        break;
      }
      fields.push_back(sddl.substr(start, semi - start));
      start = semi + 1;
    }
    if (fields.size() != 6) return fail("an entry needs six fields at " + std::to_string(pos));
    Ace ace;
    if (fields[0] == "A") ace.allow = true;
    else if (fields[0] == "D") ace.allow = false;
    else return fail("unknown entry type \"" + fields[0] + "\"");
    if (!fields[1].empty() || !fields[3].empty() || !fields[4].empty())
      return fail("entry flags and object types are not supported");
    if (!ParseRights(fields[2], &ace.mask)) return fail("bad rights \"" + fields[2] + "\"");
    if (!ParseTrustee(fields[5], &ace.sid)) return fail("bad trustee \"" + fields[5] + "\"");
    aces->push_back(std::move(ace));
    pos = end + 1;
  }
  return true;
}

bool Has(const Identity& who, const std::string& sid) {
  if (sid == "S-1-1-0") return true;  // everyone
  for (const auto& s : who.sids)
    if (s == sid) return true;
  return false;
}

}  // namespace

std::string UserSid(const std::string& user) { return "S-1-5-21-4242-" + std::to_string(Fnv1a32(user)); }

std::string ConsoleUserSid() { return UserSid(ConsoleUser()); }

bool ParseIdentity(const std::string& text, Identity* out) {
  Identity id;
  if (text == "system") {
    id.sids = {kSidSystem, kSidAdministrators};
  } else if (text == "service") {
    id.sids = {kSidLocalService};
  } else {
    const size_t colon = text.find(':');
    // Without a colon, substr gets npos as its length and takes the whole text, so "admin" still
    // yields the kind admin.
    const std::string kind = text.substr(0, colon);
    if (kind != "user" && kind != "admin") return false;
    if (colon == std::string::npos) {
      id.user = ConsoleUser();
    } else {
      id.user = text.substr(colon + 1);
      if (id.user.empty()) return false;
    }
    id.sids = {UserSid(id.user), kSidInteractive};
    if (kind == "admin") id.sids.push_back(kSidAdministrators);
  }
  *out = std::move(id);
  return true;
}

const Identity& CurrentIdentity() {
  static std::mutex mutex;
  static std::map<std::string, Identity> seen;  // nodes stay put, so references stay valid
  const char* v = std::getenv("QEL_IDENTITY");
  const std::string text = v ? std::string(v) : std::string("user:console");
  std::lock_guard lock(mutex);
  auto it = seen.find(text);
  if (it != seen.end()) return it->second;
  Identity id;
  if (!ParseIdentity(text, &id)) {
    std::fprintf(stderr, "QEL_IDENTITY \"%s\" is not a known identity; running without any SID\n", text.c_str());
    id = Identity{};
  }
  // The identity without SIDs is stored too, so the message for a malformed value is printed once
  // per distinct value, not on each call.
  return seen.emplace(text, std::move(id)).first->second;
}

bool ValidSecurityDescriptor(const std::string& sddl, std::string* error) {
  std::vector<Ace> aces;
  return Parse(sddl, &aces, error);
}

bool AccessAllowed(const std::string& sddl, const Identity& who, uint32_t desired, std::string* error) {
  std::vector<Ace> aces;
  if (!Parse(sddl, &aces, error)) return false;
  // remaining holds the bits still to be granted. For GR and GW, 0xC0000000, an allow entry for GR
  // leaves 0x40000000; a later deny of GR then changes nothing, but a deny of GW refuses.
  uint32_t remaining = Expand(desired);
  if (remaining == 0) return true;
  for (const auto& ace : aces) {
    if (!Has(who, ace.sid)) continue;
    const uint32_t bits = Expand(ace.mask);
    if (!ace.allow) {
      if (bits & remaining) return false;
    } else {
      remaining &= ~bits;
      if (remaining == 0) return true;
    }
  }
  // Bits left after the last entry mean refusal, so "D:" with no entries grants nothing.
  return false;
}

std::string DefaultSecurityDescriptor(const Identity& creator) {
  std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  // SYSTEM is covered by the fixed entries, so only a user SID or the local service adds one; an
  // identity without SIDs adds none.
  if (!creator.sids.empty() && creator.sids.front().compare(0, 8, "S-1-5-21") == 0)
    sddl += "(A;;GA;;;" + creator.sids.front() + ")";
  else if (!creator.sids.empty() && creator.sids.front() == kSidLocalService)
    sddl += "(A;;GA;;;LS)";
  return sddl;
}

}  // namespace platform::security
