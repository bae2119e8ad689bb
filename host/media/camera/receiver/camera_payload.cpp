/*
 * Inspects H.264 and H.265 byte streams without decoding pictures: whether a payload holds a key
 * frame, which parameter sets it carries and what picture size its SPS declares. ForEachNal splits
 * the payload at start codes and passes each unit to a callback that can end the walk. For the
 * size, the first SPS is unescaped, read bit by bit through BitReader and reduced to the visible
 * area by Cropped. Reading past the end yields zeros and a lasting failure flag, so the parsers
 * can check it once before they compute a size.
 */
#include "host/media/camera/receiver/camera_payload.h"

namespace host {

namespace {

// Parameter sets count as well as intra pictures. For H.264, 0x65 gives 5 (IDR) and 0x67 gives 7
// (SPS), while a PPS (8) alone does not count. For H.265, 0x26 gives 19 (IDR) and 0x40 gives 32
// (VPS).
bool IsKeyHeader(uint8_t b, bool h265) {
  if (!h265) {
    const int type = b & 0x1F;
    return type == 5 || type == 7;
  }
  const int type = (b >> 1) & 0x3F;
  return (type >= 16 && type <= 21) || (type >= 32 && type <= 34);
}

int NalType(uint8_t b, bool h265) { return h265 ? (b >> 1) & 0x3F : b & 0x1F; }

bool IsParameterSet(int type, bool h265) {
  return h265 ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

bool StartCodeAt(const uint8_t* d, size_t i, size_t n) {
  return i + 3 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
}

// Calls fn(begin, size) for each NAL unit, trailing zero bytes left out.
template <typename Fn>
void ForEachNal(const uint8_t* data, size_t length, Fn&& fn) {
  if (!data) return;
  size_t i = 0;
  while (i + 3 <= length && !StartCodeAt(data, i, length)) ++i;
  while (i + 3 <= length) {
    const size_t begin = i + 3;
    size_t next = begin;
    while (next + 3 <= length && !StartCodeAt(data, next, length)) ++next;
    const size_t end = next + 3 <= length ? next : length;
    // A four-byte start code 00 00 00 01 is matched from its second zero, which leaves the first
    // on the end of the previous unit; this trim removes it.
    size_t last = end;
    while (last > begin && data[last - 1] == 0) --last;
    // Empty units are not passed on, so callbacks may read nal[0] without a check.
    if (last > begin && !fn(data + begin, last - begin)) return;
    i = end;
  }
}

// Reads the bits of an RBSP (emulation-prevention bytes removed); every read is bounded.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool ok() const { return ok_; }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 1) | Bit();
    return v;
  }
  void Skip(size_t n) {
    if (pos_ + n > bytes_.size() * 8) {
      ok_ = false;
      pos_ = bytes_.size() * 8;
    } else {
      pos_ += n;
    }
  }
  uint32_t Bit() {
    if (pos_ >= bytes_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  // Exp-Golomb; values above 2^31 (32 or more leading zeros) fail the reader.
  uint64_t Ue() {
    // The bits 00101 have two leading zeros and give (2^2 - 1) + 1 = 4. Stopping at 31 zeros keeps
    // the suffix within the 32 bits that Bits can return.
    int zeros = 0;
    while (ok_ && Bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    return ((uint64_t{1} << zeros) - 1) + Bits(zeros);
  }
  int64_t Se() {
    const uint64_t k = Ue();
    // Codes alternate in sign: 1, 2, 3, 4 become 1, -1, 2, -2.
    return (k & 1) ? int64_t((k + 1) / 2) : -int64_t(k / 2);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::vector<uint8_t> Unescape(const uint8_t* nal, size_t n, size_t skip) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = skip; i < n; ++i) {
    // 00 00 03 01 becomes 00 00 01. The count restarts after a dropped 3, so it takes two new
    // zeros to trigger the next drop.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

// 1920x1088 with unitY 2 and bottom 4 loses 8 rows and gives 1920x1080. The crop is compared with
// the size before subtracting, because the unsigned values would wrap. The coded size may reach
// twice the limit, but the cropped one may not exceed it.
std::optional<PictureSize> Cropped(uint64_t width, uint64_t height, uint64_t unitX, uint64_t unitY,
                                   uint64_t left, uint64_t right, uint64_t top, uint64_t bottom) {
  const uint64_t cropX = unitX * (left + right), cropY = unitY * (top + bottom);
  if (width == 0 || height == 0 || width > uint64_t(kMaxSpsPictureSide) * 2 ||
      height > uint64_t(kMaxSpsPictureSide) * 2 || cropX >= width || cropY >= height)
    return std::nullopt;
  const uint64_t w = width - cropX, h = height - cropY;
  if (w > uint64_t(kMaxSpsPictureSide) || h > uint64_t(kMaxSpsPictureSide)) return std::nullopt;
  return PictureSize{int(w), int(h)};
}

void SkipScalingList(BitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    // Once next is 0 the stream holds no more deltas for this list, and reading on would misplace
    // every later field.
    if (next != 0) {
      const int64_t delta = r.Se();
      next = ((last + delta) % 256 + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

std::optional<PictureSize> H264Size(const uint8_t* nal, size_t n) {
  BitReader r(Unescape(nal, n, 1));
  const uint32_t profile = r.Bits(8);
  r.Skip(16);  // constraint flags, level
  r.Ue();      // seq_parameter_set_id
  // Profiles outside the list below carry no chroma field and are 4:2:0, which is value 1.
  uint64_t chroma = 1;
  bool separate = false;
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      chroma = r.Ue();
      if (chroma > 3) return std::nullopt;
      if (chroma == 3) separate = r.Bit();
      r.Ue();  // bit depths
      r.Ue();
      r.Bit();  // qpprime_y_zero_transform_bypass
      if (r.Bit()) {
        const int lists = chroma != 3 ? 8 : 12;
        for (int i = 0; i < lists && r.ok(); ++i)
          if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
      }
      break;
    default:
      break;
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint64_t pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();
  } else if (pocType == 1) {
    r.Bit();
    r.Se();
    r.Se();
    const uint64_t cycle = r.Ue();
    if (cycle > 255) return std::nullopt;
    for (uint64_t i = 0; i < cycle && r.ok(); ++i) r.Se();
  } else if (pocType != 2) {
    return std::nullopt;
  }
  r.Ue();   // max_num_ref_frames
  r.Bit();  // gaps_in_frame_num_value_allowed
  const uint64_t mbsW = r.Ue() + 1, mapH = r.Ue() + 1;
  const uint64_t frameMbsOnly = r.Bit();
  if (!frameMbsOnly) r.Bit();
  r.Bit();  // direct_8x8_inference
  uint64_t l = 0, rt = 0, t = 0, b = 0;
  if (r.Bit()) {
    l = r.Ue();
    rt = r.Ue();
    t = r.Ue();
    b = r.Ue();
  }
  if (!r.ok()) return std::nullopt;
  const uint64_t arrayType = separate ? 0 : chroma;
  const uint64_t subW = (arrayType == 1 || arrayType == 2) ? 2 : 1, subH = arrayType == 1 ? 2 : 1;
  const uint64_t unitX = arrayType == 0 ? 1 : subW;
  // When frameMbsOnly is 0, the map height counts field rows, so height and vertical crop unit
  // both double: mapH 34 gives 34 * 16 * 2 = 1088 rows, and with 4:2:0 a bottom crop of 2 removes
  // 2 * 4 = 8.
  const uint64_t unitY = (arrayType == 0 ? 1 : subH) * (2 - frameMbsOnly);
  return Cropped(mbsW * 16, mapH * 16 * (2 - frameMbsOnly), unitX, unitY, l, rt, t, b);
}

std::optional<PictureSize> H265Size(const uint8_t* nal, size_t n) {
  BitReader r(Unescape(nal, n, 2));
  r.Skip(4);  // sps_video_parameter_set_id
  const uint32_t subLayers = r.Bits(3);
  r.Skip(1);
  // profile_tier_level: the general profile (88 bits) and level (8 bits).
  r.Skip(96);
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) {
    profilePresent[i] = r.Bit();
    levelPresent[i] = r.Bit();
  }
  // The flag pairs are padded to eight entries when there are sub-layers: with 2 of them, 4 bits
  // are read and 12 skipped.
  if (subLayers > 0) r.Skip(2 * (8 - subLayers));
  for (uint32_t i = 0; i < subLayers; ++i) {
    if (profilePresent[i]) r.Skip(88);
    if (levelPresent[i]) r.Skip(8);
  }
  r.Ue();  // sps_seq_parameter_set_id
  const uint64_t chroma = r.Ue();
  if (chroma > 3) return std::nullopt;
  bool separate = false;
  if (chroma == 3) separate = r.Bit();
  const uint64_t width = r.Ue(), height = r.Ue();
  uint64_t l = 0, rt = 0, t = 0, b = 0;
  if (r.Bit()) {
    l = r.Ue();
    rt = r.Ue();
    t = r.Ue();
    b = r.Ue();
  }
  if (!r.ok()) return std::nullopt;
  const uint64_t arrayType = separate ? 0 : chroma;
  const uint64_t subW = (arrayType == 1 || arrayType == 2) ? 2 : 1, subH = arrayType == 1 ? 2 : 1;
  return Cropped(width, height, subW, subH, l, rt, t, b);
}

}  // namespace

bool IsCameraKeyFrame(const uint8_t* data, size_t length, bool h265) {
  if (!data) return false;
  for (size_t k = 0; k + 3 < length; ++k)
    if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1 && IsKeyHeader(data[k + 3], h265)) return true;
  return false;
}

std::vector<uint8_t> ExtractParameterSets(const uint8_t* data, size_t length, bool h265) {
  std::vector<uint8_t> out;
  ForEachNal(data, length, [&](const uint8_t* nal, size_t n) {
    if (IsParameterSet(NalType(nal[0], h265), h265)) {
      // Each set gets a four-byte start code, whatever length it had in the payload. Order and
      // repeats are kept, and the result is empty when no set is found.
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), nal, nal + n);
    }
    return true;
  });
  return out;
}

std::optional<PictureSize> SpsPictureSize(const uint8_t* data, size_t length, bool h265) {
  std::optional<PictureSize> size;
  ForEachNal(data, length, [&](const uint8_t* nal, size_t n) {
    if (NalType(nal[0], h265) != (h265 ? 33 : 7)) return true;
    if (h265 && n < 2) return false;
    size = h265 ? H265Size(nal, n) : H264Size(nal, n);
    // The first SPS decides: the walk ends here even when its size was rejected.
    return false;
  });
  return size;
}

}  // namespace host
