// Access units: the Annex-B walk (start codes, delimiters, parameter sets), the AV1 OBU walk
// for the sequence header, the configuration put in front of key frames, and the AMD path's
// diagnostic line.
#include "host/cast/encode/access_unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the given order with nothing between them. An empty part adds no bytes, so a
// lone empty list gives an empty packet.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One unit: a 3- or 4-byte start code, the header bytes and a payload without zero pairs.
Bytes Unit(int code, Bytes header, uint8_t fill = 0xAB, size_t payload = 5) {
  // Any code other than 4 gives the three-byte form. Unit(4, kAud, 0xF0, 1) is 00 00 00 01 09 F0:
  // the code, the header, then one fill byte. The fill must not form a start code, or the walk
  // would see units the test did not intend.
  Bytes out(code == 4 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1});
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload, fill);
  return out;
}

// H.264 header bytes
const Bytes kAud{0x09}, kSps{0x67}, kPps{0x68}, kIdr{0x65}, kSlice{0x41};
// H.265 header bytes (type << 1, layer/temporal id byte)
const Bytes kHAud{0x46, 0x01}, kVps{0x40, 0x01}, kHSps{0x42, 0x01}, kHPps{0x44, 0x01}, kHIdr{0x26, 0x01};

using host::kAccessUnitAv1;
using host::kAccessUnitH264;
using host::kAccessUnitH265;

// hasConfig is the return value expected from NormalizePacket, and want is the exact output
// buffer, start codes included.
struct NormCase {
  const char* name;
  int codec;
  Bytes in;
  Bytes want;
  bool hasConfig;
};

TEST(AccessUnit, NormalizesAnnexBPackets) {
  // Each kind of unit has its own fill byte, and the IDR a longer payload, so swapped, cut or
  // merged units show up in the byte comparison and not just in the count of start codes.
  const Bytes sps4 = Unit(4, kSps), pps4 = Unit(4, kPps, 0xCD), idr4 = Unit(4, kIdr, 0xEF, 9);
  const Bytes sps3 = Unit(3, kSps), pps3 = Unit(3, kPps, 0xCD), idr3 = Unit(3, kIdr, 0xEF, 9);
  const Bytes onlyCode{0, 0, 0, 1};
  const NormCase cases[] = {
      {"delimiter dropped, parameter sets kept", kAccessUnitH264, Cat({Unit(4, kAud, 0xF0, 1), sps4, pps4, idr4}),
       Cat({sps4, pps4, idr4}), true},
      {"each unit keeps its own start code", kAccessUnitH264, Cat({Unit(3, kAud, 0xF0, 1), sps4, pps3, idr4}),
       Cat({sps4, pps3, idr4}), true},
      {"three-byte codes only", kAccessUnitH264, Cat({sps3, pps3, idr3}), Cat({sps3, pps3, idr3}), true},
      {"delimiter and slice only", kAccessUnitH264, Cat({Unit(4, kAud, 0xF0, 1), idr4}), idr4, false},
      {"bytes before the first start code dropped", kAccessUnitH264, Cat({Bytes{0x11, 0x22, 0x33}, sps3, idr3}),
       Cat({sps3, idr3}), true},
      {"no start code: unchanged", kAccessUnitH264, Bytes{0x65, 0x11, 0x22, 0x33, 0x44}, Bytes{0x65, 0x11, 0x22, 0x33, 0x44},
       false},
      {"only a delimiter: unchanged", kAccessUnitH264, Unit(4, kAud, 0xF0, 1), Unit(4, kAud, 0xF0, 1), false},
      {"empty", kAccessUnitH264, {}, {}, false},
      {"start code cut before its header: unchanged", kAccessUnitH264, onlyCode, onlyCode, false},
      {"start code with a header and nothing else", kAccessUnitH264, Bytes{0, 0, 0, 1, 0x67}, Bytes{0, 0, 0, 1, 0x67},
       true},
      {"trailing start code without a header dropped", kAccessUnitH264, Cat({sps3, onlyCode}), sps3, true},
      {"zero bytes before a code stay with the previous unit", kAccessUnitH264,
       Cat({sps3, Bytes{0}, idr4}), Cat({sps3, Bytes{0}, idr4}), true},
      {"H.265 delimiter dropped, VPS alone is configuration", kAccessUnitH265,
       Cat({Unit(4, kHAud, 0x50, 1), Unit(4, kVps), Unit(4, kHIdr, 0xEF, 9)}),
       Cat({Unit(4, kVps), Unit(4, kHIdr, 0xEF, 9)}), true},
      {"H.265 SPS is configuration", kAccessUnitH265, Cat({Unit(3, kHSps), Unit(3, kHIdr)}),
       Cat({Unit(3, kHSps), Unit(3, kHIdr)}), true},
      {"H.265 PPS alone is not", kAccessUnitH265, Cat({Unit(3, kHPps), Unit(3, kHIdr)}),
       Cat({Unit(3, kHPps), Unit(3, kHIdr)}), false},
      {"an H.264 SPS byte means nothing in H.265", kAccessUnitH265, Cat({sps3, idr3}), Cat({sps3, idr3}), false},
      {"the H.265 delimiter is not one in H.264", kAccessUnitH264, Cat({Unit(3, {0x46}), idr3}),
       Cat({Unit(3, {0x46}), idr3}), false},
  };
  for (const NormCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts with a stale byte, so a packet that is appended instead of replacing the
    // contents fails the comparison. The empty case must also clear it.
    Bytes out{0x99};
    // The return value tells whether the packet carries configuration, which is independent of
    // whether bytes were dropped: a delimiter before a lone IDR changes the output yet returns
    // false.
    EXPECT_EQ(host::NormalizePacket(c.codec, c.in.data(), c.in.size(), out), c.hasConfig);
    EXPECT_EQ(out, c.want);
  }
}

