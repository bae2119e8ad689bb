/*
 * Provides the receiving side of a sealed media stream, plus a function that seals frames in the
 * same layout. StreamClient takes length-prefixed frames off a TCP connection, FrameOpener
 * decrypts a frame and refuses repeats, and ParseVideoPacket splits a plaintext into its head and
 * data. A sealed frame is a 16-byte stream id, an 8-byte big-endian counter, the ciphertext and a
 * 16-byte tag. FrameOpener keeps state between calls, so frames must be opened in the order they
 * were sent.
 */
#include "tests/emulator/media/media_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace emu::media {

namespace {

constexpr size_t kIdSize = 16;
// Stream id and counter together form the 24-byte XChaCha20 nonce, so this size cannot change on
// its own.
constexpr size_t kHeadSize = 24;
constexpr size_t kTagSize = 16;
constexpr size_t kWindow = 4096;

const unsigned char* u(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Authenticated but not sent: a frame sealed for one channel does not open on another.
Bytes Ad(uint8_t channel) { return Bytes("QEL2") + static_cast<char>(channel); }

}  // namespace

// The key must be 32 bytes and streamId 16, since libsodium reads fixed lengths from both
// pointers. A stream id and counter pair must not serve two plaintexts under one key.
Bytes SealFrame(const Bytes& key, uint8_t channel, const Bytes& streamId, uint64_t counter, const Bytes& plain) {
  if (sodium_init() < 0) return {};
  Bytes nonce = streamId;
  for (int shift = 56; shift >= 0; shift -= 8) nonce += static_cast<char>((counter >> shift) & 0xFF);
  const Bytes ad = Ad(channel);
  Bytes sealed(plain.size() + kTagSize, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &len, u(plain),
                                             plain.size(), u(ad), ad.size(), nullptr, u(nonce), u(key));
  return nonce + sealed;
}

FrameOpener::FrameOpener(Bytes key, uint8_t channel) : key_(std::move(key)), channel_(channel) {
  // An empty key makes every later Open return nothing.
  if (sodium_init() < 0) key_.clear();
}

std::optional<Bytes> FrameOpener::Open(const Bytes& frame) {
  if (key_.size() != 32 || frame.size() < kHeadSize + kTagSize) return std::nullopt;
  const Bytes ad = Ad(channel_);
  Bytes plain(frame.size() - kHeadSize - kTagSize, '\0');
  unsigned long long len = 0;
  // Decryption comes before any change of state, so a frame that fails the tag leaves the replay
  // record as it was.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                 u(frame) + kHeadSize, frame.size() - kHeadSize, u(ad), ad.size(),
                                                 u(frame), u(key_)) != 0)
    return std::nullopt;
  const Bytes id = frame.substr(0, kIdSize);
  uint64_t counter = 0;
  for (size_t i = kIdSize; i < kHeadSize; ++i) counter = counter << 8 | static_cast<unsigned char>(frame[i]);
  if (stream_ && *stream_ == id) {
    // Gaps are allowed but steps back are not: after 7, counter 9 opens and 8 is then refused.
    if (counter <= last_) return std::nullopt;
  } else {
    // A stream that another one has replaced cannot be resumed while its id is remembered.
    if (seen_.count(id)) return std::nullopt;
    seen_.insert(id);
    order_.push_back(id);
    // The 4,097th id pushes out the oldest, which keeps the record bounded.
    if (order_.size() > kWindow) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    stream_ = id;
  }
  last_ = counter;
  return plain;
}

std::optional<VideoPacket> ParseVideoPacket(const Bytes& plain) {
  if (plain.size() < 8) return std::nullopt;
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) head = head << 8 | static_cast<unsigned char>(plain[i]);
  // A head of 01 00 00 00 00 00 00 2A gives 1 and 42. Exactly eight bytes of input give an empty
  // payload.
  return VideoPacket{static_cast<uint8_t>(head >> 56), head & 0x00FFFFFFFFFFFFFFull, plain.substr(8)};
}

StreamClient::StreamClient(uint16_t port, const char* from, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A server that neither sends nor closes must not hang the test for ever.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Set before connect, because TCP fixes its window scaling during the handshake.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  // The local port is 0, so the system picks one; binding only chooses the source address. On
  // failure fd_ is not assigned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

StreamClient::~StreamClient() { Close(); }

void StreamClient::Shutdown() {
  // Wakes a blocked recv but keeps the descriptor, which Close releases.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void StreamClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool StreamClient::ReadExact(char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd_, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // The end of the stream, an error and the receive timeout all give false, and bytes already
    // taken are not put back.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<Bytes> StreamClient::ReadFrame() {
  if (fd_ < 0) return std::nullopt;
  unsigned char head[4];
  if (!ReadExact(reinterpret_cast<char*>(head), 4)) return std::nullopt;
  const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
  // A length of 0 gives an empty frame, which differs from no frame at all.
  Bytes body(length, '\0');
  if (!ReadExact(body.data(), length)) return std::nullopt;
  return body;
}

bool StreamClient::ClosedByServer() {
  if (fd_ < 0) return true;
  char c;
  for (;;) {
    const ssize_t got = ::recv(fd_, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    // Waits for data, an end or the timeout. Pending data is an answer of false and costs one byte
    // of the stream; a timeout is also false. A reset counts as closed, since a peer that closes
    // with unread input sends one.
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
}

}  // namespace emu::media
