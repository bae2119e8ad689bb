#pragma once
// The control requests' inputs as the device reads them (buffered, little-endian); the bytes
// come from any process that may open the device.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/wdf/wdf.h"

namespace qelaudio {

inline constexpr uint32_t kEndpointSpeaker = 0;
inline constexpr uint32_t kEndpointMic = 1;

struct VisibleRequest {
  uint32_t endpoint = 0;
  bool visible = false;
};

// SET_ENDPOINT_VISIBLE: u32 endpoint (0 or 1), u32 visible (0 or 1); bytes beyond 8 are not
// read. STATUS_BUFFER_TOO_SMALL below 8 bytes, STATUS_INVALID_PARAMETER for other numbers.
NTSTATUS ParseSetVisible(const uint8_t* in, size_t length, VisibleRequest* out);

// INJECT_MIC: 16-bit samples; an odd last byte is no sample. STATUS_BUFFER_TOO_SMALL for no input.
NTSTATUS ParseInjectMic(const uint8_t* in, size_t length, std::vector<int16_t>* samples);

// READ_SPEAKER: u32 1 on a handle's first request, 0 later (bytes beyond 4 are not read), and
// room for at least a block header. STATUS_BUFFER_TOO_SMALL for less, STATUS_INVALID_PARAMETER
// for another word.
NTSTATUS ParseReadSpeaker(const uint8_t* in, size_t length, size_t outCap, bool* first);

}  // namespace qelaudio