// The walk has to step over each OBU by its size to reach the next one. When a size or header
// cannot be followed, the sequence header behind it must stay unfound, because its position is
// unknown.
TEST(AccessUnit, FindsTheAv1SequenceHeader) {
  // OBU header: type << 3 | extension 0x04 | size field 0x02
  const Bytes td{0x12, 0x00}, seq{0x0A, 0x03, 0x01, 0x02, 0x03}, frame{0x32, 0x02, 0xAA, 0xBB};
  // Sizes are LEB128, seven bits per byte with the low group first. In the two-byte case 80 01
  // gives 0 + (1 << 7) = 128, matching the 128 filler bytes, so the walk lands exactly on the
  // sequence header. In the eight-byte case all 56 value bits are set, far past the end of the
  // packet. The header 0x16 is 2 << 3 with both the extension and size bits, so its size is read
  // from the third byte.
  const struct {
    const char* name;
    Bytes in;
    bool hasConfig;
  } cases[] = {
      {"temporal delimiter then sequence header", Cat({td, seq, frame}), true},
      {"frame only", Cat({td, frame}), false},
      {"extension byte skipped", Cat({Bytes{0x16, 0x10, 0x00}, seq}), true},
      {"OBU without size field ends the walk", Cat({Bytes{0x30, 0xAA}, seq}), false},
      {"sequence header without size field still counts", Bytes{0x08, 0x01}, true},
      {"forbidden bit ends the walk", Cat({Bytes{0x92, 0x00}, seq}), false},
      {"size past the end", Cat({Bytes{0x32, 0x7F, 0xAA}, seq}), false},
      {"size field cut short", Bytes{0x12, 0x80}, false},
      {"eight-byte size that wraps", Cat({Bytes{0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, seq}), false},
      {"two-byte size", Cat({Bytes{0x32, 0x80, 0x01}, Bytes(128, 0xAA), seq}), true},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(host::NormalizePacket(kAccessUnitAv1, c.in.data(), c.in.size(), out), c.hasConfig);
    // AV1 packets come out byte for byte as they went in, the malformed ones too. Only the return
    // value depends on the walk, and temporal delimiters are kept, unlike the Annex-B delimiters.
    EXPECT_EQ(out, c.in);
  }
}

// Records what the callback received. The call count separates one complete packet from a
// configuration and a frame delivered in two calls, where the last call alone would be kept in
// bytes.
struct Emitted {
  Bytes bytes;
  int64_t pts = 0;
  int calls = 0;
};

// Sends one packet through the writer and returns what came out. The callback writes to a local by
// reference and the result is read right after EmitPacket, so this helper relies on the callback
// running before that call returns.
Emitted Emit(host::AccessUnitWriter& w, int codec, const Bytes& config, const Bytes& in, bool key, int64_t pts) {
  Emitted e;
  host::AccessUnitWriter::Encoder enc;
  enc.codec = codec;
  // Only the address is stored, so the caller's configuration has to outlive the EmitPacket call.
  enc.config = &config;
  w.EmitPacket(enc, {in.data(), in.size(), key, pts}, [&](const uint8_t* d, size_t n, int64_t p) {
    // Copied inside the callback, so the result does not depend on how long the writer's memory
    // stays valid or on the next packet sent through it.
    e.bytes.assign(d, d + n);
    e.pts = p;
    ++e.calls;
  });
  return e;
}

// The prefix needs three things together: a key frame, no configuration found in the packet, and a
// stored configuration that is not empty. The first case drops the delimiter and then puts SPS and
// PPS in front of the IDR.
TEST(AccessUnit, KeyFramesWithoutConfigurationGetItInFront) {
  const Bytes config = Cat({Unit(4, kSps), Unit(4, kPps, 0xCD)});
  const Bytes idr = Unit(4, kIdr, 0xEF, 9), slice = Unit(4, kSlice, 0xEF, 9), aud = Unit(4, kAud, 0xF0, 1);
  // The frame begins with a temporal delimiter, 12 00. The expected output puts the stored
  // sequence header in front of that delimiter, not between it and the frame.
  const Bytes av1Config{0x0A, 0x03, 0x01, 0x02, 0x03}, av1Frame{0x12, 0x00, 0x32, 0x02, 0xAA, 0xBB};
  const struct {
    const char* name;
    int codec;
    Bytes config;
    Bytes in;
    bool key;
    Bytes want;
  } cases[] = {
      {"key without parameter sets", kAccessUnitH264, config, Cat({aud, idr}), true, Cat({config, idr})},
      {"key with its own parameter sets", kAccessUnitH264, config, Cat({aud, Unit(3, kSps, 0x11), idr}), true,
       Cat({Unit(3, kSps, 0x11), idr})},
      {"non-key never prefixed", kAccessUnitH264, config, Cat({aud, slice}), false, slice},
      {"no stored configuration", kAccessUnitH264, {}, Cat({aud, idr}), true, idr},
      {"AV1 key without sequence header", kAccessUnitAv1, av1Config, av1Frame, true, Cat({av1Config, av1Frame})},
      {"AV1 key with sequence header", kAccessUnitAv1, av1Config, Cat({Bytes{0x12, 0x00}, av1Config}), true,
       Cat({Bytes{0x12, 0x00}, av1Config})},
  };
  host::AccessUnitWriter writer;  // one writer across packets, as an encoder keeps it
  // Starts negative and grows by 10^12 per case, so a time stamp narrowed to 32 bits, made
  // unsigned or left over from the previous packet would not match.
  int64_t pts = -7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Emitted e = Emit(writer, c.codec, c.config, c.in, c.key, pts);
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(e.bytes, c.want);
    EXPECT_EQ(e.pts, pts);
    pts += 1'000'000'000'000LL;
  }
}

