/*
 * Inserts pictures that repeat the previous one into an H.264 stream, without the encoder.
 * FromConfig reads the first SPS and PPS and accepts only streams whose slice headers this code
 * can write. Follow takes the encoder's output in stream order and renumbers its slices past the
 * pictures inserted so far; Next builds one more all-skipped P picture. Both keep lastFrameNum_
 * and shift_ in step, so after a Next the later output must go through Follow. Both return out_,
 * whose content lasts until the next call of either.
 */
#include "host/cast/encode/h264_repeat.h"

#include <algorithm>

namespace host {
namespace {

// H.264 Table 9-44: the LPS range by probability state and (range >> 6) & 3.
constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};

// H.264 Table 9-45: the state after an LPS (after an MPS it is the next one, up to 62).
constexpr uint8_t kNextLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                  13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                  24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                  33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// mb_skip_flag of a P slice whose neighbours are all skipped (ctxIdx 11), cabac_init_idc 0.
constexpr int kSkipM = 23, kSkipN = 33;

// Reads bits most significant first. Running past the end clears ok_ for good and yields zeros, so
// a caller can parse a whole header and check ok() once afterwards.
class BitReader {
 public:
  BitReader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  uint32_t Bit() {
    if (pos_ >= n_ * 8) {
      ok_ = false;
      return 0;
    }
    const uint32_t b = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  uint32_t Bits(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 1) | Bit();
    return v;
  }
  // Exp-Golomb: n zeros, a one, then n bits added to 2^n - 1. For 00101, two zeros and the tail 01
  // give 3 + 1 = 4. More than 31 zeros would not fit 32 bits.
  uint32_t Ue() {
    int zeros = 0;
    while (ok_ && Bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }
  // Values past +-2^24, which no field read here may take, come back as the bound, so that
  // what is computed from them cannot overflow.
  int32_t Se() {
    // Odd codes are positive, even ones negative or zero: 3 gives 2, 4 gives -2.
    const uint32_t k = std::min<uint32_t>(Ue(), kSmall * 2);
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  // The cap keeps the int non-negative, with room for the small additions made by callers.
  int UeSmall() { return static_cast<int>(std::min<uint32_t>(Ue(), kSmall)); }
  static constexpr uint32_t kSmall = 1u << 24;

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes into a vector it borrows and clears first. A byte reaches the vector only when all eight
// bits are in, so the caller must align before using the result.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) { out_.clear(); }
  void Bit(uint32_t b) {
    cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
    if (++fill_ == 8) {
      out_.push_back(cur_);
      cur_ = 0;
      fill_ = 0;
    }
  }
  void Bits(uint32_t v, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Ue(uint32_t v) {
    // The inverse of BitReader::Ue: 4 gives x = 5 and len = 2, so 00 and then 101 are written.
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    Bits(static_cast<uint32_t>(x), len + 1);
  }
  void Se(int32_t v) { Ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
  bool aligned() const { return fill_ == 0; }
  void AlignWith(uint32_t b) {
    while (!aligned()) Bit(b);
  }

 private:
  std::vector<uint8_t>& out_;
  uint8_t cur_ = 0;
  int fill_ = 0;
};

// The arithmetic coder of H.264 9.3.4.2, for one context and the terminating bin.
class CabacWriter {
 public:
  CabacWriter(BitWriter& w, int sliceQp) : w_(w) {
    const int qp = std::clamp(sliceQp, 0, 51);
    // At QP 26 this is (598 >> 4) + 33 = 70, so state 6 with 1 as the more probable bin; at QP 0
    // it is 33, so state 30 with 0.
    const int pre = std::clamp(((kSkipM * qp) >> 4) + kSkipN, 1, 126);
    if (pre <= 63) {
      state_ = 63 - pre;
      mps_ = 0;
    } else {
      state_ = pre - 64;
      mps_ = 1;
    }
  }
  void Decision(uint32_t bin) {
    // range_ is 256 to 510 here, and its bits 6 and 7 choose the column. The first bin in state 6
    // has range 510, column 3: LPS 175, leaving 335 for the MPS.
    const uint32_t lps = kRangeLps[state_][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps_) {
      low_ += range_;
      range_ = lps;
      // In state 0 both values are about equally likely, so a miss swaps which one counts as more
      // probable.
      if (state_ == 0) mps_ = 1 - mps_;
      state_ = kNextLps[state_];
    } else if (state_ < 62) {
      ++state_;
    }
    Renorm();
  }
  // Codes the end-of-slice bin due after each macroblock, whose LPS range is fixed at 2. The last
  // one flushes low_, so nothing may be coded after it.
  void Terminate(bool last) {
    range_ -= 2;
    if (!last) {
      Renorm();
      return;
    }
    low_ += range_;
    range_ = 2;
    Renorm();
    Put((low_ >> 9) & 1);
    w_.Bits(((low_ >> 7) & 3) | 1, 2);  // its last bit is the RBSP stop bit
  }

 private:
  void Renorm() {
    while (range_ < 256) {
      if (low_ < 256) {
        Put(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        Put(1);
      } else {
        low_ -= 256;
        // With low_ in 256..511 a later carry can still change this bit, so it is only counted
        // until Put knows its value.
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  // Waiting bits come out as the opposite of b: with two outstanding, 1 is written as 100 and 0 as
  // 011. The very first bit is a spare of the low_ register and is not part of the stream.
  void Put(uint32_t b) {
    if (first_)
      first_ = false;
    else
      w_.Bit(b);
    for (; outstanding_ > 0; --outstanding_) w_.Bit(1 - b);
  }

  BitWriter& w_;
  uint32_t low_ = 0, range_ = 510;
  int state_ = 0;
  uint32_t mps_ = 0;
  bool first_ = true;
  int outstanding_ = 0;
};

// Drops the 03 after two zero bytes: 00 00 03 01 becomes 00 00 01. Header fields can be located by
// bit position only in this form.
void Unescape(const uint8_t* d, size_t n, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(d[i]);
    zeros = d[i] == 0 ? zeros + 1 : 0;
  }
}

// Appends to out, where callers have already put the start code and NAL header. 00 00 01 becomes
// 00 00 03 01.
void AppendEscaped(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (const uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A unit ending in a zero byte would run into the next start code.
  if (!rbsp.empty() && rbsp.back() == 0) out.push_back(3);
}

// The NAL units of an Annex-B buffer: [start code begin, payload begin, end).
struct Nal {
  size_t start, payload, end;
};

// Units without payload are left out, so callers can read the header byte at payload unchecked.
// Bytes before the first start code belong to no unit.
std::vector<Nal> SplitAnnexB(const uint8_t* d, size_t n) {
  std::vector<Nal> nals;
  size_t i = 0;
  auto codeAt = [&](size_t k) -> size_t {
    if (k + 2 < n && d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) return 3;
    if (k + 3 < n && d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 0 && d[k + 3] == 1) return 4;
    return 0;
  };
  while (i < n && codeAt(i) == 0) ++i;
  while (i < n) {
    const size_t payload = i + codeAt(i);
    size_t j = payload;
    while (j < n && codeAt(j) == 0) ++j;
    size_t end = j;
    // Trailing zero bytes belong to the next start code.
    while (end > payload && j < n && d[end - 1] == 0) --end;
    if (payload < end) nals.push_back({i, payload, end});
    i = j;
  }
  return nals;
}

// Only moves the reader past the list. Once next is 0, the remaining entries repeat last and take
// no bits.
void SkipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) next = (last + r.Se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// These profiles carry chroma format, bit depth and scaling fields after the SPS id; a wrong
// answer would misplace every later field.
bool IsHighProfile(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

// On refusal returns null and, if why is set, the reason. The SPS must come before the PPS: spsId
// starts at -1, which no parsed id can equal.
std::unique_ptr<H264Repeat> H264Repeat::FromConfig(const uint8_t* config, size_t length, std::string* why) {
  auto fail = [why](const char* reason) {
    if (why) *why = reason;
    return std::unique_ptr<H264Repeat>();
  };
  std::unique_ptr<H264Repeat> r(new H264Repeat());
  bool sps = false, pps = false;
  int spsId = -1;
  std::vector<uint8_t> rbsp;
  for (const Nal& nal : SplitAnnexB(config, length)) {
    const int type = config[nal.payload] & 0x1F;
    if (type != 7 && type != 8) continue;
    Unescape(config + nal.payload + 1, nal.end - nal.payload - 1, rbsp);
    BitReader b(rbsp.data(), rbsp.size());
    if (type == 7 && !sps) {
      const uint32_t profile = b.Bits(8);
      b.Bits(16);
      spsId = b.UeSmall();
      if (IsHighProfile(profile)) {
        r->chromaArrayType_ = b.UeSmall();
        if (r->chromaArrayType_ == 3 && b.Bit()) return fail("separate colour planes");
        b.Ue();
        b.Ue();
        b.Bit();
        if (b.Bit()) {
          for (int i = 0; i < (r->chromaArrayType_ != 3 ? 8 : 12) && b.ok(); ++i)
            if (b.Bit()) SkipScalingList(b, i < 6 ? 16 : 64);
        }
      }
      r->log2MaxFrameNum_ = b.UeSmall() + 4;
      // With order type 2 the output order follows frame_num and slice headers have no order
      // fields, so renumbering frame_num is enough.
      if (b.Ue() != 2) return fail("picture order not taken from frame_num");
      // A single reference frame means a skipped macroblock can only copy the picture just before.
      if (b.Ue() != 1) return fail("more than one reference frame");
      b.Bit();
      r->widthMbs_ = b.UeSmall() + 1;
      r->heightMbs_ = b.UeSmall() + 1;
      // Frame-only coding also keeps field flags out of the slice header and makes heightMbs_
      // count whole-frame rows.
      if (!b.Bit()) return fail("field macroblocks");
      if (!b.ok() || r->log2MaxFrameNum_ > 16 || r->widthMbs_ > 1024 || r->heightMbs_ > 1024)
        return fail("SPS unreadable");
      sps = true;
    } else if (type == 8 && !pps) {
      r->ppsId_ = b.UeSmall();
      if (b.UeSmall() != spsId) return fail("PPS of another SPS");
      r->cabac_ = b.Bit();
      b.Bit();
      if (b.Ue() != 0) return fail("slice groups");
      r->refIdxDefault_ = b.UeSmall();
      b.Ue();
      r->weightedPred_ = b.Bit();
      b.Bits(2);
      r->initQp_ = 26 + b.Se();
      b.Se();
      b.Se();
      r->deblockingControl_ = b.Bit();
      b.Bit();
      r->redundantPicCnt_ = b.Bit();
      if (!b.ok() || r->ppsId_ > 255 || r->refIdxDefault_ > 31) return fail("PPS unreadable");
      pps = true;
    }
  }
  if (!sps || !pps) return fail("no SPS and PPS");
  return r;
}

// unit must not point into out_, which is cleared before unit is copied.
const std::vector<uint8_t>& H264Repeat::Follow(const uint8_t* unit, size_t length) {
  const uint32_t mask = (1u << log2MaxFrameNum_) - 1;
  const std::vector<Nal> nals = SplitAnnexB(unit, length);
  // An IDR picture restarts numbering at 0, so earlier insertions stop counting. This has to
  // happen before any slice is renumbered.
  for (const Nal& nal : nals)
    if ((unit[nal.payload] & 0x1F) == 5) shift_ = 0;
  out_.clear();
  out_.reserve(length + 16);
  size_t copied = 0;
  for (const Nal& nal : nals) {
    const uint8_t header = unit[nal.payload];
    const int type = header & 0x1F;
    if (type != 1 && type != 5) continue;
    Unescape(unit + nal.payload + 1, nal.end - nal.payload - 1, rbsp_);
    BitReader b(rbsp_.data(), rbsp_.size());
    b.Ue();
    b.Ue();
    b.Ue();
    const size_t at = b.pos();
    const uint32_t frameNum = b.Bits(log2MaxFrameNum_);
    if (!b.ok()) continue;
    // With 4-bit numbers and two insertions, 15 becomes 17 & 15 = 1.
    const uint32_t moved = (frameNum + shift_) & mask;
    // Only reference pictures, those with nonzero nal_ref_idc, advance the numbering that Next
    // continues.
    if (header & 0x60) lastFrameNum_ = moved;
    havePicture_ = true;
    if (moved == frameNum) continue;
    // frame_num has a fixed width, so overwriting it in place leaves the rest of the slice,
    // including its CABAC alignment, where it was.
    for (int i = 0; i < log2MaxFrameNum_; ++i) {
      const size_t bit = at + static_cast<size_t>(i);
      const auto m = static_cast<uint8_t>(0x80 >> (bit % 8));
      if ((moved >> (log2MaxFrameNum_ - 1 - i)) & 1)
        rbsp_[bit / 8] |= m;
      else
        rbsp_[bit / 8] &= static_cast<uint8_t>(~m);
    }
    // Everything since the last rewritten unit goes as it came.
    out_.insert(out_.end(), unit + copied, unit + nal.payload + 1);
    // The new bits can create or remove a pattern that needs escaping, so the whole unit is
    // escaped again.
    AppendEscaped(rbsp_, out_);
    copied = nal.end;
  }
  // If no slice was renumbered, copied is still 0 and the input comes back unchanged.
  out_.insert(out_.end(), unit + copied, unit + length);
  return out_;
}

// Null until Follow has read a slice, as there is nothing to repeat. After picture 5 this sends 6
// and raises shift_ by one, so the encoder's own 6 later leaves Follow as 7.
const std::vector<uint8_t>* H264Repeat::Next() {
  if (!havePicture_) return nullptr;
  const uint32_t mask = (1u << log2MaxFrameNum_) - 1;
  lastFrameNum_ = (lastFrameNum_ + 1) & mask;
  shift_ = (shift_ + 1) & mask;
  BuildSlice(lastFrameNum_);
  return &out_;
}

// Field order and presence must match the parsed SPS and PPS exactly, since a decoder reads this
// header by them.
void H264Repeat::BuildSlice(uint32_t frameNum) {
  BitWriter w(slice_);
  w.Ue(0);  // first_mb_in_slice
  w.Ue(0);  // P
  w.Ue(static_cast<uint32_t>(ppsId_));
  w.Bits(frameNum, log2MaxFrameNum_);
  if (redundantPicCnt_) w.Ue(0);
  if (refIdxDefault_ != 0) {
    // Overrides the PPS default so that just one reference is active.
    w.Bit(1);
    w.Ue(0);
  } else {
    w.Bit(0);
  }
  w.Bit(0);  // no reference list modification
  if (weightedPred_) {
    // Zero denominators and cleared weight flags leave the prediction an unweighted copy.
    w.Ue(0);
    if (chromaArrayType_ != 0) w.Ue(0);
    w.Bit(0);
    if (chromaArrayType_ != 0) w.Bit(0);
  }
  w.Bit(0);  // sliding-window reference marking
  if (cabac_) w.Ue(0);  // cabac_init_idc
  w.Se(0);              // slice_qp_delta
  if (deblockingControl_) w.Ue(1);
  const int mbs = widthMbs_ * heightMbs_;
  if (cabac_) {
    w.AlignWith(1);
    // slice_qp_delta is 0, so the decoder also sets up its context from initQp_.
    CabacWriter c(w, initQp_);
    for (int i = 0; i < mbs; ++i) {
      c.Decision(1);
      c.Terminate(i == mbs - 1);
    }
    // Terminate already wrote the stop bit, so only zero padding remains.
    w.AlignWith(0);
  } else {
    // One run covers the picture: 1920x1088 is 120 * 68 = 8160 macroblocks, a 25-bit code. The
    // stop bit follows.
    w.Ue(static_cast<uint32_t>(mbs));
    w.Bit(1);
    w.AlignWith(0);
  }
  out_.assign({0, 0, 0, 1, 0x41});  // nal_ref_idc 2, non-IDR slice
  AppendEscaped(slice_, out_);
}

}  // namespace host
