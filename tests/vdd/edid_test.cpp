// The built-in EDIDs read back with a decoder written from the EDID and
// CTA-861 layouts and with the system's edid-decode, and the custom-EDID validation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/display/control/edid_store.h"
#include "tests/support/edid_decode.h"

namespace {

using qelvdd::EdidStore;

// The fields of an 18-byte detailed timing descriptor, put back together. The clock is in units of
// 10 kHz, the sizes in pixels, lines and millimetres, and flags is the raw last byte.
struct Dtd {
  uint32_t clock10k, hActive, hBlank, vActive, vBlank, hFront, hSync, vFront, vSync, hMm, vMm;
  uint8_t flags;
};

// Joins low bytes with the high bits packed elsewhere. For 1920 active and 280 blank pixels, 0x780
// and 0x118, the low bytes are 0x80 and 0x18 and they share d[4] = 0x71. Bytes 15 and 16, the
// borders, aren't decoded; CheckBaseBlock reads them directly.
Dtd DecodeDtd(const uint8_t* d) {
  Dtd t{};
  t.clock10k = d[0] | (d[1] << 8);
  t.hActive = d[2] | ((d[4] >> 4) << 8);
  t.hBlank = d[3] | ((d[4] & 0xF) << 8);
  t.vActive = d[5] | ((d[7] >> 4) << 8);
  t.vBlank = d[6] | ((d[7] & 0xF) << 8);
  t.hFront = d[8] | (((d[11] >> 6) & 3) << 8);
  t.hSync = d[9] | (((d[11] >> 4) & 3) << 8);
  // The vertical porch and sync have only 4 low bits each, in d[10], so their two high bits from
  // d[11] move up by 4 and not by 8. A front porch of 4 and a sync of 5 give d[10] = 0x45.
  t.vFront = (d[10] >> 4) | (((d[11] >> 2) & 3) << 4);
  t.vSync = (d[10] & 0xF) | ((d[11] & 3) << 4);
  t.hMm = d[12] | ((d[14] >> 4) << 8);
  t.vMm = d[13] | ((d[14] & 0xF) << 8);
  t.flags = d[17];
  return t;
}

// The last of the 128 bytes is chosen to bring the sum to a multiple of 256, so any single changed
// byte shows. The caller must pass a whole block.
bool BlockSumsToZero(const uint8_t* b) {
  unsigned s = 0;
  for (int i = 0; i < 128; ++i) s += b[i];
  return (s & 0xFF) == 0;
}

// Three letters of 5 bits each, with A as 1, stored high byte first, unlike the product number.
// QEL is 17, 5, 12, which packs to 0x44AC.
std::string Manufacturer(const uint8_t* e) {
  uint16_t v = uint16_t((e[8] << 8) | e[9]);
  std::string s;
  for (int shift : {10, 5, 0}) s += char('A' - 1 + ((v >> shift) & 0x1F));
  return s;
}

// A chromaticity is a 10-bit fraction of 1024: 8 high bits in a byte of its own and 2 low bits in
// a shared byte. Red x of 0.64 is 655, stored as 163 with low bits 3.
uint16_t Chroma(const uint8_t* e, int highIdx, int lowByte, int lowShift) {
  return uint16_t((e[highIdx] << 2) | ((e[lowByte] >> lowShift) & 3));
}

// Checks the first 128 bytes, which both built-in EDIDs share apart from the colour depth and the
// extension count, and with them the checksum.
void CheckBaseBlock(const std::vector<uint8_t>& e, bool hdr) {
  const uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  EXPECT_EQ(0, std::memcmp(e.data(), header, 8));
  EXPECT_EQ("QEL", Manufacturer(e.data()));
  EXPECT_EQ(1, e[10] | (e[11] << 8));                                  // product
  EXPECT_EQ(1u, uint32_t(e[12] | (e[13] << 8) | (e[14] << 16) | (e[15] << 24)));  // serial
  EXPECT_EQ(1, e[16]);
  EXPECT_EQ(2026, 1990 + e[17]);
  EXPECT_EQ(1, e[18]);
  EXPECT_EQ(4, e[19]);
  EXPECT_TRUE(e[20] & 0x80);                           // digital
  // The 3-bit depth code counts in steps of two bits: 2 means 8 bits and 3 means 10.
  EXPECT_EQ(hdr ? 10 : 8, 4 + 2 * ((e[20] >> 4) & 7)); // bits per primary
  EXPECT_EQ(2, e[20] & 0xF);                           // HDMI-a
  // The size here is in whole centimetres and must agree with the 500 x 310 mm in the timing
  // descriptor below.
  EXPECT_EQ(50, e[21]);
  EXPECT_EQ(31, e[22]);
  // Gamma is stored as a hundredfold value less 100, so 2.20 is kept as 120.
  EXPECT_EQ(220, e[23] + 100);
  EXPECT_EQ(0x06, e[24]);
  // The pairs run red, green, blue, white, with x before y. Red and green take their low bits from
  // byte 25, blue and white from byte 26.
  EXPECT_EQ(655, Chroma(e.data(), 27, 25, 6));
  EXPECT_EQ(338, Chroma(e.data(), 28, 25, 4));
  EXPECT_EQ(307, Chroma(e.data(), 29, 25, 2));
  EXPECT_EQ(614, Chroma(e.data(), 30, 25, 0));
  EXPECT_EQ(154, Chroma(e.data(), 31, 26, 6));
  EXPECT_EQ(61, Chroma(e.data(), 32, 26, 4));
  EXPECT_EQ(320, Chroma(e.data(), 33, 26, 2));
  EXPECT_EQ(337, Chroma(e.data(), 34, 26, 0));
  EXPECT_EQ(0, e[35] | e[36] | e[37]);
  // A standard timing slot that isn't used holds 1 in both of its bytes, so all eight slots are
  // empty.
  for (int i = 38; i < 54; ++i) EXPECT_EQ(1, e[i]) << i;

  Dtd t = DecodeDtd(&e[54]);
  EXPECT_EQ(14850u, t.clock10k);
  EXPECT_EQ(1920u, t.hActive);
  EXPECT_EQ(280u, t.hBlank);
  EXPECT_EQ(88u, t.hFront);
  EXPECT_EQ(44u, t.hSync);
  EXPECT_EQ(1080u, t.vActive);
  EXPECT_EQ(45u, t.vBlank);
  EXPECT_EQ(4u, t.vFront);
  EXPECT_EQ(5u, t.vSync);
  EXPECT_EQ(500u, t.hMm);
  EXPECT_EQ(310u, t.vMm);
  EXPECT_EQ(0, e[54 + 15] | e[54 + 16]);  // no border
  EXPECT_EQ(0x1E, t.flags);               // digital separate, +V +H, progressive
  // 148.5 MHz over 2200 x 1125 is 60 Hz.
  EXPECT_EQ(60u, t.clock10k * 10000u / ((t.hActive + t.hBlank) * (t.vActive + t.vBlank)));

  // The range limits descriptor. Its three leading zeros tell it from a timing, whose first two
  // bytes are a clock other than zero.
  const uint8_t* r = &e[72];
  EXPECT_EQ(0, r[0] | r[1] | r[2]);
  EXPECT_EQ(0xFD, r[3]);
  EXPECT_EQ(24, r[5]);
  EXPECT_EQ(240, r[6]);
  EXPECT_EQ(15, r[7]);
  EXPECT_EQ(255, r[8]);
  // The top clock is stored in units of 10 MHz, so 255 means 2550 MHz.
  EXPECT_EQ(2550, r[9] * 10);
  EXPECT_EQ(0x01, r[10]);
  EXPECT_EQ(0x0A, r[11]);
  for (int i = 12; i < 18; ++i) EXPECT_EQ(0x20, r[i]);

  const uint8_t* n = &e[90];
  EXPECT_EQ(0xFC, n[3]);
  // The text field is always 13 bytes: 11 letters, a line feed to end the name, and one space to
  // fill up.
  EXPECT_EQ("QEL Display\n ", std::string(reinterpret_cast<const char*>(n + 5), 13));
  EXPECT_EQ(0x10, e[108 + 3]);
  // The count of blocks that follow. It must match the real length, as the validation tests below
  // show.
  EXPECT_EQ(hdr ? 1 : 0, e[126]);
  EXPECT_TRUE(BlockSumsToZero(e.data()));
}

TEST(BuiltinEdid, SdrIsOneBlockWithEightBits) {
  const auto& e = qelvdd::BuiltinSdrEdid();
  ASSERT_EQ(128u, e.size());
  CheckBaseBlock(e, false);
}

TEST(BuiltinEdid, HdrHasCtaBlockWithItsDataBlocks) {
  const auto& e = qelvdd::BuiltinHdrEdid();
  ASSERT_EQ(256u, e.size());
  CheckBaseBlock(e, true);
  const uint8_t* x = &e[128];
  EXPECT_EQ(0x02, x[0]);
  EXPECT_EQ(3, x[1]);
  EXPECT_EQ(0, x[3]);
  EXPECT_TRUE(BlockSumsToZero(x));
  const int dtdStart = x[2];
  // The 4 header bytes plus data blocks of 2, 7, 4, 7 and 22 bytes make 46.
  EXPECT_EQ(46, dtdStart);

  // Walk the data block collection.
  std::vector<std::vector<uint8_t>> blocks;
  // Each block opens with a byte holding the tag in its top 3 bits and the payload length in the
  // low 5. The stored copy puts the bare tag first, so its size is the payload plus one. Even an
  // empty block moves i on, so the loop ends.
  for (int i = 4; i < dtdStart;) {
    int tag = x[i] >> 5, len = x[i] & 0x1F;
    ASSERT_LE(i + 1 + len, dtdStart);
    std::vector<uint8_t> b{uint8_t(tag)};
    b.insert(b.end(), x + i + 1, x + i + 1 + len);
    blocks.push_back(b);
    i += 1 + len;
  }
  ASSERT_EQ(5u, blocks.size());
  // 0x90 is the native bit 0x80 plus video code 16.
  EXPECT_EQ((std::vector<uint8_t>{2, 0x90}), blocks[0]);  // VIC 16 native
  EXPECT_EQ(16, blocks[0][1] & 0x7F);
  // HDMI: OUI 00-0C-03 little-endian, address 1.0.0.0, 30-bit deep colour.
  EXPECT_EQ((std::vector<uint8_t>{3, 0x03, 0x0C, 0x00, 0x10, 0x00, 0x10}), blocks[1]);
  // Tag 7 means that the real tag is the first payload byte: 5 for colorimetry and 6 for HDR
  // metadata.
  EXPECT_EQ((std::vector<uint8_t>{7, 0x05, 0xC0, 0x00}), blocks[2]);                    // colorimetry
  EXPECT_EQ((std::vector<uint8_t>{7, 0x06, 0x05, 0x01, 0x8A, 0x60, 0x12}), blocks[3]);  // HDR static
  const auto& ms = blocks[4];
  ASSERT_EQ(22u, ms.size());
  EXPECT_EQ(3, ms[0]);
  // Three bytes, lowest first, like the HDMI identifier above.
  EXPECT_EQ(0xCA125Cu, uint32_t(ms[1] | (ms[2] << 8) | (ms[3] << 16)));
  EXPECT_EQ(3, ms[4]);
  EXPECT_EQ(0x44, ms[5]);
  const uint8_t container[16] = {0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xA7, 0x48, 0x90,
                                 0x8B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B, 0x7C};
  EXPECT_EQ(0, std::memcmp(ms.data() + 6, container, 16));
  // Zeros up to the checksum byte, so the extension adds no timing of its own.
  for (int i = dtdStart; i < 127; ++i) EXPECT_EQ(0, x[i]) << i;
}

// Each bad input is built to break one rule, so a refusal points at that rule. Wherever the
// checksum isn't the point, it is worked out again after the change.
TEST(EdidStore, ValidationTable) {
  auto valid256 = qelvdd::BuiltinHdrEdid();
  auto withCount = [](std::vector<uint8_t> e, uint8_t count) {
    e[126] = count;
    e[127] = qelvdd::EdidChecksum(e.data());
    return e;
  };
  auto badHeader = valid256;
  badHeader[0] = 1;
  badHeader[127] = qelvdd::EdidChecksum(badHeader.data());
  auto badSum2 = valid256;
  // Byte 200 lies in the extension and byte 60 below in the base block, so each block's checksum
  // is tested by itself. Neither sum is corrected.
  badSum2[200] ^= 1;
  auto badSum1 = valid256;
  badSum1[60] ^= 1;
  // Three full blocks with a valid EDID at the front, so the length is what gets refused.
  std::vector<uint8_t> big(384, 0);
  std::memcpy(big.data(), valid256.data(), 256);

  struct Case {
    const char* name;
    uint32_t size;
    std::vector<uint8_t> bytes;
    NTSTATUS want;
  };
  const Case cases[] = {
      {"192 bytes", 192, valid256, STATUS_INVALID_PARAMETER},
      {"384 bytes", 384, big, STATUS_INVALID_PARAMETER},
      {"64 bytes", 64, valid256, STATUS_INVALID_PARAMETER},
      {"wrong header", 256, badHeader, STATUS_INVALID_PARAMETER},
      {"128 bytes saying one extension", 128, withCount(qelvdd::BuiltinSdrEdid(), 1), STATUS_INVALID_PARAMETER},
      {"256 bytes saying none", 256, withCount(valid256, 0), STATUS_INVALID_PARAMETER},
      {"base checksum", 256, badSum1, STATUS_INVALID_PARAMETER},
      {"extension checksum", 256, badSum2, STATUS_INVALID_PARAMETER},
      {"valid 128", 128, qelvdd::BuiltinSdrEdid(), STATUS_SUCCESS},
      {"valid 256", 256, valid256, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    // A new store for each case, so HasCustom() reflects this Set() alone.
    EdidStore store;
    EXPECT_EQ(c.want, store.Set(c.size, c.bytes.data())) << c.name;
    EXPECT_EQ(c.want == STATUS_SUCCESS, store.HasCustom()) << c.name;
  }
}

// Colour mode 0 selects the 128-byte EDID and 1 the 256-byte one, but only while no custom EDID is
// stored.
TEST(EdidStore, CustomWinsOverColourModeAndSizeZeroRestoresBuiltIn) {
  EdidStore store;
  EXPECT_EQ(128u, store.ForPlug(0).size());
  EXPECT_EQ(256u, store.ForPlug(1).size());

  auto custom = qelvdd::BuiltinHdrEdid();
  custom[90 + 5] = 'X';  // another name
  // Byte 95 is in the base block, so only that block's checksum has to be redone.
  custom[127] = qelvdd::EdidChecksum(custom.data());
  ASSERT_EQ(STATUS_SUCCESS, store.Set(256, custom.data()));
  EXPECT_EQ(custom, store.ForPlug(0));

  // A refused EDID leaves the stored one.
  auto bad = custom;
  bad[0] = 7;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, store.Set(256, bad.data()));
  EXPECT_EQ(custom, store.ForPlug(1));

  // Size 0 is the reset and needs no data, hence the null pointer.
  EXPECT_EQ(STATUS_SUCCESS, store.Set(0, nullptr));
  EXPECT_FALSE(store.HasCustom());
  EXPECT_EQ(qelvdd::BuiltinSdrEdid(), store.ForPlug(0));
}

}  // namespace

