#pragma once
// Media buffers (2-D picture buffers), samples and the video sample allocator.
#include <cstdint>

#include "platform/mf/core/media_type.h"

namespace platform::mf {

inline constexpr HResult MF_E_NO_SAMPLE_TIMESTAMP = static_cast<HResult>(0xC00D36C8u);
inline constexpr HResult MF_E_NO_SAMPLE_DURATION = static_cast<HResult>(0xC00D36C9u);
inline constexpr HResult MF_E_BUFFER_LOCKED = static_cast<HResult>(0x80070021u);  // ERROR_LOCK_VIOLATION

struct IMFMediaBuffer : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("045FA593-8799-42B8-BC8D-8968C6453507");
  using Base = IUnknown;
  virtual HResult Lock(uint8_t** buffer, uint32_t* maxLength, uint32_t* currentLength) = 0;
  virtual HResult Unlock() = 0;
  virtual HResult GetCurrentLength(uint32_t* length) = 0;
  virtual HResult SetCurrentLength(uint32_t length) = 0;
  virtual HResult GetMaxLength(uint32_t* length) = 0;
};

struct IMF2DBuffer : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("7DC9D5F9-9ED9-44EC-9BBF-0600BB589FBB");
  using Base = IUnknown;
  // The first row and the signed byte distance between rows.
  virtual HResult Lock2D(uint8_t** scanline0, int32_t* pitch) = 0;
  virtual HResult Unlock2D() = 0;
  virtual HResult GetScanline0AndPitch(uint8_t** scanline0, int32_t* pitch) = 0;
  virtual HResult IsContiguousFormat(bool* contiguous) = 0;
  virtual HResult GetContiguousLength(uint32_t* length) = 0;
};

enum MF2DBuffer_LockFlags : uint32_t {
  MF2DBuffer_LockFlags_Read = 1,
  MF2DBuffer_LockFlags_Write = 2,
  MF2DBuffer_LockFlags_ReadWrite = 3,
};

struct IMF2DBuffer2 : IMF2DBuffer {
  static constexpr Guid kIid = com::MakeGuid("33AE5EA6-4316-436F-8DDD-D73D22F829EC");
  using Base = IMF2DBuffer;
  // The first row, the pitch, and the whole buffer: its start and length in bytes.
  virtual HResult Lock2DSize(MF2DBuffer_LockFlags flags, uint8_t** scanline0, int32_t* pitch, uint8_t** bufferStart,
                             uint32_t* bufferLength) = 0;
};

// A picture buffer of the format with that four-character code (NV12: 12 bits per pixel in
// two planes; RGB32: 4 bytes per pixel). Rows are 16-byte aligned; bottomUp gives a negative
// pitch with the first row at the end. MF_E_INVALIDMEDIATYPE for another format.
HResult MFCreate2DMediaBuffer(uint32_t width, uint32_t height, uint32_t fourcc, bool bottomUp, IMFMediaBuffer** buffer);
inline constexpr uint32_t kFourccNv12 = 0x3231564E;
inline constexpr uint32_t kFourccRgb32 = 0x00000016;

struct IMFSample : IMFAttributes {
  static constexpr Guid kIid = com::MakeGuid("C40A00F2-B93A-4D80-AE8C-5A1C634F58E4");
  using Base = IMFAttributes;
  virtual HResult GetSampleFlags(uint32_t* flags) = 0;
  virtual HResult SetSampleFlags(uint32_t flags) = 0;
  virtual HResult GetSampleTime(int64_t* time) = 0;
  virtual HResult SetSampleTime(int64_t time) = 0;
  virtual HResult GetSampleDuration(int64_t* duration) = 0;
  virtual HResult SetSampleDuration(int64_t duration) = 0;
  virtual HResult GetBufferCount(uint32_t* count) = 0;
  virtual HResult GetBufferByIndex(uint32_t index, IMFMediaBuffer** buffer) = 0;
  virtual HResult AddBuffer(IMFMediaBuffer* buffer) = 0;
  virtual HResult RemoveAllBuffers() = 0;
  virtual HResult GetTotalLength(uint32_t* length) = 0;
};

HResult MFCreateSample(IMFSample** sample);

struct IMFVideoSampleAllocator : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("86CBC910-E533-4751-8E3B-F19B5B806A03");
  using Base = IUnknown;
  // Only a null manager is accepted (this platform has no shared video device): E_NOTIMPL otherwise.
  virtual HResult SetDirectXManager(IUnknown* manager) = 0;
  virtual HResult UninitializeSampleAllocator() = 0;
  // A pool of count samples, each with one picture buffer of the type (NV12 or RGB32 with a
  // frame size). Replaces the pool; samples still out are freed when they come back.
  virtual HResult InitializeSampleAllocator(uint32_t count, IMFMediaType* type) = 0;
  // A free sample of the pool; it returns to the pool when its last reference goes.
  // MF_E_SAMPLEALLOCATOR_EMPTY while every sample is out, MF_E_NOT_INITIALIZED without a pool.
  virtual HResult AllocateSample(IMFSample** sample) = 0;
};

struct IMFVideoSampleAllocatorEx : IMFVideoSampleAllocator {
  static constexpr Guid kIid = com::MakeGuid("545B3A48-3283-4F62-866F-A62D8F598F9F");
  using Base = IMFVideoSampleAllocator;
  virtual HResult InitializeSampleAllocatorEx(uint32_t initialSamples, uint32_t maximumSamples,
                                              IMFAttributes* attributes, IMFMediaType* type) = 0;
};

HResult MFCreateVideoSampleAllocatorEx(const Guid& iid, void** allocator);

}  // namespace platform::mf
