#pragma once
// Named shared-memory sections with the kernel's semantics, shared between processes by name
// ("Global\QEL_VCam_SharedFrame_v2" lives under the system root's name space, as named events do).
//
// The section exists while any process holds a handle or a view of it: the last one to leave
// removes the name, and the next creation starts zero-filled. Each holder keeps a shared flock
// on the object; the kernel drops it when the holder dies, so a killed holder leaves a name that
// the next creation or opening finds unheld and clears (and the driver host's start-up sweep).
// The creator's security descriptor is kept with the object and checked against the opener's
// identity (platform/security/identity.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class SectionView;

class NamedSection {
 public:
  // Creates the section, or opens it when the name already names one (then *win32Error is
  // ERROR_ALREADY_EXISTS and the existing size and descriptor hold; opening needs read and
  // write access). Fails with ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER (descriptor or size),
  // ERROR_ACCESS_DENIED or ERROR_NOT_ENOUGH_MEMORY.
  static std::unique_ptr<NamedSection> Create(const std::string& name, const std::string& sddl, uint64_t size,
                                              int* win32Error);
  // Opens an existing section only. desiredAccess: security::kGenericRead, plus kGenericWrite for
  // a writable handle. ERROR_FILE_NOT_FOUND when absent, ERROR_ACCESS_DENIED when refused.
  static std::unique_ptr<NamedSection> Open(const std::string& name, uint32_t desiredAccess, int* win32Error);
  ~NamedSection();
  NamedSection(const NamedSection&) = delete;
  NamedSection& operator=(const NamedSection&) = delete;

  uint64_t Size() const;
  bool Writable() const;
  // Maps the first length bytes (0: the whole section). A writable view needs a writable handle
  // (ERROR_ACCESS_DENIED); a length beyond the section fails (ERROR_INVALID_PARAMETER). The view
  // keeps the section alive after the handle closes.
  std::unique_ptr<SectionView> Map(size_t length, bool write, int* win32Error = nullptr) const;

  struct Holder;

 private:
  explicit NamedSection(std::shared_ptr<Holder> h) : h_(std::move(h)) {}
  std::shared_ptr<Holder> h_;
};

class SectionView {
 public:
  ~SectionView();
  SectionView(const SectionView&) = delete;
  SectionView& operator=(const SectionView&) = delete;
  uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
  size_t size() const { return size_; }

 private:
  friend class NamedSection;
  SectionView(std::shared_ptr<NamedSection::Holder> h, void* addr, size_t size)
      : h_(std::move(h)), addr_(addr), size_(size) {}
  std::shared_ptr<NamedSection::Holder> h_;
  void* addr_;
  size_t size_;
};

// Removes the names of sections under the current system root that no process holds any more
// (their last holder died). Returns how many names went.
size_t RemoveAbandonedSections();

}  // namespace platform
