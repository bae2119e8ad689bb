/*
 * Implements a timeline of audio blocks in a file that several processes map. OpenLocked finds or
 * builds the file and Map checks it and wraps it in a Ring, which owns the descriptor and the
 * mapping. Sample data and stamps are touched under the file lock, while the flags and levels in
 * the header are read atomically without it. A stamp holds its block number plus one, so the zeros
 * of a new file mean that nothing has been written. Once a ring is invalidated its name is
 * removed, and holders of the old mapping learn of it through Invalid.
 */
#include "platform/audio/standin/ring.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/audio/standin/table.h"
#include "platform/base/system_root.h"

namespace platform::audio::standin {

// The start of the mapped file, read by other processes, so a change of layout needs a new
// kVersion. volumeBits holds a float's bit pattern, which lets the level be loaded and stored as
// an atomic integer.
struct Ring::Header {
  uint32_t magic;
  uint32_t version;
  uint32_t rate;
  uint32_t channels;
  uint32_t blockFrames;
  uint32_t blockCount;
  int64_t epochNs;
  int64_t validUntilNs;
  uint32_t invalidated;
  uint32_t volumeBits;
  uint32_t muted;
  uint32_t reserved[3];
};

namespace {

constexpr uint32_t kMagic = 0x474E5251;  // "QRNG"
constexpr uint32_t kVersion = 1;
constexpr size_t kStampsOffset = 64;

// Rounds the end of the stamps up to a multiple of 64. With 400 blocks that is 64 + 3200 = 3264,
// already a multiple.
size_t DataOffset(uint32_t blocks) { return (kStampsOffset + blocks * sizeof(uint64_t) + 63) / 64 * 64; }
size_t FileSize(uint32_t blocks, uint32_t blockFrames, uint32_t channels) {
  return DataOffset(blocks) + size_t{blocks} * blockFrames * channels * sizeof(float);
}

// Hashing gives an id of any length and characters a fixed name of 16 hex digits. Processes find
// each other's ring through this name, so they must compute it alike.
std::filesystem::path RingPath(const std::string& id) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.ring", static_cast<unsigned long long>(h));
  return SystemPath("audio/rings") / name;
}

// Gives atomic access to a plain field of the mapping, which other processes may be changing at
// the same moment.
template <class T>
std::atomic_ref<T> A(T& v) {
  return std::atomic_ref<T>(v);
}

// flock that outlasts signals; released on scope exit.
class FileLock {
 public:
  FileLock(int fd, int op) : fd_(fd) {
    while (::flock(fd_, op) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

int OpenExisting(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDWR | O_CLOEXEC); }

}  // namespace

Ring::~Ring() {
  if (base_) ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);
}

// Takes ownership of fd: it ends up in the returned Ring or is closed on failure.
std::unique_ptr<Ring> Ring::Map(int fd) {
  static_assert(sizeof(Header) <= kStampsOffset);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kStampsOffset)) {
    ::close(fd);
    return nullptr;
  }
  void* base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Ring> r(new Ring);
  r->fd_ = fd;
  r->base_ = base;
  r->size_ = static_cast<size_t>(st.st_size);
  r->h_ = static_cast<Header*>(base);
  Header& h = *r->h_;
  // The acquire load pairs with the release store of magic in OpenLocked, so the fields checked
  // next are seen filled in. The size check keeps Slot within the mapping. From here on a rejected
  // file is unmapped and closed by the Ring destructor.
  if (A(h.magic).load(std::memory_order_acquire) != kMagic || h.version != kVersion || h.channels < 1 ||
      h.channels > 8 || h.rate < 8000 || h.rate > 384000 || h.blockFrames != h.rate / 100 || h.blockCount != kBlocks ||
      r->size_ < FileSize(h.blockCount, h.blockFrames, h.channels))
    return nullptr;
  r->rate_ = static_cast<int>(h.rate);
  r->channels_ = static_cast<int>(h.channels);
  r->blockFrames_ = h.blockFrames;
  r->epochNs_ = h.epochNs;
  return r;
}

