#pragma once
// Access units as the device's decoder takes them: H.264 and H.265 as an Annex-B stream
// without access-unit delimiters, AV1 as the encoder's OBUs, and every key frame carrying
// its parameter sets or sequence header.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

// Codec numbers as the screen caster counts them (0 H.264, 1 H.265, 2 AV1).
inline constexpr int kAccessUnitH264 = 0;
inline constexpr int kAccessUnitH265 = 1;
inline constexpr int kAccessUnitAv1 = 2;

// Writes the normalised packet into out (cleared first) and answers whether the packet
// itself carries configuration (H.264 SPS; H.265 VPS or SPS; AV1 sequence header).
// Annex-B: bytes before the first start code and delimiter units are dropped, every other
// unit keeps the start code it came with; a packet with no unit left passes unchanged.
bool NormalizePacket(int codec, const uint8_t* data, size_t length, std::vector<uint8_t>& out);

// Whether an AV1 packet holds a sequence header OBU before the walk must stop
// (forbidden bit, an OBU without a size field, or the end).
bool Av1HasSequenceHeader(const uint8_t* data, size_t length);

// The NAL unit types of an Annex-B packet in order, "7,8,5", cut once the text reaches 80 characters.
std::string NalTypeList(int codec, const uint8_t* data, size_t length);

// (bytes, length, presentation index), valid only during the call.
using AccessUnitCallback = std::function<void(const uint8_t*, size_t, int64_t)>;

// One encoder's packet writer: normalises each packet and puts the encoder's out-of-band
// configuration in front of key frames that lack it. Owned by the encoder, used on its thread.
class AccessUnitWriter {
 public:
  struct Packet {
    const uint8_t* data = nullptr;
    size_t length = 0;
    bool key = false;
    int64_t pts = 0;
  };
  struct Encoder {
    int codec = kAccessUnitH264;
    const std::vector<uint8_t>* config = nullptr;  // the configuration bytes; null or empty = none
    uint64_t frameCounter = 0;
    bool directAmf = false;  // the direct AMD path writes its diagnostic line
  };

  // Calls cb exactly once, synchronously, with the packet to send.
  void EmitPacket(const Encoder& enc, const Packet& pkt, const AccessUnitCallback& cb);

  // The diagnostic line of the direct AMD path for this packet, empty when none is due.
  static std::string AmfDiagnostic(const Encoder& enc, bool key, bool hasConfig, const std::vector<uint8_t>& normalised);

 private:
  std::vector<uint8_t> out_;
  std::vector<uint8_t> withConfig_;
};

}  // namespace host
