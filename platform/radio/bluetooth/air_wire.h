#pragma once
// Frames of the simulated air between a central (or a test's controls) and a host's endpoint,
// on a Unix stream socket. Every frame: u32 length (little-endian, of what follows, 1 to
// kMaxFrame), u8 kind, body:
//   Hello      u8 version (1), device id (0 to kMaxDeviceId bytes)      central -> host, first
//   Read       u32 request, uuid (36 bytes), u32 offset                  central -> host
//   Write      u32 request, uuid (36 bytes), u8 option (0 with, 1 without response),
//              u32 offset, value (0 to kMaxValue bytes)                  central -> host
//   ReadReply  u32 request, u8 status, u8 protocol error, value          host -> central
//   WriteReply u32 request, u8 status, u8 protocol error                 host -> central
//   Control    u8 op, i32 a, i32 b, u8 event                             a test's controls -> host, first
// The bytes come from any process of this user: nothing in them is trusted.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::ble::wire {

inline constexpr size_t kMaxValue = 65536;
inline constexpr size_t kMaxDeviceId = 256;
inline constexpr size_t kUuidBytes = 36;
inline constexpr size_t kMaxFrame = 1 + 4 + kUuidBytes + 1 + 4 + kMaxValue;
inline constexpr uint8_t kVersion = 1;

enum class Kind : uint8_t { Hello = 1, Read = 2, Write = 3, ReadReply = 4, WriteReply = 5, Control = 6 };

enum class Status : uint8_t {
  Ok = 0,
  ProtocolError = 1,  // the host answered with an ATT error
  Unanswered = 2,     // the host let the request go without an answer
  NoAttribute = 3,    // no advertised service of the host has the characteristic
  Busy = 4,           // the host refused the request for want of resources
};

enum class ControlOp : uint8_t {
  AdvertisementEvent = 1,  // a = status, b = error; event 0: silently
  RadioChanged = 2,        // the shared radio state changed
};

struct Frame {
  Kind kind = Kind::Hello;
  uint32_t request = 0;
  std::string uuid;       // Read, Write
  uint8_t option = 0;     // Write
  uint32_t offset = 0;    // Read, Write
  Status status = Status::Ok;
  uint8_t protocolError = 0;
  std::string bytes;      // Hello: device id; Write, ReadReply: value
  ControlOp op = ControlOp::AdvertisementEvent;
  int32_t a = 0;
  int32_t b = 0;
  bool event = true;
};

// The frame's bytes; empty when a field is out of its bounds.
std::string Encode(const Frame& frame);

// Splits a byte stream into frames.
class Decoder {
 public:
  enum class Result { Frame, NeedMore, Broken };
  void Append(const uint8_t* data, size_t size);
  // The next whole frame. After Broken (a malformed frame) nothing more is taken.
  Result Next(Frame* out);
  size_t Buffered() const { return buf_.size() - at_; }

 private:
  std::string buf_;
  size_t at_ = 0;
  bool broken_ = false;
};

// A lower-case UUID text of 36 characters.
bool IsUuidText(const std::string& s);

}  // namespace platform::ble::wire
