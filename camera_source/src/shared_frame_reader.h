#pragma once
// The camera source's side of the shared frame (platform/media/shared_camera_frame.h): creates
// the section when missing, copies the newest frame and stamps each read in the header.
// Owned by the frame generator; destroying it unmaps the view and closes the section.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qelvcam {

class SharedFrameReader {
 public:
  SharedFrameReader();
  ~SharedFrameReader();
  SharedFrameReader(const SharedFrameReader&) = delete;
  SharedFrameReader& operator=(const SharedFrameReader&) = delete;

  // Maps the section, creating it when missing; true when a view is mapped.
  bool OpenOrCreate();
  // The newest sequence; 0 without a view, with a wrong magic or while no writer is active.
  uint32_t LatestSequence() const;
  // Copies the newest frame into dst; false when there is no usable frame (dst may have been
  // written; width and height are then left as they were).
  bool ReadLatest(uint8_t* dst, size_t capacity, uint32_t* width, uint32_t* height);
  // Records one produced picture in the header.
  void ReportRead(uint32_t wantWidth, uint32_t wantHeight, bool gotRealFrame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvcam
