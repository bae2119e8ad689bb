/*
 * Shares one cursor reply between a writing process and polling readers through a mapped section,
 * guarded by a sequence counter instead of a lock. Create maps the section and leaves the sequence
 * even; each Publish makes it odd, stores the reply word by word and makes it even again. Read
 * copies the words and keeps them only if the sequence was even and did not change meanwhile. The
 * release and acquire fences on the two sides pair up, so changing one side's order breaks the
 * other.
 */
#include "platform/devices/vdd_cursor_state.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/security/identity.h"
#include "platform/sync/named_section.h"
#include "platform/sync/shm_object.h"

namespace platform::vdd {
namespace {

// The reply is moved as 32-bit words, 200 / 4 = 50, so that each can be loaded and stored
// atomically; a size that is no multiple of 4 would lose its tail.
constexpr size_t kInfoWords = sizeof(VddCursorInfo) / sizeof(uint32_t);
static_assert(sizeof(VddCursorInfo) % sizeof(uint32_t) == 0);
constexpr int64_t kAliveCheckUs = 100'000;
// Bounds the retries, as a writer that died in mid-update leaves the sequence odd for good.
constexpr int kReadTries = 64;

uint32_t LoadWord(const uint32_t* w, int order) { return __atomic_load_n(w, order); }
void StoreWord(uint32_t* w, uint32_t v, int order) { __atomic_store_n(w, v, order); }

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> CursorStateNameForEvent(const char16_t* eventName, size_t cap) {
  static constexpr char kPrefix[] = "Global\\QelVddCursor_";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (!eventName) return std::nullopt;
  size_t n = 0;
  while (n < cap && eventName[n] != 0) ++n;
  // The prefix has 20 units, so exactly 28 are accepted. A name without a NUL stops at cap and
  // passes only if cap is 28.
  if (n != kPrefixLength + 8) return std::nullopt;
  for (size_t i = 0; i < kPrefixLength; ++i)
    if (eventName[i] != char16_t(static_cast<unsigned char>(kPrefix[i]))) return std::nullopt;
  uint32_t token = 0;
  for (size_t i = kPrefixLength; i < n; ++i) {
    const char16_t c = eventName[i];
    uint32_t digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return std::nullopt;
    // Eight digits fill the 32 bits exactly, so nothing is shifted out: "0000001F" gives 1, then 1
    // << 4 | 15 = 31. Lower-case digits are refused above.
    token = token << 4 | digit;
  }
  char name[64];
  std::snprintf(name, sizeof name, kCursorStateNameFormat, token);
  return std::string(name);
}

// ---- writer ----

std::unique_ptr<CursorStateWriter> CursorStateWriter::Create(uint32_t token, const std::string& sddl,
                                                             int* win32Error) {
  char name[64];
  std::snprintf(name, sizeof name, kCursorStateNameFormat, token);
  int error = 0;
  std::unique_ptr<CursorStateWriter> w(new CursorStateWriter());
  w->section_ = NamedSection::Create(name, sddl, sizeof(VddCursorState), &error);
  if (w->section_) w->view_ = w->section_->Map(sizeof(VddCursorState), true, &error);
  // Catches both failures, since view_ also stays null when the section could not be created.
  if (!w->view_) {
    if (win32Error) *win32Error = error;
    return nullptr;
  }
  if (win32Error) *win32Error = 0;
  auto* s = reinterpret_cast<VddCursorState*>(w->view_->data());
  w->state_ = s;
  // Taken over from an earlier writer: whatever it left is written anew, from an even sequence.
  uint32_t seq = LoadWord(&s->sequence, __ATOMIC_RELAXED);
  // Odd whatever was there: 6 becomes 7, and a 7 left by an interrupted writer stays 7; both end
  // at 8 below.
  StoreWord(&s->sequence, seq | 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  s->writerPid = static_cast<uint32_t>(::getpid());
  s->writerStart = shm::SelfStartTime();
  std::memset(&s->info, 0, sizeof s->info);
  StoreWord(&s->magic, kCursorStateMagic, __ATOMIC_RELAXED);
  StoreWord(&s->sequence, (seq | 1) + 1, __ATOMIC_RELEASE);
  return w;
}

// Defined here because the header only forward-declares the section and view types, which
// unique_ptr must see complete to delete.
CursorStateWriter::~CursorStateWriter() = default;

// Calls must not overlap: two at once could start from the same sequence and let a mixed reply
// pass as whole. With sequence 8, readers see 9 during the copy and 10 after it.
void CursorStateWriter::Publish(const VddCursorInfo& info) {
  VddCursorState* s = state_;
  const uint32_t seq = LoadWord(&s->sequence, __ATOMIC_RELAXED);
  StoreWord(&s->sequence, seq + 1, __ATOMIC_RELAXED);
  // Keeps the words below from becoming visible ahead of the odd sequence.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  uint32_t words[kInfoWords];
  std::memcpy(words, &info, sizeof words);
  auto* to = reinterpret_cast<uint32_t*>(&s->info);
  for (size_t i = 0; i < kInfoWords; ++i) StoreWord(&to[i], words[i], __ATOMIC_RELAXED);
  StoreWord(&s->sequence, seq + 2, __ATOMIC_RELEASE);
}

// ---- reader ----

std::unique_ptr<CursorStateReader> CursorStateReader::Open(const std::string& name, int* win32Error) {
  int error = 0;
  std::unique_ptr<CursorStateReader> r(new CursorStateReader());
  r->section_ = NamedSection::Open(name, security::kGenericRead, &error);
  if (r->section_ && r->section_->Size() >= sizeof(VddCursorState))
    r->view_ = r->section_->Map(sizeof(VddCursorState), false, &error);
  if (!r->view_) {
    if (win32Error) *win32Error = error ? error : 87;  // ERROR_INVALID_PARAMETER: too small
    return nullptr;
  }
  if (win32Error) *win32Error = 0;
  r->state_ = reinterpret_cast<const VddCursorState*>(r->view_->data());
  return r;
}

// The reader does not own the bytes, so they must outlive it. With no section_, Read skips the
// check on the writer's process.
std::unique_ptr<CursorStateReader> CursorStateReader::Over(const uint8_t* bytes, size_t size) {
  if (!bytes || size < sizeof(VddCursorState) || reinterpret_cast<uintptr_t>(bytes) % alignof(VddCursorState) != 0)
    return nullptr;
  std::unique_ptr<CursorStateReader> r(new CursorStateReader());
  r->state_ = reinterpret_cast<const VddCursorState*>(bytes);
  return r;
}

CursorStateReader::~CursorStateReader() = default;

bool CursorStateReader::Read(VddCursorInfo* out) {
  const VddCursorState* s = state_;
  if (writerGone_ || LoadWord(&s->magic, __ATOMIC_ACQUIRE) != kCursorStateMagic) return false;
  uint32_t words[kInfoWords];
  const auto* from = reinterpret_cast<const uint32_t*>(&s->info);
  bool copied = false;
  uint32_t pid = 0;
  uint64_t start = 0;
  for (int attempt = 0; attempt < kReadTries && !copied; ++attempt) {
    const uint32_t before = LoadWord(&s->sequence, __ATOMIC_ACQUIRE);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    for (size_t i = 0; i < kInfoWords; ++i) words[i] = LoadWord(&from[i], __ATOMIC_RELAXED);
    pid = LoadWord(&s->writerPid, __ATOMIC_RELAXED);
    start = __atomic_load_n(&s->writerStart, __ATOMIC_RELAXED);
    // Keeps the copy above ahead of the second sequence load; without it a word read late could
    // slip past the comparison.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    copied = LoadWord(&s->sequence, __ATOMIC_RELAXED) == before;
  }
  if (!copied) return false;
  const int64_t now = SteadyMicros();
  // INT64_MIN is tested first because subtracting it from now would overflow. Between checks a
  // dead writer's last reply is still returned.
  if (section_ && (aliveCheckedAt_ == INT64_MIN || now - aliveCheckedAt_ >= kAliveCheckUs)) {
    aliveCheckedAt_ = now;
    // The start time goes with the pid because the system can reuse a pid.
    if (!shm::ProcessAlive(static_cast<pid_t>(pid), start)) {
      // Final for this reader: even if a new writer takes the section over, it must be opened
      // again.
      writerGone_ = true;
      return false;
    }
  }
  // out is written only here, so a failed Read leaves the caller's copy unchanged.
  std::memcpy(out, words, sizeof words);
  return true;
}

}  // namespace platform::vdd
