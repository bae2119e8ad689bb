/*
 * Takes Annex-B access units apart into NAL units, classifies or replaces some of them, and joins
 * them again. It also writes H.264 and H.265 SPS units bit by bit for a requested picture size, so
 * a stream can announce a size its slices do not have. The editing functions all go through
 * SplitNalUnits and JoinNalUnits, which keep the units' bytes but not the original start codes. An
 * SPS is built as raw bits in BitWriter, then escaped, then given its NAL header.
 */
#include "tests/emulator/media/camera/annexb_units.h"

namespace emu::media {
namespace {

// Packs bits most significant first; a byte reaches out_ only once it holds eight bits, so Finish
// must be called to get the tail.
class BitWriter {
 public:
  void Bit(uint32_t b) {
    cur_ = static_cast<uint8_t>(cur_ << 1 | (b & 1));
    if (++n_ == 8) {
      out_ += static_cast<char>(cur_);
      cur_ = 0;
      n_ = 0;
    }
  }
  void Bits(uint64_t v, int count) {
    for (int i = count - 1; i >= 0; --i) Bit(static_cast<uint32_t>(v >> i) & 1);
  }
  // Exp-Golomb, unsigned.
  void Ue(uint32_t v) {
    // Writes v + 1 in binary behind as many zeros as it has bits after the first: 4 becomes 5 =
    // 101, written 00101. 64 bits keep the largest v from wrapping to 0.
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    Bits(x, len + 1);
  }
  // rbsp_trailing_bits
  Bytes Finish() {
    // On a byte boundary this still adds a whole byte, 0x80.
    Bit(1);
    while (n_ != 0) Bit(0);
    return out_;
  }

