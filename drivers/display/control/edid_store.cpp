/*
 * Builds the two built-in EDIDs and keeps an optional custom one that replaces them. BaseBlock
 * makes the base block for both; the HDR variant adds CtaBlock as an extension. EdidStore::Set
 * accepts only data with a valid structure, and ForPlug returns the custom EDID if there is one,
 * otherwise the built-in for the colour mode. The custom bytes are guarded by mu_; the built-ins
 * are made once and then only read.
 */
#include "drivers/display/control/edid_store.h"

#include <array>
#include <cstring>

namespace qelvdd {
namespace {

constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Container id shared with the virtual HID device, big-endian byte order.
constexpr uint8_t kContainerId[16] = {0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xA7, 0x48, 0x90,
                                      0x8B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B, 0x7C};

// Writes the text from byte 5 of an 18-byte descriptor, so it may have at most 13 characters. "QEL
// Display" has 11: it fills bytes 5 to 15, the line feed goes to 16 and a space to 17. The other
// bytes must already be zero, as they are in BaseBlock.
void PutDescriptorText(uint8_t* d, uint8_t tag, const char* text) {
  d[3] = tag;
  size_t n = std::strlen(text);
  std::memcpy(d + 5, text, n);
  size_t i = 5 + n;
  if (i < 18) d[i++] = 0x0A;
  for (; i < 18; ++i) d[i] = 0x20;
}

std::array<uint8_t, kEdidBlock> BaseBlock(bool hdr) {
  std::array<uint8_t, kEdidBlock> b{};
  std::memcpy(b.data(), kHeader, 8);
  // Three 5-bit letters, A being 1, high byte first: Q 17, E 5 and L 12 pack to 0x44AC.
  b[8] = 0x44;  // "QEL"
  b[9] = 0xAC;
  b[10] = 1;  // product code
  b[12] = 1;  // serial number
  b[16] = 1;  // week
  b[17] = 2026 - 1990;
  b[18] = 1;
  b[19] = 4;
  // Digital, HDMI-a, 10 or 8 bits per primary.
  b[20] = 0x80 | (hdr ? 0x30 : 0x20) | 0x02;
  // Size in centimetres, to agree with the 500 by 310 mm of the preferred timing below.
  b[21] = 50;
  b[22] = 31;
  b[23] = 220 - 100;  // gamma 2.20
  b[24] = 0x06;       // RGB 4:4:4, sRGB default, preferred timing is native
  // Chromaticity, 10-bit codes.
  const uint16_t rx = 655, ry = 338, gx = 307, gy = 614, bx = 154, by = 61, wx = 320, wy = 337;
  // The two low bits of each 10-bit code are packed here, the upper eight follow from byte 27. Red
  // x is 0.640 * 1024 = 655: low bits 3, upper byte 163.
  b[25] = uint8_t(((rx & 3) << 6) | ((ry & 3) << 4) | ((gx & 3) << 2) | (gy & 3));
  b[26] = uint8_t(((bx & 3) << 6) | ((by & 3) << 4) | ((wx & 3) << 2) | (wy & 3));
  b[27] = uint8_t(rx >> 2);
  b[28] = uint8_t(ry >> 2);
  b[29] = uint8_t(gx >> 2);
  b[30] = uint8_t(gy >> 2);
  b[31] = uint8_t(bx >> 2);
  b[32] = uint8_t(by >> 2);
  b[33] = uint8_t(wx >> 2);
  b[34] = uint8_t(wy >> 2);
  // No established timings; standard timing slots unused.
  for (int i = 38; i < 54; ++i) b[i] = 0x01;

  // Preferred timing: 1920x1080 at 60 Hz, 148.50 MHz.
  uint8_t* d = &b[54];
  // The clock counts in 10 kHz: (1920 + 280) * (1080 + 45) * 60 = 148,500,000 Hz, so 14850.
  // Changing a size or blanking value means working it out again.
  const uint16_t clock = 14850, hActive = 1920, hBlank = 280, vActive = 1080, vBlank = 45;
  const uint16_t hFront = 88, hSync = 44, vFront = 4, vSync = 5, hMm = 500, vMm = 310;
  d[0] = uint8_t(clock & 0xFF);
  d[1] = uint8_t(clock >> 8);
  d[2] = uint8_t(hActive & 0xFF);
  d[3] = uint8_t(hBlank & 0xFF);
  // Upper four bits of both values: 1920 is 0x780 and 280 is 0x118, which gives 0x71.
  d[4] = uint8_t(((hActive >> 8) << 4) | (hBlank >> 8));
  d[5] = uint8_t(vActive & 0xFF);
  d[6] = uint8_t(vBlank & 0xFF);
  d[7] = uint8_t(((vActive >> 8) << 4) | (vBlank >> 8));
  d[8] = uint8_t(hFront & 0xFF);
  d[9] = uint8_t(hSync & 0xFF);
  d[10] = uint8_t(((vFront & 0xF) << 4) | (vSync & 0xF));
  d[11] = uint8_t(((hFront >> 8) << 6) | ((hSync >> 8) << 4) | ((vFront >> 4) << 2) | (vSync >> 4));
  d[12] = uint8_t(hMm & 0xFF);
  d[13] = uint8_t(vMm & 0xFF);
  d[14] = uint8_t(((hMm >> 8) << 4) | (vMm >> 8));
  d[17] = 0x18 | 0x04 | 0x02;  // digital separate sync, +V, +H

  // Range limits: 24-240 Hz, 15-255 kHz, 2550 MHz, range limits only.
  d = &b[72];
  d[3] = 0xFD;
  d[5] = 24;
  d[6] = 240;
  d[7] = 15;
  d[8] = 255;
  d[9] = 255;
  d[10] = 0x01;
  d[11] = 0x0A;
  for (int i = 12; i < 18; ++i) d[i] = 0x20;

  PutDescriptorText(&b[90], 0xFC, "QEL Display");
  b[108 + 3] = 0x10;  // dummy descriptor

  // Number of extension blocks that follow. It must match what BuiltinHdrEdid appends, and it has
  // to be set before the checksum is taken.
  b[126] = hdr ? 1 : 0;
  b[127] = EdidChecksum(b.data());
  return b;
}

std::array<uint8_t, kEdidBlock> CtaBlock() {
  std::array<uint8_t, kEdidBlock> e{};
  e[0] = 0x02;
  e[1] = 0x03;
  e[3] = 0x00;
  size_t i = 4;
  auto put = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t v : bytes) e[i++] = v;
  };
  put({0x41, 0x90});                                // video: VIC 16, native
  put({0x66, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x10});  // HDMI: 1.0.0.0, 30-bit deep colour
  put({0xE3, 0x05, 0xC0, 0x00});                    // colorimetry: BT.2020 RGB and YCC
  put({0xE6, 0x06, 0x05, 0x01, 0x8A, 0x60, 0x12});  // HDR static metadata
  put({0x75, 0x5C, 0x12, 0xCA, 0x03, 0x44});        // OUI CA-12-5C, version 3, flags
  // These 16 bytes finish the data block begun just above: its first byte, 0x75, gives a length of
  // 21 in the low five bits, 5 bytes there and 16 here.
  for (uint8_t v : kContainerId) e[i++] = v;
  // The offset just past the data blocks: 4 + 2 + 7 + 4 + 7 + 6 + 16 = 46.
  e[2] = uint8_t(i);  // detailed timings (none) would start here
  e[127] = EdidChecksum(e.data());
  return e;
}

}  // namespace