std::unique_ptr<Ring> Ring::OpenLocked(const std::string& endpointId, const WaveFormat& mix, int64_t validUntilNs,
                                       float volume, bool muted) {
  const auto path = RingPath(endpointId);
  const int64_t now = MonoNs();
  if (int fd = OpenExisting(path); fd >= 0) {
    auto r = Map(fd);
    // A ring is shared only if rate, channels and end of validity all match; a stream with another
    // format would misread the blocks.
    if (r && !r->Invalid(now) && r->rate_ == mix.rate && r->channels_ == mix.channels &&
        r->h_->validUntilNs == validUntilNs)
      return r;
    // Processes that still map the old file see this flag and treat their streams as lost;
    // removing the name alone would not reach them.
    if (r) A(r->h_->invalidated).store(1, std::memory_order_release);
    ::unlink(path.c_str());
  }
  const uint32_t blockFrames = static_cast<uint32_t>(mix.rate / 100);
  const uint32_t channels = static_cast<uint32_t>(mix.channels);
  std::string tmpl = path.string() + ".XXXXXX";
  // Built under a temporary name beside the final one, so that no process can open a half-filled
  // header and link stays within one file system.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  const size_t size = FileSize(kBlocks, blockFrames, channels);
  void* base = MAP_FAILED;
  // The bytes that ftruncate adds read as zero, which leaves the stamps empty and invalidated
  // clear.
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return nullptr;
  }
  auto* h = static_cast<Header*>(base);
  h->version = kVersion;
  h->rate = static_cast<uint32_t>(mix.rate);
  h->channels = channels;
  h->blockFrames = blockFrames;
  h->blockCount = kBlocks;
  h->epochNs = now;
  h->validUntilNs = validUntilNs;
  h->volumeBits = std::bit_cast<uint32_t>(volume);
  h->muted = muted ? 1 : 0;
  // Stored last, as it marks the header as complete.
  A(h->magic).store(kMagic, std::memory_order_release);
  ::munmap(base, size);
  // Unlike rename, link fails when the name already exists, so it cannot replace a ring made by
  // someone else.
  const bool linked = ::link(tmpl.c_str(), path.c_str()) == 0;
  ::unlink(tmpl.c_str());
  if (!linked) {
    ::close(fd);
    return nullptr;
  }
  return Map(fd);
}

void Ring::InvalidateLocked(const std::string& endpointId) {
  const auto path = RingPath(endpointId);
  const int fd = OpenExisting(path);
  if (fd < 0) return;
  if (auto r = Map(fd)) A(r->h_->invalidated).store(1, std::memory_order_release);
  ::unlink(path.c_str());
}

void Ring::SetLevelLocked(const std::string& endpointId, float volume, bool muted) {
  const int fd = OpenExisting(RingPath(endpointId));
  if (fd < 0) return;
  if (auto r = Map(fd)) {
    // Relaxed order is enough because no other data depends on the levels; a reader may briefly
    // pair the new volume with the old mute.
    A(r->h_->volumeBits).store(std::bit_cast<uint32_t>(volume), std::memory_order_relaxed);
    A(r->h_->muted).store(muted ? 1 : 0, std::memory_order_relaxed);
  }
}

bool Ring::Invalid(int64_t nowNs) const {
  if (A(h_->invalidated).load(std::memory_order_acquire) != 0) return true;
  // A validUntilNs of 0 means no end; otherwise the ring ends at that very nanosecond.
  return h_->validUntilNs != 0 && nowNs >= h_->validUntilNs;
}

int64_t Ring::FrameAt(int64_t nowNs) const {
  const int64_t d = std::max<int64_t>(0, nowNs - epochNs_);
  // Whole seconds and the rest are scaled apart, since nanoseconds times rate would overflow 64
  // bits after about 53 hours at 48000 Hz. For 1.5 s the sum is 48000 + 24000 = 72000.
  return d / 1000000000 * rate_ + d % 1000000000 * rate_ / 1000000000;
}

float Ring::volume() const { return std::bit_cast<float>(A(h_->volumeBits).load(std::memory_order_relaxed)); }
bool Ring::muted() const { return A(h_->muted).load(std::memory_order_relaxed) != 0; }

uint64_t* Ring::Stamps() const { return reinterpret_cast<uint64_t*>(static_cast<char*>(base_) + kStampsOffset); }

