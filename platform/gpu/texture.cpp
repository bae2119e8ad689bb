// Textures: formats and layout, the keyed mutex, and sharing by name.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/gpu/gpu_internal.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"

namespace platform::gpu {

// Returns 0 for planar formats as well as unknown ones, since no single pixel size describes them.
// KnownFormat depends on that 0 and tests the planar formats separately.
uint32_t BytesPerPixel(Format f) {
  switch (f) {
    case FORMAT_R16G16B16A16_FLOAT: return 8;
    case FORMAT_R16G16_UNORM: return 4;
    case FORMAT_R8G8_UNORM: return 2;
    case FORMAT_R16_UNORM: return 2;
    case FORMAT_R8_UNORM: return 1;
    case FORMAT_B8G8R8A8_UNORM:
    case FORMAT_B8G8R8A8_TYPELESS:
    case FORMAT_B8G8R8A8_UNORM_SRGB: return 4;
    default: return 0;
  }
}

// Converts on the raw bits, rounding to nearest with ties to even. For example 1.0f is 0x3F800000,
// and (0x3F800000 - 0x38000000) >> 13 gives 0x3C00, which is 1.0 as a half.
uint16_t FloatToHalf(float value) {
  uint32_t x;
  std::memcpy(&x, &value, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t absx = x & 0x7FFFFFFFu;
  // Infinity keeps an empty mantissa. A NaN gets one mantissa bit set, because shifting its
  // payload down could leave zero and turn it into infinity.
  if (absx >= 0x7F800000u) return static_cast<uint16_t>(sign | 0x7C00u | (absx > 0x7F800000u ? 0x200u : 0));
  if (absx >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds past the largest half
  // 0x38800000 is 2^-14, the smallest normal half. Below 2^-25 (0x33000000) the value is under
  // half of the smallest subnormal and becomes a signed zero; the early return also keeps the
  // shift below at 24 or less.
  if (absx < 0x38800000u) {
    // Subnormal half (or zero): shift the full mantissa into place, round to nearest even.
    if (absx < 0x33000000u) return static_cast<uint16_t>(sign);
    const uint32_t mant = (absx & 0x7FFFFFu) | 0x800000u;
    // The shift puts the result in units of 2^-24. For 2^-24 itself the exponent field is 103, so
    // the shift is 23 and 0x800000 >> 23 gives 1.
    const int shift = 126 - static_cast<int>(absx >> 23);  // 14..24
    uint32_t h = mant >> shift;
    const uint32_t rest = mant & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    // Rounding up from 0x3FF gives 0x400, which is exactly the smallest normal half, so the carry
    // needs no special case.
    if (rest > half || (rest == half && (h & 1))) ++h;
    return static_cast<uint16_t>(sign | h);
  }
  // Subtracting 112 << 23 moves the exponent from bias 127 to bias 15. A rounding carry out of the
  // mantissa raises the exponent correctly, and the earlier upper bound keeps it from reaching
  // infinity.
  uint32_t h = ((absx - 0x38000000u) >> 13);
  const uint32_t rest = absx & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

// The widening is exact, as every half has a float equal to it.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  const uint32_t mant = h & 0x3FFu;
  uint32_t x;
  if (exp == 0) {
    if (mant == 0) {
      x = sign;
    } else {
      // A subnormal half is mant * 2^-24, which is a normal float, so ldexp works out the new
      // exponent; the sign is added afterwards on the bits.
      float f = std::ldexp(static_cast<float>(mant), -24);
      std::memcpy(&x, &f, 4);
      x |= sign;
    }
  } else if (exp == 31) {
    // The top exponent stays the top exponent: an empty mantissa is infinity, and a NaN keeps its
    // payload in the high bits.
    x = sign | 0x7F800000u | (mant << 13);
  } else {
    // 112 is the difference of the two biases: 0x3C00 has exponent 15, which becomes 127, giving
    // 1.0f.
    x = sign | ((exp + 112) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

namespace detail {

bool Planar(Format f) { return f == FORMAT_NV12 || f == FORMAT_P010; }

bool KnownFormat(uint32_t f) { return BytesPerPixel(static_cast<Format>(f)) != 0 || Planar(static_cast<Format>(f)); }

// Maps the three B8G8R8A8 variants to one value so that they compare equal; any other format is a
// family of its own.
uint32_t FormatFamily(Format f) {
  if (f == FORMAT_B8G8R8A8_UNORM || f == FORMAT_B8G8R8A8_TYPELESS || f == FORMAT_B8G8R8A8_UNORM_SRGB)
    return FORMAT_B8G8R8A8_TYPELESS;
  return f;
}

// The pitch is the row size rounded up to a multiple of 256: a B8G8R8A8 row of 100 pixels is 400
// bytes and gets a pitch of 512.
Layout LayoutOf(const TextureDesc& d) {
  Layout l;
  if (Planar(d.format)) {
    l.rowBytes = d.width * (d.format == FORMAT_P010 ? 2 : 1);
    // The half-height chroma plane follows the luma plane at the same pitch, so a height of 1080
    // gives 1620 rows.
    l.rows = d.height + d.height / 2;
  } else {
    l.rowBytes = d.width * BytesPerPixel(d.format);
    l.rows = d.height;
  }
  l.pitch = (l.rowBytes + 255u) & ~255u;
  // Widened before multiplying, so the product is formed in size_t rather than in 32 bits.
  l.sliceBytes = size_t{l.pitch} * l.rows;
  return l;
}

namespace {

struct LegacyEntry {
  // Weak, so that an entry doesn't keep a texture's memory alive; the Storage destructor removes
  // the entry.
  std::weak_ptr<Storage> storage;
  TextureDesc desc;
  uint64_t luid = 0;
};
std::mutex legacyMu;
// Never destroyed: textures held by static objects may go after the table would.
std::map<uintptr_t, LegacyEntry>& LegacyTable() {
  static auto* table = new std::map<uintptr_t, LegacyEntry>;
  return *table;
}
// Handle values look like the system's: non-zero multiples of 4, never reused.
uintptr_t nextLegacy = 0x40000000;

}  // namespace

// The handle is also stored in the storage, which is how the destructor knows which entry to
// erase. The lock covers both the counter and the table.
uintptr_t AddLegacyHandle(const std::shared_ptr<Storage>& storage, const TextureDesc& desc, uint64_t luid) {
  std::lock_guard lock(legacyMu);
  const uintptr_t h = nextLegacy;
  nextLegacy += 4;
  LegacyTable()[h] = LegacyEntry{storage, desc, luid};
  storage->legacyHandle = h;
  return h;
}

std::shared_ptr<Storage> FindLegacyHandle(uintptr_t handle, TextureDesc* desc, uint64_t* luid) {
  std::lock_guard lock(legacyMu);
  auto it = LegacyTable().find(handle);
  if (it == LegacyTable().end()) return nullptr;
  // The last owner may be gone while its destructor still waits for legacyMu to erase the entry.
  // The lock then yields null and the handle counts as unknown, with desc and luid left untouched.
  auto storage = it->second.storage.lock();
  if (!storage) return nullptr;
  *desc = it->second.desc;
  *luid = it->second.luid;
  return storage;
}

Storage::~Storage() {
  if (legacyHandle) {
    std::lock_guard lock(legacyMu);
    LegacyTable().erase(legacyHandle);
  }
  // Only a mutex that this storage owns itself is destroyed.
  if (ownKm) pthread_mutex_destroy(&ownKm->mutex);
}

namespace {

// Tells apart the textures of one process. A keyed mutex holder is identified by process id and
// token together, so two textures over the same storage are separate holders.
std::atomic<uint64_t> nextToken{1};

using Clock = std::chrono::steady_clock;

// A holder is re-checked for liveness this often while waiting; a free mutex less often (another
// waiter may take it meanwhile without waking this one).
constexpr uint32_t kLivenessSliceMs = 4;
constexpr uint32_t kFreeSliceMs = 250;

class SharedHandleImpl final : public SharedHandle {
 public:
  SharedHandleImpl(std::shared_ptr<Storage> storage, std::string name, std::string shmName)
      : storage_(std::move(storage)), name_(std::move(name)), shmName_(std::move(shmName)) {}
  // The published name lasts as long as this handle object. An unnamed handle has an empty
  // shmName_ and nothing to withdraw.
  ~SharedHandleImpl() override {
    if (!shmName_.empty()) storage_->region->Unpublish(shmName_);
  }
  const std::string& Name() const override { return name_; }

 private:
  std::shared_ptr<Storage> storage_;
  std::string name_;
  std::string shmName_;
};

// The start time goes with the process id because the system can give a dead holder's id to a new
// process. The caller must hold km->mutex, as the holder fields change under it.
bool HolderAlive(const KeyedMutexState* km) {
  if (km->holderPid == static_cast<uint32_t>(::getpid())) return true;
  return shm::ProcessAlive(static_cast<pid_t>(km->holderPid), km->holderStart);
}

}  // namespace

TextureImpl::TextureImpl(const TextureDesc& desc, std::shared_ptr<DeviceImpl> device, std::shared_ptr<Storage> storage)
    : mapped(desc.arraySize, false),
      desc_(desc),
      device_(std::move(device)),
      storage_(std::move(storage)),
      layout_(LayoutOf(desc)),
      token_(nextToken.fetch_add(1)) {}

TextureImpl::~TextureImpl() {
  KeyedMutexState* km = storage_->km;
  if (!km) return;
  shm::Locked lock(&km->mutex);
  if (km->held && km->holderPid == static_cast<uint32_t>(::getpid()) && km->holderToken == token_) {
    // Gone while holding it: the next acquirer is told.
    km->abandoned = 1;
    // Keeps the compiler from moving the stores across each other: abandoned must be set before
    // held is cleared, or a process dying in between would leave a free mutex with no sign of the
    // abandonment.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    km->held = 0;
    shm::WakeAll(&km->wake);
  }
}

std::shared_ptr<Device> TextureImpl::GetDevice() const { return device_; }

// A texture without a keyed mutex has no ownership to check, so it counts as held.
bool TextureImpl::HeldHere() const {
  KeyedMutexState* km = storage_->km;
  if (!km) return true;
  shm::Locked lock(&km->mutex);
  return km->held && km->holderPid == static_cast<uint32_t>(::getpid()) && km->holderToken == token_;
}

// Call with km->mutex locked. The holder's identity is written before held, so a process that dies
// partway doesn't leave held set beside the previous holder's identity. The abandoned mark is
// cleared last; dying before that still makes the next acquirer see an abandoned mutex.
void TextureImpl::Take(KeyedMutexState* km) {
  km->holderPid = static_cast<uint32_t>(::getpid());
  km->holderStart = shm::SelfStartTime();
  km->holderToken = token_;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  km->held = 1;
  km->abandoned = 0;
}

// Each pass looks at the state under the lock: a live holder means waiting, a dead holder or an
// abandoned mark hands over the mutex whatever the key, and a free mutex is taken only if the last
// release used this key. With ms at 0 the state is checked once before the timeout is returned.
HResult TextureImpl::AcquireSync(uint64_t key, uint32_t ms) {
  KeyedMutexState* km = storage_->km;
  if (!km) return E_FAIL;
  const auto start = Clock::now();
  shm::Locked lock(&km->mutex);
  for (;;) {
    if (km->held) {
      // Acquiring twice through one texture is an error, not a recursive lock. Another texture in
      // the same process waits like any other contender.
      if (km->holderPid == static_cast<uint32_t>(::getpid()) && km->holderToken == token_) return DXGI_ERROR_INVALID_CALL;
      if (!HolderAlive(km)) {
        Take(km);
        return HR_WAIT_ABANDONED;
      }
    } else if (km->abandoned) {
      Take(km);
      return HR_WAIT_ABANDONED;
    } else if (km->releasedKey == key) {
      Take(km);
      return S_OK;
    }
    uint32_t left = INFINITE;
    if (ms != INFINITE) {
      // Measured from the start of the call, so wakes that bring the wrong key don't extend the
      // timeout.
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (spent >= ms) return HR_WAIT_TIMEOUT;
      left = ms - static_cast<uint32_t>(spent);
    }
    // A holder in another process may die holding it: that is looked at every slice. A release
    // wakes the wait.
    shm::TimedWait(&km->wake, &km->mutex, std::min(left, km->held ? kLivenessSliceMs : kFreeSliceMs));
  }
}

HResult TextureImpl::ReleaseSync(uint64_t key) {
  KeyedMutexState* km = storage_->km;
  if (!km) return E_FAIL;
  shm::Locked lock(&km->mutex);
  if (!km->held || km->holderPid != static_cast<uint32_t>(::getpid()) || km->holderToken != token_)
    return DXGI_ERROR_INVALID_CALL;
  // The key must be in place before held is cleared, since a waiter compares it as soon as the
  // mutex looks free.
  km->releasedKey = key;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  km->held = 0;
  // Waiters may be waiting for different keys, so all of them are woken and each checks its own.
  shm::WakeAll(&km->wake);
  return S_OK;
}

// Arguments are checked first, then the descriptor is written into the shared header, and the name
// is published last, so that a process finding the name also finds the descriptor.
HResult TextureImpl::CreateSharedHandle(const std::string& sddl, uint32_t access, const std::string& name,
                                        std::unique_ptr<SharedHandle>* out) {
  if (!out) return E_INVALIDARG;
  if (!(desc_.miscFlags & kMiscSharedNtHandle) || !storage_->header) return E_INVALIDARG;
  if (access == 0 || (access & ~(kSharedResourceRead | kSharedResourceWrite)) != 0) return E_INVALIDARG;
  const std::string descriptor = sddl.empty() ? security::DefaultSecurityDescriptor(security::CurrentIdentity()) : sddl;
  // The size check also bounds the memcpy into the header below.
  if (descriptor.size() > kMaxSddl || !security::ValidSecurityDescriptor(descriptor)) return E_INVALIDARG;
  std::string shmName;
  if (!name.empty()) {
    shmName = ShmNameFor(name);
    if (shmName.empty()) return E_INVALIDARG;
  }
  SharedHeader* h = storage_->header;
  {
    shm::Locked lock(&h->km.mutex);
    h->sddlLen = static_cast<uint32_t>(descriptor.size());
    std::memcpy(h->sddl, descriptor.data(), descriptor.size());
    shm::StampCreator(&h->head);
  }
  if (!shmName.empty()) {
    int err = storage_->region->Publish(shmName);
    if (err == EEXIST) {
      // A name left behind by a creator that died is taken over.
      auto old = shm::Region::Open(shmName);
      // Takeover needs the creator gone and the name still leading to the region just opened. If
      // another process publishes first, the second attempt reports EEXIST again and the call
      // fails as for any name in use.
      if (old && shm::CreatorGone(*old) && old->IsPublishedAs(shmName)) {
        shm::UnlinkName(shmName);
        err = storage_->region->Publish(shmName);
      }
    }
    if (err == EEXIST) return DXGI_ERROR_NAME_ALREADY_EXISTS;
    if (err != 0) return E_INVALIDARG;
  }
  *out = std::make_unique<SharedHandleImpl>(storage_, name, shmName);
  return S_OK;
}

HResult TextureImpl::GetSharedHandle(void** handle) {
  if (!handle) return E_INVALIDARG;
  *handle = nullptr;
  if (!(desc_.miscFlags & kMiscShared) || !storage_->legacyHandle) return E_INVALIDARG;
  *handle = reinterpret_cast<void*>(storage_->legacyHandle);
  return S_OK;
}

}  // namespace detail

MappedSubresource RawAccess(Texture2D* tex, uint32_t subresource) {
  // The cast gives null for a null pointer and for other Texture2D implementations; both get an
  // empty result, as does a subresource out of range.
  auto* t = dynamic_cast<detail::TextureImpl*>(tex);
  if (!t || subresource >= t->Subresources()) return {};
  return {t->Sub(subresource), t->Lay().pitch};
}

}  // namespace platform::gpu
