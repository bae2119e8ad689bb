/*
 * Rewrites encoder packets into the form the decoder is given and reports whether they carry their
 * own configuration. EmitPacket is the entry: NormalizePacket fills out_, and a key frame without
 * configuration is joined with the encoder's bytes in withConfig_ before the callback runs. Both
 * buffers are reused from packet to packet, so the pointers handed out do not outlive the call.
 */
#include "host/cast/encode/access_unit.h"

#include "host/process_log.h"

namespace host {
namespace {

// Length of the start code at i (3 or 4), 0 when none begins there. Needs i + 3 < length.
size_t StartCodeAt(const uint8_t* d, size_t i) {
  if (d[i] != 0 || d[i + 1] != 0) return 0;
  if (d[i + 2] == 1) return 3;
  if (d[i + 2] == 0 && d[i + 3] == 1) return 4;
  return 0;
}

int NalType(int codec, uint8_t header) {
  // H.265 keeps the type in bits 1 to 6, so 0x40 gives 32; H.264 uses the low five bits, so 0x67
  // gives 7.
  return codec == kAccessUnitH265 ? (header >> 1) & 0x3F : header & 0x1F;
}

bool IsConfigNal(int codec, int type) {
  // Picture parameter sets alone do not count, so a key frame with only those still gets the
  // configuration put in front.
  return codec == kAccessUnitH265 ? (type == 32 || type == 33) : type == 7;
}

bool IsDelimiterNal(int codec, int type) { return type == (codec == kAccessUnitH265 ? 35 : 9); }

bool NormalizeAnnexB(int codec, const uint8_t* d, size_t length, std::vector<uint8_t>& out) {
  bool hasConfig = false;
  size_t i = 0;
  while (i + 3 < length) {
    const size_t code = StartCodeAt(d, i);
    if (code == 0) {
      ++i;
      continue;
    }
    const size_t header = i + code;
    if (header >= length) break;
    size_t end = length;
    // Looks for the next start code, which ends this unit. In 00 00 00 01 the match is at the
    // first zero, so all four bytes go to the following unit; the last unit runs to the end of the
    // packet.
    for (size_t j = header + 1; j + 3 < length; ++j) {
      if (d[j] == 0 && d[j + 1] == 0 && (d[j + 2] == 1 || (d[j + 2] == 0 && d[j + 3] == 1))) {
        end = j;
        break;
      }
    }
    const int type = NalType(codec, d[header]);
    if (IsConfigNal(codec, type)) hasConfig = true;
    if (!IsDelimiterNal(codec, type)) out.insert(out.end(), d + i, d + end);
    i = end;
  }
  // Nothing was copied, for example because no start code was found, so the input is passed on as
  // it came.
  if (out.empty()) out.assign(d, d + length);
  return hasConfig;
}

}  // namespace

bool Av1HasSequenceHeader(const uint8_t* d, size_t length) {
  size_t pos = 0;
  while (pos < length) {
    const uint8_t h = d[pos];
    if (h & 0x80) return false;
    // The type sits in bits 3 to 6: header 0x0A gives 1, a sequence header.
    if (((h >> 3) & 0x0F) == 1) return true;
    // The extension flag means one more header byte before the size.
    pos += (h & 0x04) ? 2 : 1;
    if (!(h & 0x02)) return false;
    uint64_t size = 0;
    for (int n = 0; n < 8 && pos < length; ++n) {
      const uint8_t b = d[pos++];
      // LEB128, low seven bits first: 0x96 0x01 gives 22 + (1 << 7) = 150.
      size |= uint64_t(b & 0x7F) << (7 * n);
      if (!(b & 0x80)) break;
    }
    // An OBU reaching the end has no successor to look at. Comparing with the remaining length
    // also keeps pos + size from overflowing.
    if (pos >= length || size >= length - pos) return false;
    pos += size;
  }
  return false;
}

bool NormalizePacket(int codec, const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(length);
  if (codec == kAccessUnitAv1) {
    out.assign(data, data + length);
    return Av1HasSequenceHeader(data, length);
  }
  return NormalizeAnnexB(codec, data, length, out);
}

std::string NalTypeList(int codec, const uint8_t* d, size_t length) {
  std::string list;
  size_t pos = 0;
  while (pos + 3 < length && list.size() < 80) {
    const size_t code = StartCodeAt(d, pos);
    if (code != 0 && pos + code < length) {
      if (!list.empty()) list += ',';
      list += std::to_string(NalType(codec, d[pos + code]));
      pos += code + 1;
    } else {
      ++pos;
    }
  }
  return list;
}

std::string AccessUnitWriter::AmfDiagnostic(const Encoder& enc, bool key, bool hasConfig,
                                            const std::vector<uint8_t>& normalised) {
  if (!enc.directAmf || enc.codec == kAccessUnitAv1) return {};
  // Key frames are always described, other frames only while the counter is at most 3.
  if (!key && enc.frameCounter > 3) return {};
  return "[amf] goi #" + std::to_string(enc.frameCounter) + " key=" + (key ? "1" : "0") +
         " hasCfg=" + (hasConfig ? "1" : "0") + " " + std::to_string(normalised.size()) + " B, NAL=[" +
         NalTypeList(enc.codec, normalised.data(), normalised.size()) + "]";
}

void AccessUnitWriter::EmitPacket(const Encoder& enc, const Packet& pkt, const AccessUnitCallback& cb) {
  const bool hasConfig = NormalizePacket(enc.codec, pkt.data, pkt.length, out_);
  if (enc.directAmf) {
    const std::string line = AmfDiagnostic(enc, pkt.key, hasConfig, out_);
    if (!line.empty()) Log().Line(line);
  }
  // Without this a decoder joining at the key frame would lack its parameters. If no configuration
  // is known, the packet goes out as it is.
  if (pkt.key && !hasConfig && enc.config && !enc.config->empty()) {
    withConfig_.clear();
    withConfig_.reserve(enc.config->size() + out_.size());
    withConfig_.insert(withConfig_.end(), enc.config->begin(), enc.config->end());
    withConfig_.insert(withConfig_.end(), out_.begin(), out_.end());
    cb(withConfig_.data(), withConfig_.size(), pkt.pts);
    return;
  }
  cb(out_.data(), out_.size(), pkt.pts);
}

}  // namespace host
