/*
 * Keeps counted references to objects in a vector, guarded by one mutex. AddElement and
 * InsertElementAt store a reference, GetElement hands out a further one, and RemoveElement passes
 * the stored one on to the caller.
 */
#include "platform/mf/core/collection.h"

#include <mutex>
#include <vector>

namespace platform::mf {

namespace {

class Collection final : public com::Object<IMFCollection> {
 public:
  HResult GetElementCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<uint32_t>(items_.size());
    return S_OK;
  }
  HResult GetElement(uint32_t index, IUnknown** element) override {
    if (!element) return E_POINTER;
    *element = nullptr;
    std::lock_guard lock(mutex_);
    if (index >= items_.size()) return E_INVALIDARG;
    return items_[index].CopyTo(element);
  }
  HResult AddElement(IUnknown* element) override {
    std::lock_guard lock(mutex_);
    items_.emplace_back(element);
    return S_OK;
  }
  HResult RemoveElement(uint32_t index, IUnknown** element) override {
    if (!element) return E_POINTER;
    *element = nullptr;
    std::lock_guard lock(mutex_);
    if (index >= items_.size()) return E_INVALIDARG;
    *element = items_[index].Detach();
    // Detach has left the slot empty, so erasing it releases nothing. Later elements move down by
    // one.
    items_.erase(items_.begin() + index);
    return S_OK;
  }
  HResult InsertElementAt(uint32_t index, IUnknown* element) override {
    std::lock_guard lock(mutex_);
    // An index equal to the size appends: with 3 elements, 3 is accepted and 4 is not.
    if (index > items_.size()) return E_INVALIDARG;
    items_.insert(items_.begin() + index, ComPtr<IUnknown>(element));
    return S_OK;
  }
  HResult RemoveAllElements() override {
    // Declared before the lock and so destroyed after the unlock. A final Release may run code
    // that calls back into this collection, and mutex_ is not recursive.
    std::vector<ComPtr<IUnknown>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(items_);
    return S_OK;
  }

 private:
  std::mutex mutex_;
  std::vector<ComPtr<IUnknown>> items_;
};

}  // namespace

HResult MFCreateCollection(IMFCollection** collection) {
  if (!collection) return E_POINTER;
  *collection = new (std::nothrow) Collection;
  return *collection ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::mf
