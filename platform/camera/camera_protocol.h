#pragma once
// The camera service's wire: one Unix stream socket per application under the system root,
// messages of a 32-bit type and a 32-bit length (little-endian) followed by the payload. Every
// read and write has a bound, so a dead or stalled peer never holds the other.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::camera {

enum MessageType : uint32_t {
  kList = 1,     // -> kListed
  kOpen = 2,     // u32 width, u32 height, camera name -> kOpened
  kRead = 3,     // u32 wait in ms -> kFrame
  kClose = 4,    // -> kClosed
  kListed = 101,  // lines "name\tsymbolic link\n"
  kOpened = 102,  // i32 HRESULT
  kFrame = 103,   // i32 HRESULT, u32 width, u32 height, i64 sample time (100 ns), NV12 bytes (pitch = width)
  kClosed = 104,
};

inline constexpr uint32_t kMaxPayload = 16u << 20;
// How long one message may take to cross once it began.
inline constexpr int kIoLimitMs = 5000;

// SystemRoot()/camera/service.sock.
std::filesystem::path ServiceSocketPath();

// Sends a whole message within limitMs; false when the peer is gone or stalls.
bool SendMessage(int fd, uint32_t type, const std::vector<uint8_t>& payload, int limitMs = kIoLimitMs);
// Waits up to waitMs for a message to begin, then takes it whole within kIoLimitMs. 1: got one,
// 0: nothing arrived in time, -1: the peer closed, failed or sent something malformed.
int ReceiveMessage(int fd, uint32_t* type, std::vector<uint8_t>* payload, int waitMs);

void PutU32(std::vector<uint8_t>* out, uint32_t v);
void PutI64(std::vector<uint8_t>* out, int64_t v);
bool GetU32(const std::vector<uint8_t>& in, size_t at, uint32_t* v);
bool GetI64(const std::vector<uint8_t>& in, size_t at, int64_t* v);

}  // namespace platform::camera
