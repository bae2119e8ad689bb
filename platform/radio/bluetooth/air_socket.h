#pragma once
// Sockets of the simulated air: endpoints are abstract Unix stream sockets named after the
// system root and the process, reachable by processes of this user only.
#include <cstdint>
#include <string>

namespace platform::ble::airsock {

// A new endpoint name of this process on this system root.
std::string NewEndpointName();
// Listening socket (non-blocking, close-on-exec); -1 on failure.
int Listen(const std::string& name);
// Connected socket (blocking); -1 when nothing listens there.
int Connect(const std::string& name);
// True when the socket's peer runs as this user.
bool PeerIsSameUser(int fd);
// Sends all bytes within the limit of real time; false on failure or time-out.
bool SendAll(int fd, const std::string& bytes, int timeoutMs);
// Waits for the socket to become readable within the limit; false on time-out.
bool WaitReadable(int fd, int timeoutMs);
// Sends one control frame to an endpoint and waits (bounded) for its acknowledgement.
bool SendControl(const std::string& endpoint, const std::string& frame, int timeoutMs);

}  // namespace platform::ble::airsock