 private:
  Bytes out_;
  uint8_t cur_ = 0;
  int n_ = 0;
};

// Inserts 0x03 after two zero bytes followed by a byte of 3 or less.
Bytes Escape(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (char ch : rbsp) {
    const auto b = static_cast<uint8_t>(ch);
    if (zeros >= 2 && b <= 3) {
      out += '\x03';
      zeros = 0;
    }
    out += ch;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes H264Sps(uint32_t width, uint32_t height) {
  BitWriter w;
  w.Bits(66, 8);   // profile_idc: baseline
  w.Bits(0xC0, 8); // constraint flags
  w.Bits(40, 8);   // level_idc
  w.Ue(0);         // seq_parameter_set_id
  w.Ue(0);         // log2_max_frame_num_minus4
  w.Ue(2);         // pic_order_cnt_type
  w.Ue(1);         // max_num_ref_frames
  w.Bit(0);        // gaps_in_frame_num_value_allowed_flag
  // Sizes are in 16-sample macroblocks, less one, rounded up: 1080 gives 1095 / 16 - 1 = 67,
  // meaning 68 rows.
  w.Ue((width + 15) / 16 - 1);
  w.Ue((height + 15) / 16 - 1);
  w.Bit(1);  // frame_mbs_only_flag
  w.Bit(1);  // direct_8x8_inference_flag
  w.Bit(0);  // frame_cropping_flag
  w.Bit(0);  // vui_parameters_present_flag
  // The header is joined after escaping; it ends in a nonzero byte, so it cannot extend a run of
  // zeros. 0x67 & 0x1F is type 7.
  return Bytes("\x67", 1) + Escape(w.Finish());
}

Bytes H265Sps(uint32_t width, uint32_t height) {
  BitWriter w;
  w.Bits(0, 4);  // sps_video_parameter_set_id
  w.Bits(0, 3);  // sps_max_sub_layers_minus1
  w.Bit(1);      // sps_temporal_id_nesting_flag
  // profile_tier_level: Main profile, main tier, level 6.2
  w.Bits(0, 2);
  w.Bit(0);
  w.Bits(1, 5);
  w.Bits(0x60000000u, 32);
  w.Bit(1);  // progressive_source_flag
  w.Bit(0);  // interlaced_source_flag
  w.Bit(0);  // non_packed_constraint_flag
  w.Bit(1);  // frame_only_constraint_flag
  w.Bits(0, 44);
  w.Bits(186, 8);  // general_level_idc
  w.Ue(0);         // sps_seq_parameter_set_id
  w.Ue(1);         // chroma_format_idc 4:2:0
  // The size must be a multiple of the smallest coding block, 8 here (see
  // log2_min_luma_coding_block_size_minus3 below): 1080 stays, 1081 becomes 1088.
  w.Ue((width + 7) / 8 * 8);
  w.Ue((height + 7) / 8 * 8);
  w.Bit(0);   // conformance_window_flag
  w.Ue(0);    // bit_depth_luma_minus8
  w.Ue(0);    // bit_depth_chroma_minus8
  w.Ue(4);    // log2_max_pic_order_cnt_lsb_minus4
  w.Bit(1);   // sps_sub_layer_ordering_info_present_flag
  w.Ue(1);    // sps_max_dec_pic_buffering_minus1
  w.Ue(0);    // sps_max_num_reorder_pics
  w.Ue(0);    // sps_max_latency_increase_plus1
  w.Ue(0);    // log2_min_luma_coding_block_size_minus3
  w.Ue(3);    // log2_diff_max_min_luma_coding_block_size
  w.Ue(0);    // log2_min_luma_transform_block_size_minus2
  w.Ue(3);    // log2_diff_max_min_luma_transform_block_size
  w.Ue(1);    // max_transform_hierarchy_depth_inter
  w.Ue(1);    // max_transform_hierarchy_depth_intra
  w.Bit(0);   // scaling_list_enabled_flag
  w.Bit(0);   // amp_enabled_flag
  w.Bit(1);   // sample_adaptive_offset_enabled_flag
  w.Bit(0);   // pcm_enabled_flag
  w.Ue(0);    // num_short_term_ref_pic_sets
  w.Bit(0);   // long_term_ref_pics_present_flag
  w.Bit(0);   // sps_temporal_mvp_enabled_flag
  w.Bit(0);   // strong_intra_smoothing_enabled_flag
  w.Bit(0);   // vui_parameters_present_flag
  w.Bit(0);   // sps_extension_present_flag
  return Bytes("\x42\x01", 2) + Escape(w.Finish());
}

}  // namespace

// Bytes before the first start code are dropped, and input without one gives an empty list.
std::vector<NalUnit> SplitNalUnits(const Bytes& unit, bool hevc) {
  std::vector<NalUnit> out;
  const size_t n = unit.size();
  // Positions just past each three-byte start code.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    // A four-byte start code leaves its leading zero behind the previous unit.
    while (k + 1 < starts.size() && end > starts[k] && unit[end - 1] == 0) --end;
    // Two start codes in a row enclose nothing; skipping them also keeps the header read below in
    // range.
    if (end <= starts[k]) continue;
    const auto h = static_cast<uint8_t>(unit[starts[k]]);
    out.push_back({hevc ? (h >> 1) & 0x3F : h & 0x1F, unit.substr(starts[k], end - starts[k])});
  }
  return out;
}

Bytes JoinNalUnits(const std::vector<NalUnit>& units) {
  Bytes out;
  // The explicit length is needed: the literal starts with a zero byte and would otherwise end up
  // empty.
  for (const NalUnit& u : units) out += Bytes("\0\0\0\1", 4) + u.bytes;
  return out;
}

bool IsParameterSet(int type, bool hevc) { return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8; }

// For H.264 an SPS counts but a PPS alone does not; for H.265 types 32 to 34 all count.
bool IsKeyUnit(const Bytes& unit, bool hevc) {
  for (const NalUnit& u : SplitNalUnits(unit, hevc)) {
    if (hevc ? (u.type >= 16 && u.type <= 21) || (u.type >= 32 && u.type <= 34) : u.type == 5 || u.type == 7)
      return true;
  }
  return false;
}

// A unit made only of parameter sets comes back as an empty string.
Bytes WithoutParameterSets(const Bytes& unit, bool hevc) {
  std::vector<NalUnit> kept;
  for (NalUnit& u : SplitNalUnits(unit, hevc))
    if (!IsParameterSet(u.type, hevc)) kept.push_back(std::move(u));
  return JoinNalUnits(kept);
}

Bytes SpsOfSize(bool hevc, uint32_t width, uint32_t height) {
  return hevc ? H265Sps(width, height) : H264Sps(width, height);
}

// Slices stay as they were encoded; a unit without an SPS changes in its start codes at most.
Bytes WithSpsOfSize(const Bytes& unit, bool hevc, uint32_t width, uint32_t height) {
  std::vector<NalUnit> units = SplitNalUnits(unit, hevc);
  for (NalUnit& u : units)
    if (u.type == (hevc ? 33 : 7)) u.bytes = SpsOfSize(hevc, width, height);
  return JoinNalUnits(units);
}

}  // namespace emu::media
