#pragma once
// The device's end of a host stream server's TCP connection on loopback: dialing it,
// the big-endian length word before each record, and writes that see the host leave.
#include <cstdint>
#include <string>

namespace emu::media {

using Bytes = std::string;

// Connects to 127.0.0.1:port with no delay and a 5 s send timeout, so a host that neither
// reads nor closes cannot hold a sender for ever. Returns the socket, or -1.
int DialLoopback(uint16_t port);

// The host only reads; anything readable on fd is its end of the stream (or a reset).
bool PeerClosed(int fd);

// Writes all of bytes; false once the host is gone (or the send timed out).
bool SendAll(int fd, const Bytes& bytes);

Bytes LengthWord(uint32_t n);

}  // namespace emu::media
