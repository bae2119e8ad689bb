#include "host/links/wifi_direct/owner/owner_support.h"

#include <algorithm>

namespace host::wfd {

namespace {

// Long enough that a waiter mostly sleeps; the holder's release wakes it at once.
constexpr uint64_t kBatonSliceMs = 100;

bool Hidden(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return true;
  // Bidirectional marks, embeddings, overrides and isolates; line and paragraph separators.
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

// Length of the UTF-8 sequence at s[i] and its code point; 0 when it is no valid sequence.
size_t Utf8At(const std::string& s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void ClockBaton::Acquire() {
  while (busy_.exchange(true)) WfdTime().SleepUnless(kBatonSliceMs, [this] { return !busy_.load(); });
}

void ClockBaton::Release() {
  busy_.store(false);
  WfdTime().Notify();
}

std::string LogSafeName(const std::string& name) {
  std::string out;
  out.reserve(std::min(name.size(), kLogNameBytes) + 3);
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    const size_t n = Utf8At(name, i, cp);
    const size_t take = n == 0 ? 1 : n;
    if (i + take > kLogNameBytes) {
      out += "…";
      break;
    }
    if (n == 0 || Hidden(cp)) {
      out.push_back('?');
    } else {
      out.append(name, i, n);
    }
    i += take;
  }
  return out;
}

}  // namespace host::wfd
