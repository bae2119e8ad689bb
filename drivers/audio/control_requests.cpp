/*
 * Turns the raw input bytes of the three control requests into checked values. Each parser tests
 * the length before it reads a byte and writes its result only once the checks have passed.
 */
#include "drivers/audio/control_requests.h"

#include "drivers/audio/speaker_blocks.h"

namespace qelaudio {
namespace {

// Reads byte by byte, so p needs no alignment; widening first keeps the top byte's shift unsigned.
// Bytes 01 00 00 00 give 1.
uint32_t U32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

}  // namespace

NTSTATUS ParseSetVisible(const uint8_t* in, size_t length, VisibleRequest* out) {
  if (!in || length < 8) return STATUS_BUFFER_TOO_SMALL;
  const uint32_t endpoint = U32(in), visible = U32(in + 4);
  if ((endpoint != kEndpointSpeaker && endpoint != kEndpointMic) || visible > 1) return STATUS_INVALID_PARAMETER;
  out->endpoint = endpoint;
  out->visible = visible == 1;
  return STATUS_SUCCESS;
}

NTSTATUS ParseInjectMic(const uint8_t* in, size_t length, std::vector<int16_t>* samples) {
  if (!in || length == 0) return STATUS_BUFFER_TOO_SMALL;
  samples->resize(length / 2);
  // Low byte first: FE FF becomes 0xFFFE, which is -2. Five bytes give two samples.
  for (size_t i = 0; i < samples->size(); ++i)
    (*samples)[i] = static_cast<int16_t>(static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8));
  return STATUS_SUCCESS;
}

NTSTATUS ParseReadSpeaker(const uint8_t* in, size_t length, size_t outCap, bool* first) {
  if (!in || length < 4 || outCap < kBlockHeaderBytes) return STATUS_BUFFER_TOO_SMALL;
  const uint32_t word = U32(in);
  if (word > 1) return STATUS_INVALID_PARAMETER;
  *first = word == 1;
  return STATUS_SUCCESS;
}

}  // namespace qelaudio
