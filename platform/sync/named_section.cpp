#include "platform/sync/named_section.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/fnv.h"
#include "platform/base/system_root.h"
#include "platform/base/win_error.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"
#include "platform/sync/shm_object.h"

namespace platform {
namespace {

constexpr const char* kShmFolder = "/dev/shm";
constexpr uint32_t kSectionMagic = 0x43455351;  // "QSEC"
constexpr uint32_t kSectionVersion = 1;
constexpr size_t kMaxSddl = 2048;
// The object's own head sits before the section's bytes, a whole number of pages of any size.
constexpr size_t kMetaSize = 65536;
constexpr uint64_t kMaxSectionSize = uint64_t(1) << 32;
// Attempts at a name that other processes create and remove at the same moment.
constexpr int kAttempts = 200;
// How long a holder's leaving may keep an opener waiting: by time, not by count, so that a
// loaded machine where holders come and go without pause still gets an answer.
constexpr auto kLeavingWait = std::chrono::seconds(3);

struct SectionMeta {
  shm::ObjectHead head;
  uint64_t size;
  uint32_t sddlLen;
  uint32_t reserved;
  char sddl[kMaxSddl];
};
static_assert(sizeof(SectionMeta) <= kMetaSize);

std::string PathOf(const std::string& shmName) { return std::string(kShmFolder) + shmName; }

bool NamesFile(int fd, const std::string& shmName) {
  struct stat mine {}, named {};
  if (::fstat(fd, &mine) != 0 || ::stat(PathOf(shmName).c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Leaves the section: the last holder (nobody else keeps a shared lock) removes the name.
void Release(int fd, const std::string& shmName) {
  ::flock(fd, LOCK_UN);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && NamesFile(fd, shmName)) ::unlink(PathOf(shmName).c_str());
  ::close(fd);
}

struct Existing {
  enum Kind { kOk, kAbsent, kFailed } kind = kAbsent;
  int fd = -1;
  int error = ERROR_SUCCESS;
  uint64_t size = 0;
  std::string sddl;
};

// Reads the head of an object that fd holds; false for another kind of object or a bad head.
bool ReadMeta(int fd, uint64_t* size, std::string* sddl) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kMetaSize)) return false;
  SectionMeta meta;
  if (::pread(fd, &meta, sizeof meta, 0) != static_cast<ssize_t>(sizeof meta)) return false;
  if (meta.head.magic != kSectionMagic || meta.head.version != kSectionVersion) return false;
  if (meta.sddlLen > kMaxSddl || meta.size == 0 || meta.size > static_cast<uint64_t>(st.st_size) - kMetaSize)
    return false;
  *size = meta.size;
  sddl->assign(meta.sddl, meta.sddlLen);
  return true;
}

// Opens and holds the section the name names; a name nobody holds any more is removed and
// reported absent.
Existing OpenHeld(const std::string& shmName, bool writable) {
  Existing r;
  const auto deadline = std::chrono::steady_clock::now() + kLeavingWait;
  for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
    const int fd = ::shm_open(shmName.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) return r;
      r.kind = Existing::kFailed;
      r.error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
      return r;
    }
    if (!ReadMeta(fd, &r.size, &r.sddl)) {
      ::close(fd);
      r.kind = Existing::kFailed;
      r.error = ERROR_INVALID_HANDLE;  // another kind of object has the name
      return r;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: its last holder died without leaving.
      if (NamesFile(fd, shmName)) ::unlink(PathOf(shmName).c_str());
      ::close(fd);
      return r;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      // A holder is leaving or a sweep is looking at it: a moment only.
      ::close(fd);
      ::usleep(attempt < 200 ? 500 : 2000);
      continue;
    }
    if (!NamesFile(fd, shmName)) {
      // Its last holder removed the name meanwhile.
      ::close(fd);
      continue;
    }
    r.kind = Existing::kOk;
    r.fd = fd;
    return r;
  }
  r.kind = Existing::kFailed;
  r.error = ERROR_NOT_READY;
  return r;
}

// "/qel.<root hash>.": the start of every name under the current system root.
std::string RootPrefix() {
  char hash[9];
  std::snprintf(hash, sizeof(hash), "%08x", Fnv1a32(SystemRoot().string()));
  return "/qel." + std::string(hash) + ".";
}

}  // namespace

struct NamedSection::Holder {
  Holder(int f, std::string n, uint64_t s, bool w) : fd(f), shmName(std::move(n)), size(s), writable(w) {}
  ~Holder() { Release(fd, shmName); }
  int fd;
  std::string shmName;
  uint64_t size;
  bool writable;
};