namespace {


// Checks the same two EDIDs with an independent decoder. The edid-decode tool must be able to run,
// since empty output fails the test instead of skipping it.
TEST(EdidDecode, BuiltInEdidsReadBackWithTheSystemDecoder) {
  struct Case {
    const std::vector<uint8_t>* edid;
    // Pieces of text that must appear somewhere in the decoder's output, in any order.
    std::vector<std::string> expect;
    std::vector<std::string> conformity;
  };
  const Case cases[] = {
      {&qelvdd::BuiltinSdrEdid(),
       {"Manufacturer: QEL", "Model: 1", "Made in: week 1 of 2026", "Bits per primary color channel: 8",
        "DTD 1:  1920x1080   60.000000 Hz", "148.500000 MHz (500 mm x 310 mm)",
        "24-240 Hz V, 15-255 kHz H, max dotclock 2550 MHz", "Display Product Name: 'QEL Display'"},
       {"EDID conformity: PASS"}},
      {&qelvdd::BuiltinHdrEdid(),
       {"Manufacturer: QEL", "Bits per primary color channel: 10", "CTA-861 Extension Block",
        "VIC  16:  1920x1080", "OUI 00-0C-03", "Colorimetry Data Block", "BT2020RGB", "SMPTE ST2084",
        "Container ID: b2c3d4e5-f6a7-4890-8b1c-2d3e4f5a6b7c"},
       testing_support::CtaEdidConformity()},
  };
  for (const auto& c : cases) {
    const std::string out = testing_support::DecodeWithEdidDecode(*c.edid);
    ASSERT_FALSE(out.empty()) << "edid-decode did not run";
    EXPECT_EQ(testing_support::EdidConformityFindings(*c.edid), c.conformity) << out;
    for (const auto& e : c.expect) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
  }
}

}  // namespace