// Blocks wrap around the ring: block 403 lies in slot 3, the one block 3 used.
float* Ring::Slot(uint64_t block) const {
  const size_t samples = size_t{blockFrames_} * static_cast<size_t>(channels_);
  return reinterpret_cast<float*>(static_cast<char*>(base_) + DataOffset(kBlocks)) + block % kBlocks * samples;
}

void Ring::Write(int64_t at, const float* frames, uint32_t count, bool replace) {
  if (count == 0 || at < 0) return;
  // At 48000 Hz the limit lies 200 * 480 = 96000 frames past the play position; a write that
  // crosses it is cut short.
  const int64_t limit = FrameAt(MonoNs()) + int64_t{kMaxAheadBlocks} * blockFrames_;
  if (at >= limit) return;
  count = static_cast<uint32_t>(std::min<int64_t>(count, limit - at));
  const size_t ch = static_cast<size_t>(channels_);
  FileLock lock(fd_, LOCK_EX);
  uint64_t* stamps = Stamps();
  uint32_t done = 0;
  while (done < count) {
    const int64_t f = at + done;
    const uint64_t block = static_cast<uint64_t>(f) / blockFrames_;
    const uint32_t offset = static_cast<uint32_t>(static_cast<uint64_t>(f) % blockFrames_);
    // Splits the write at block borders. With 480 frames to a block, 480 frames from frame 1000
    // become 440 in block 2 and 40 in block 3.
    const uint32_t n = std::min(count - done, blockFrames_ - offset);
    std::atomic_ref<uint64_t> stamp(stamps[block % kBlocks]);
    const uint64_t held = stamp.load(std::memory_order_relaxed);
    float* slot = Slot(block);
    // Cleared even when replacing, because the write may cover just part of the block and the
    // remainder would keep old sound.
    if (held <= block) {  // the slot holds an older block (or none): start this one from silence
      std::memset(slot, 0, size_t{blockFrames_} * ch * sizeof(float));
      stamp.store(block + 1, std::memory_order_relaxed);
    }
    // A larger stamp means a newer block owns the slot, so this part is skipped. For block 403 a
    // stamp of 4 is older, 404 is the block itself and 804 is newer.
    if (held <= block + 1) {
      float* dst = slot + size_t{offset} * ch;
      const float* src = frames + size_t{done} * ch;
      if (replace) {
        std::memcpy(dst, src, size_t{n} * ch * sizeof(float));
      } else {
        for (size_t i = 0; i < size_t{n} * ch; ++i) dst[i] += src[i];
      }
    }
    done += n;
  }
}

bool Ring::ReadBlock(int64_t block, float* out) {
  const size_t samples = size_t{blockFrames_} * static_cast<size_t>(channels_);
  if (block < 0) {
    std::memset(out, 0, samples * sizeof(float));
    return false;
  }
  FileLock lock(fd_, LOCK_SH);
  const uint64_t b = static_cast<uint64_t>(block);
  // The stamp must match exactly; an older or newer block in the slot reads as silence.
  if (std::atomic_ref<uint64_t>(Stamps()[b % kBlocks]).load(std::memory_order_relaxed) != b + 1) {
    std::memset(out, 0, samples * sizeof(float));
    return false;
  }
  std::memcpy(out, Slot(b), samples * sizeof(float));
  return true;
}

void Ring::ReadFrames(int64_t at, float* out, uint32_t count) {
  const size_t ch = static_cast<size_t>(channels_);
  // One shared lock covers the whole range, so no writer can change a later block between two
  // copies.
  FileLock lock(fd_, LOCK_SH);
  uint32_t done = 0;
  while (done < count) {
    const int64_t f = at + done;
    const uint32_t offset = f < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(f) % blockFrames_);
    const uint32_t n = std::min(count - done, blockFrames_ - offset);
    float* dst = out + size_t{done} * ch;
    const uint64_t block = f < 0 ? 0 : static_cast<uint64_t>(f) / blockFrames_;
    if (f >= 0 && std::atomic_ref<uint64_t>(Stamps()[block % kBlocks]).load(std::memory_order_relaxed) == block + 1)
      std::memcpy(dst, Slot(block) + size_t{offset} * ch, size_t{n} * ch * sizeof(float));
    else
      std::memset(dst, 0, size_t{n} * ch * sizeof(float));
    done += n;
  }
}

}  // namespace platform::audio::standin