std::unique_ptr<NamedSection> NamedSection::Create(const std::string& name, const std::string& sddl, uint64_t size,
                                                   int* win32Error) {
  auto fail = [&](int e) {
    if (win32Error) *win32Error = e;
    return std::unique_ptr<NamedSection>();
  };
  const std::string shmName = ShmNameFor(name);
  if (shmName.empty()) return fail(ERROR_INVALID_NAME);
  const std::string descriptor = sddl.empty() ? security::DefaultSecurityDescriptor(security::CurrentIdentity()) : sddl;
  if (descriptor.size() > kMaxSddl || !security::ValidSecurityDescriptor(descriptor)) return fail(ERROR_INVALID_PARAMETER);
  if (size == 0 || size > kMaxSectionSize) return fail(ERROR_INVALID_PARAMETER);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Existing old = OpenHeld(shmName, true);
    if (old.kind == Existing::kFailed) return fail(old.error);
    if (old.kind == Existing::kOk) {
      auto holder = std::make_shared<Holder>(old.fd, shmName, old.size, true);
      if (!security::AccessAllowed(old.sddl, security::CurrentIdentity(),
                                   security::kGenericRead | security::kGenericWrite))
        return fail(ERROR_ACCESS_DENIED);
      if (win32Error) *win32Error = ERROR_ALREADY_EXISTS;
      return std::unique_ptr<NamedSection>(new NamedSection(std::move(holder)));
    }

    // A new object, complete and held before its name appears.
    const int fd = ::open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    SectionMeta meta{};
    meta.head.magic = kSectionMagic;
    meta.head.version = kSectionVersion;
    shm::StampCreator(&meta.head);
    meta.size = size;
    meta.sddlLen = static_cast<uint32_t>(descriptor.size());
    std::memcpy(meta.sddl, descriptor.data(), descriptor.size());
    if (::ftruncate(fd, static_cast<off_t>(kMetaSize + size)) != 0 ||
        ::pwrite(fd, &meta, sizeof meta, 0) != static_cast<ssize_t>(sizeof meta) || ::flock(fd, LOCK_SH) != 0) {
      ::close(fd);
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, PathOf(shmName).c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EEXIST) continue;  // another process created it first: open that one
      return fail(ERROR_INVALID_NAME);
    }
    if (win32Error) *win32Error = ERROR_SUCCESS;
    return std::unique_ptr<NamedSection>(new NamedSection(std::make_shared<Holder>(fd, shmName, size, true)));
  }
  return fail(ERROR_NOT_READY);
}

std::unique_ptr<NamedSection> NamedSection::Open(const std::string& name, uint32_t desiredAccess, int* win32Error) {
  auto fail = [&](int e) {
    if (win32Error) *win32Error = e;
    return std::unique_ptr<NamedSection>();
  };
  const std::string shmName = ShmNameFor(name);
  if (shmName.empty()) return fail(ERROR_INVALID_NAME);
  const bool writable = (desiredAccess & (security::kGenericWrite | security::kGenericAll)) != 0;
  Existing old = OpenHeld(shmName, writable);
  if (old.kind == Existing::kAbsent) return fail(ERROR_FILE_NOT_FOUND);
  if (old.kind == Existing::kFailed) return fail(old.error);
  auto holder = std::make_shared<Holder>(old.fd, shmName, old.size, writable);
  if (!security::AccessAllowed(old.sddl, security::CurrentIdentity(), desiredAccess)) return fail(ERROR_ACCESS_DENIED);
  if (win32Error) *win32Error = ERROR_SUCCESS;
  return std::unique_ptr<NamedSection>(new NamedSection(std::move(holder)));
}

NamedSection::~NamedSection() = default;

uint64_t NamedSection::Size() const { return h_->size; }

bool NamedSection::Writable() const { return h_->writable; }

std::unique_ptr<SectionView> NamedSection::Map(size_t length, bool write, int* win32Error) const {
  auto fail = [&](int e) {
    if (win32Error) *win32Error = e;
    return std::unique_ptr<SectionView>();
  };
  if (write && !h_->writable) return fail(ERROR_ACCESS_DENIED);
  if (length == 0) length = static_cast<size_t>(h_->size);
  if (length > h_->size) return fail(ERROR_INVALID_PARAMETER);
  void* addr = ::mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, h_->fd,
                      static_cast<off_t>(kMetaSize));
  if (addr == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (win32Error) *win32Error = ERROR_SUCCESS;
  return std::unique_ptr<SectionView>(new SectionView(h_, addr, length));
}

SectionView::~SectionView() { ::munmap(addr_, size_); }

size_t RemoveAbandonedSections() {
  const std::string prefix = RootPrefix().substr(1);
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(kShmFolder)) {
    while (dirent* e = ::readdir(dir))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back("/" + std::string(e->d_name));
    ::closedir(dir);
  }
  size_t removed = 0;
  for (const auto& name : names) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) continue;
    uint64_t size = 0;
    std::string sddl;
    // Only sections: other kinds of objects keep no holder locks.
    if (ReadMeta(fd, &size, &sddl) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && NamesFile(fd, name)) {
      ::unlink(PathOf(name).c_str());
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace platform
