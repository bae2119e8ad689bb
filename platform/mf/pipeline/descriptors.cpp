/*
 * Describes what a media source offers. A presentation descriptor lists streams with a selected
 * flag, each stream descriptor carries an id and a type handler, and the handler holds the
 * stream's media types and the current one. The two factory functions build this from the bottom
 * up and reject null entries, so the methods use the stored pointers untested. Of the fields
 * declared here only the selection flags and the current type change later, each under its own
 * object's mutex.
 */
#include "platform/mf/pipeline/descriptors.h"

#include <mutex>
#include <vector>

namespace platform::mf {

namespace {

class MediaTypeHandler final : public com::Object<IMFMediaTypeHandler> {
 public:
  explicit MediaTypeHandler(std::vector<ComPtr<IMFMediaType>> types) : types_(std::move(types)) {}

  HResult IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) override {
    // No nearest match is worked out, so closest comes back null whatever the result.
    if (closest) *closest = nullptr;
    if (!type) return E_POINTER;
    for (const auto& t : types_) {
      uint32_t flags = 0;
      // A partial match gives S_FALSE, which is also a success code, hence the test for S_OK
      // itself. A type that differs from a listed one in frame rate alone is refused.
      if (t->IsEqual(type, &flags) == S_OK) return S_OK;
    }
    return MF_E_INVALIDMEDIATYPE;
  }
  HResult GetMediaTypeCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<uint32_t>(types_.size());
    return S_OK;
  }
  HResult GetMediaTypeByIndex(uint32_t index, IMFMediaType** type) override {
    if (!type) return E_POINTER;
    *type = nullptr;
    if (index >= types_.size()) return MF_E_NO_MORE_TYPES;
    return types_[index].CopyTo(type);
  }
  HResult SetCurrentMediaType(IMFMediaType* type) override {
    if (!type) return E_POINTER;
    std::lock_guard lock(mutex_);
    // Any non-null type is taken, listed or not; a caller that wants a listed one asks
    // IsMediaTypeSupported first.
    current_ = type;
    return S_OK;
  }
  HResult GetCurrentMediaType(IMFMediaType** type) override {
    if (!type) return E_POINTER;
    *type = nullptr;
    std::lock_guard lock(mutex_);
    if (!current_) return MF_E_NOT_INITIALIZED;
    return current_.CopyTo(type);
  }
  HResult GetMajorType(Guid* major) override {
    if (!major) return E_POINTER;
    std::lock_guard lock(mutex_);
    // Until a type is set, the first listed one answers for the stream. The null case is a handler
    // with an empty list, which MFCreateStreamDescriptor does not build.
    IMFMediaType* t = current_ ? current_.Get() : types_.empty() ? nullptr : types_.front().Get();
    if (!t) return MF_E_NOT_INITIALIZED;
    return t->GetMajorType(major);
  }

 private:
  // Constant after construction and so read without mutex_, which guards current_.
  const std::vector<ComPtr<IMFMediaType>> types_;
  std::mutex mutex_;
  ComPtr<IMFMediaType> current_;
};

class StreamDescriptor final : public AttributesObject<IMFStreamDescriptor> {
 public:
  StreamDescriptor(uint32_t id, ComPtr<IMFMediaTypeHandler> handler) : id_(id), handler_(std::move(handler)) {}
  HResult GetStreamIdentifier(uint32_t* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  // Callers share one handler, so a current type set through one reference is seen through the
  // others.
  HResult GetMediaTypeHandler(IMFMediaTypeHandler** handler) override { return handler_.CopyTo(handler); }

 private:
  const uint32_t id_;
  const ComPtr<IMFMediaTypeHandler> handler_;
};

class PresentationDescriptor final : public AttributesObject<IMFPresentationDescriptor> {
 public:
  struct Stream {
    ComPtr<IMFStreamDescriptor> descriptor;
    bool selected = false;
  };
  explicit PresentationDescriptor(std::vector<Stream> streams) : streams_(std::move(streams)) {}

  HResult GetStreamDescriptorCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<uint32_t>(streams_.size());
    return S_OK;
  }
  HResult GetStreamDescriptorByIndex(uint32_t index, bool* selected, IMFStreamDescriptor** descriptor) override {
    if (!selected || !descriptor) return E_POINTER;
    *descriptor = nullptr;
    std::lock_guard lock(mutex_);
    if (index >= streams_.size()) return E_INVALIDARG;
    *selected = streams_[index].selected;
    return streams_[index].descriptor.CopyTo(descriptor);
  }
  HResult SelectStream(uint32_t index) override { return Select(index, true); }
  HResult DeselectStream(uint32_t index) override { return Select(index, false); }
  HResult Clone(IMFPresentationDescriptor** copy) override {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    std::vector<Stream> streams;
    {
      // Held just for copying the list, so the allocation and CopyAllItems run without mutex_.
      std::lock_guard lock(mutex_);
      // Copies flags and references: the clone starts with the same selection and then changes it
      // on its own, while the stream descriptors and their current types stay shared.
      streams = streams_;
    }
    auto* pd = new (std::nothrow) PresentationDescriptor(std::move(streams));
    if (!pd) return E_OUTOFMEMORY;
    HResult hr = CopyAllItems(pd);
    if (Failed(hr)) {
      // The new object starts with one reference, and dropping it destroys the half-made clone.
      pd->Release();
      return hr;
    }
    *copy = pd;
    return S_OK;
  }

 private:
  HResult Select(uint32_t index, bool on) {
    std::lock_guard lock(mutex_);
    if (index >= streams_.size()) return E_INVALIDARG;
    streams_[index].selected = on;
    return S_OK;
  }
  std::mutex mutex_;
  std::vector<Stream> streams_;
};

}  // namespace

HResult MFCreateStreamDescriptor(uint32_t streamId, uint32_t typeCount, IMFMediaType* const* types,
                                 IMFStreamDescriptor** descriptor) {
  if (!descriptor) return E_POINTER;
  *descriptor = nullptr;
  // A handler needs at least one type, which GetMajorType falls back on.
  if (typeCount == 0 || !types) return E_INVALIDARG;
  std::vector<ComPtr<IMFMediaType>> list;
  for (uint32_t i = 0; i < typeCount; ++i) {
    // On this early return, list releases the references taken so far.
    if (!types[i]) return E_POINTER;
    // Stores the caller's object, not a copy, so attributes changed on it later show up in the
    // handler.
    list.emplace_back(types[i]);
  }
  auto handler = com::MakeObject<MediaTypeHandler>(std::move(list));
  if (!handler) return E_OUTOFMEMORY;
  *descriptor = new (std::nothrow) StreamDescriptor(streamId, handler);
  return *descriptor ? S_OK : E_OUTOFMEMORY;
}

HResult MFCreatePresentationDescriptor(uint32_t count, IMFStreamDescriptor* const* descriptors,
                                       IMFPresentationDescriptor** presentation) {
  if (!presentation) return E_POINTER;
  *presentation = nullptr;
  // A count of 0 is valid even with null descriptors and gives a presentation without streams.
  if (count && !descriptors) return E_INVALIDARG;
  std::vector<PresentationDescriptor::Stream> streams;
  for (uint32_t i = 0; i < count; ++i) {
    if (!descriptors[i]) return E_POINTER;
    // Streams start deselected; a client picks them with SelectStream.
    streams.push_back({ComPtr<IMFStreamDescriptor>(descriptors[i]), false});
  }
  *presentation = new (std::nothrow) PresentationDescriptor(std::move(streams));
  return *presentation ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::mf