TEST(AccessUnit, AmfDiagnosticLine) {
  // The types in the list are the low five bits of each H.264 header: 0x67 gives 7, 0x68 gives 8
  // and 0x65 gives 5. Mixed start code lengths make the size 10 + 9 + 10 = 29 bytes, codes
  // included.
  const Bytes packet = Cat({Unit(4, kSps), Unit(3, kPps), Unit(4, kIdr)});
  host::AccessUnitWriter::Encoder enc;
  enc.directAmf = true;
  enc.frameCounter = 1;
  EXPECT_EQ(host::AccessUnitWriter::AmfDiagnostic(enc, true, true, packet),
            "[amf] goi #1 key=1 hasCfg=1 " + std::to_string(packet.size()) + " B, NAL=[7,8,5]");
  // Frame 3 is still reported without being a key frame, while frame 4 is reported only as a key
  // frame.
  enc.frameCounter = 3;
  EXPECT_EQ(host::AccessUnitWriter::AmfDiagnostic(enc, false, false, packet),
            "[amf] goi #3 key=0 hasCfg=0 " + std::to_string(packet.size()) + " B, NAL=[7,8,5]");
  enc.frameCounter = 4;
  EXPECT_EQ(host::AccessUnitWriter::AmfDiagnostic(enc, false, false, packet), "");
  EXPECT_NE(host::AccessUnitWriter::AmfDiagnostic(enc, true, true, packet), "");
  enc.codec = kAccessUnitH265;
  // H.265 types come from the header shifted right by one: 0x40 gives 32 and 0x26 gives 19. Read
  // with the H.264 mask they would be 0 and 6, so the list must follow enc.codec.
  const Bytes hevc = Cat({Unit(4, kVps), Unit(4, kHIdr)});
  EXPECT_EQ(host::AccessUnitWriter::AmfDiagnostic(enc, true, true, hevc),
            "[amf] goi #4 key=1 hasCfg=1 " + std::to_string(hevc.size()) + " B, NAL=[32,19]");
  enc.codec = kAccessUnitAv1;
  // A key frame with configuration would be reported for the other codecs, so the empty line here
  // comes from the codec alone.
  EXPECT_EQ(host::AccessUnitWriter::AmfDiagnostic(enc, true, true, packet), "");
  enc.codec = kAccessUnitH264;
  enc.directAmf = false;
  EXPECT_EQ(host::AccessUnitWriter::AmfDiagnostic(enc, true, true, packet), "");
}

TEST(AccessUnit, NalListStopsAtEightyCharacters) {
  Bytes many;
  // Each unit is five bytes of type 1, and 60 of them are well beyond what the list can hold, so
  // the walk must stop at the bound and not at the end of the data.
  for (int i = 0; i < 60; ++i) many = Cat({many, Unit(3, kSlice, 0xAB, 1)});
  std::string want = "1";
  // The length is checked before an entry is added, not after: the 41st entry takes the list from
  // 79 to 81 characters and is kept whole.
  for (int i = 1; i < 41; ++i) want += ",1";  // 79 characters after 40 entries, one more passes the bound
  EXPECT_EQ(host::NalTypeList(kAccessUnitH264, many.data(), many.size()), want);
  // A four-byte code whose header would lie past the end names nothing.
  const Bytes cut{0x41, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(host::NalTypeList(kAccessUnitH264, cut.data(), cut.size()), "");
}

}  // namespace
