/*
 * Supplies the body of the clock-based lock and turns a peer's name into text fit for a single log
 * line.
 */
#include "host/links/wifi_direct/owner/owner_support.h"

#include <algorithm>

#include "host/links/wifi_direct/wifi_direct_state.h"

namespace host::wfd {

namespace {

// Long enough that a waiter mostly sleeps; the holder's release wakes it at once.
constexpr uint64_t kBatonSliceMs = 100;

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
    size_t n = 0;
    const uint32_t cp = DecodeUtf8(name, i, &n);
    const size_t take = n == 0 ? 1 : n;
    // The limit counts input bytes: a three-byte character at offset 94 would reach 97, above 96,
    // so the whole character gives way to the ellipsis.
    if (i + take > kLogNameBytes) {
      out += "…";
      break;
    }
    if (n == 0 || UnshownInLog(cp)) {
      out.push_back('?');
    } else {
      out.append(name, i, n);
    }
    i += take;
  }
  return out;
}

}  // namespace host::wfd