// Gives the last byte that makes a block sum to 0 modulo 256. A sum of 0x1F0 gives 16; a sum of
// 0x200 gives 256, which the outer mask turns into 0.
uint8_t EdidChecksum(const uint8_t* block127) {
  unsigned sum = 0;
  for (size_t i = 0; i < kEdidBlock - 1; ++i) sum += block127[i];
  return uint8_t((256 - (sum & 0xFF)) & 0xFF);
}

// Built on the first call, which the language makes thread-safe for a local static; the reference
// stays valid afterwards.
const std::vector<uint8_t>& BuiltinSdrEdid() {
  static const std::vector<uint8_t> edid = [] {
    auto b = BaseBlock(false);
    return std::vector<uint8_t>(b.begin(), b.end());
  }();
  return edid;
}

const std::vector<uint8_t>& BuiltinHdrEdid() {
  static const std::vector<uint8_t> edid = [] {
    auto b = BaseBlock(true);
    auto e = CtaBlock();
    std::vector<uint8_t> v(2 * kEdidBlock);
    std::memcpy(v.data(), b.data(), kEdidBlock);
    std::memcpy(v.data() + kEdidBlock, e.data(), kEdidBlock);
    return v;
  }();
  return edid;
}

// Size 0 drops the custom EDID and returns to the built-ins. Any other input is checked completely
// before the store is touched, so a rejected one leaves the previous EDID in place.
NTSTATUS EdidStore::Set(uint32_t size, const uint8_t* bytes) {
  if (size == 0) {
    std::lock_guard lock(mu_);
    custom_.clear();
    return STATUS_SUCCESS;
  }
  if (size > 2 * kEdidBlock || size % kEdidBlock != 0 || bytes == nullptr) return STATUS_INVALID_PARAMETER;
  if (std::memcmp(bytes, kHeader, 8) != 0) return STATUS_INVALID_PARAMETER;
  // The base block's extension count must agree with the size: two blocks need a 1 in byte 126.
  if (size / kEdidBlock != uint32_t(bytes[126]) + 1) return STATUS_INVALID_PARAMETER;
  for (size_t off = 0; off < size; off += kEdidBlock) {
    unsigned sum = 0;
    for (size_t i = 0; i < kEdidBlock; ++i) sum += bytes[off + i];
    if ((sum & 0xFF) != 0) return STATUS_INVALID_PARAMETER;
  }
  // Copied before the lock is taken, and the old bytes are freed after it is released, so the lock
  // covers only the swap.
  std::vector<uint8_t> copy(bytes, bytes + size);
  std::lock_guard lock(mu_);
  custom_.swap(copy);
  return STATUS_SUCCESS;
}

// A custom EDID wins whatever the colour mode. The result is a copy, so a later Set doesn't change
// what the caller holds.
std::vector<uint8_t> EdidStore::ForPlug(uint32_t colorMode) const {
  {
    std::lock_guard lock(mu_);
    if (!custom_.empty()) return custom_;
  }
  return colorMode == 1 ? BuiltinHdrEdid() : BuiltinSdrEdid();
}

bool EdidStore::HasCustom() const {
  std::lock_guard lock(mu_);
  return !custom_.empty();
}

}  // namespace qelvdd
