/*
 * Turns frames into bytes and back for a stream that keeps no message boundaries. On the wire a
 * frame is a 4-byte length, a kind byte and the fields of that kind; the length counts the kind
 * byte but not itself. Encoding refuses a frame that breaks a limit by returning an empty string.
 * The decoder collects received chunks, hands out one complete frame at a time and stays broken
 * after the first malformed one.
 */
#include "platform/radio/bluetooth/air_wire.h"

#include <cstring>

namespace platform::ble::wire {
namespace {

// Lowest byte first, whatever the machine's byte order: 0x01020304 goes out as 04 03 02 01.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const char* p) {
  // Read as unsigned, so a byte of 0x80 or more isn't sign-extended into the higher bits.
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

}  // namespace

// Accepts only lowercase hex with dashes at fixed places; uppercase text must be normalised before
// it gets here.
bool IsUuidText(const std::string& s) {
  if (s.size() != kUuidBytes) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The variable part comes last in each kind, so its size follows from the frame length and needs
// no field. A WriteReply has a body of 1 + 4 + 1 + 1 = 7 bytes, 11 with the length.
std::string Encode(const Frame& f) {
  std::string body;
  body.push_back(static_cast<char>(f.kind));
  switch (f.kind) {
    case Kind::Hello:
      if (f.bytes.size() > kMaxDeviceId) return {};
      body.push_back(static_cast<char>(kVersion));
      body += f.bytes;
      break;
    case Kind::Read:
      if (!IsUuidText(f.uuid)) return {};
      PutU32(&body, f.request);
      body += f.uuid;
      PutU32(&body, f.offset);
      break;
    case Kind::Write:
      if (!IsUuidText(f.uuid) || f.option > 1 || f.bytes.size() > kMaxValue) return {};
      PutU32(&body, f.request);
      body += f.uuid;
      body.push_back(static_cast<char>(f.option));
      PutU32(&body, f.offset);
      body += f.bytes;
      break;
    case Kind::ReadReply:
      if (f.bytes.size() > kMaxValue || static_cast<uint8_t>(f.status) > 4) return {};
      PutU32(&body, f.request);
      body.push_back(static_cast<char>(f.status));
      body.push_back(static_cast<char>(f.protocolError));
      body += f.bytes;
      break;
    case Kind::WriteReply:
      if (static_cast<uint8_t>(f.status) > 4) return {};
      PutU32(&body, f.request);
      body.push_back(static_cast<char>(f.status));
      body.push_back(static_cast<char>(f.protocolError));
      break;
    case Kind::Control:
      if (f.op != ControlOp::AdvertisementEvent && f.op != ControlOp::RadioChanged) return {};
      body.push_back(static_cast<char>(f.op));
      // The casts keep the bit pattern, so a negative value survives the trip: -1 travels as four
      // FF bytes.
      PutU32(&body, static_cast<uint32_t>(f.a));
      PutU32(&body, static_cast<uint32_t>(f.b));
      body.push_back(f.event ? 1 : 0);
      break;
    default:
      return {};
  }
  std::string out;
  PutU32(&out, static_cast<uint32_t>(body.size()));
  return out + body;
}

void Decoder::Append(const uint8_t* data, size_t size) {
  // After a malformed frame further input is ignored, so a broken decoder doesn't grow.
  if (broken_ || size == 0) return;
  // Consumed bytes go before the buffer grows.
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  } else if (at_ > 65536) {
    // Erasing shifts the remaining bytes, so it waits until more than 64 KiB have been consumed.
    buf_.erase(0, at_);
    at_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(data), size);
}

// Call it repeatedly until it returns NeedMore, since one Append may hold several frames. *out is
// changed only when the result is Frame.
Decoder::Result Decoder::Next(Frame* out) {
  if (broken_) return Result::Broken;
  const size_t have = buf_.size() - at_;
  if (have < 4) return Result::NeedMore;
  const uint32_t len = GetU32(buf_.data() + at_);
  // Checked before waiting for the body, so an absurd length fails at once instead of buffering
  // without end. Zero is refused because the kind byte is required.
  if (len < 1 || len > kMaxFrame) {
    broken_ = true;
    return Result::Broken;
  }
  // Nothing is consumed yet, so the next call reads the same length again. With length 7 and 9
  // bytes buffered, only 5 of the body are there.
  if (have - 4 < len) return Result::NeedMore;
  const char* p = buf_.data() + at_ + 4;
  const size_t n = len;
  Frame f;
  f.kind = static_cast<Kind>(static_cast<uint8_t>(p[0]));
  const char* b = p + 1;
  const size_t bn = n - 1;
  bool ok = false;
  switch (f.kind) {
    case Kind::Hello:
      // The minimum size is tested first: it guards the read of b[0] and keeps the unsigned bn - 1
      // from wrapping.
      ok = bn >= 1 && static_cast<uint8_t>(b[0]) == kVersion && bn - 1 <= kMaxDeviceId;
      if (ok) f.bytes.assign(b + 1, bn - 1);
      break;
    case Kind::Read:
      ok = bn == 4 + kUuidBytes + 4;
      if (ok) {
        f.request = GetU32(b);
        f.uuid.assign(b + 4, kUuidBytes);
        f.offset = GetU32(b + 4 + kUuidBytes);
        ok = IsUuidText(f.uuid);
      }
      break;
    case Kind::Write:
      // The same order matters here, as the subtraction would wrap for a short body.
      ok = bn >= 4 + kUuidBytes + 1 + 4 && bn - (4 + kUuidBytes + 1 + 4) <= kMaxValue;
      if (ok) {
        f.request = GetU32(b);
        f.uuid.assign(b + 4, kUuidBytes);
        f.option = static_cast<uint8_t>(b[4 + kUuidBytes]);
        f.offset = GetU32(b + 4 + kUuidBytes + 1);
        f.bytes.assign(b + 4 + kUuidBytes + 1 + 4, bn - (4 + kUuidBytes + 1 + 4));
        ok = IsUuidText(f.uuid) && f.option <= 1;
      }
      break;
    case Kind::ReadReply:
      ok = bn >= 6 && bn - 6 <= kMaxValue && static_cast<uint8_t>(b[4]) <= 4;
      if (ok) {
        f.request = GetU32(b);
        f.status = static_cast<Status>(static_cast<uint8_t>(b[4]));
        f.protocolError = static_cast<uint8_t>(b[5]);
        f.bytes.assign(b + 6, bn - 6);
      }
      break;
    case Kind::WriteReply:
      ok = bn == 6 && static_cast<uint8_t>(b[4]) <= 4;
      if (ok) {
        f.request = GetU32(b);
        f.status = static_cast<Status>(static_cast<uint8_t>(b[4]));
        f.protocolError = static_cast<uint8_t>(b[5]);
      }
      break;
    case Kind::Control:
      // One op byte, two 4-byte integers and one flag byte make the 10.
      ok = bn == 10 && (b[0] == 1 || b[0] == 2) && (b[9] == 0 || b[9] == 1);
      if (ok) {
        f.op = static_cast<ControlOp>(static_cast<uint8_t>(b[0]));
        f.a = static_cast<int32_t>(GetU32(b + 1));
        f.b = static_cast<int32_t>(GetU32(b + 5));
        f.event = b[9] == 1;
      }
      break;
  }
  // An unknown kind matches no case and also ends here, with ok still false.
  if (!ok) {
    broken_ = true;
    return Result::Broken;
  }
  // Steps over the length field and the body, to where the next frame starts.
  at_ += 4 + n;
  *out = std::move(f);
  return Result::Frame;
}

}  // namespace platform::ble::wire
