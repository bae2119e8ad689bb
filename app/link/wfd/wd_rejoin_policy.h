#pragma once
// Whether the host, at start, rejoins the Wi-Fi Direct peer of its previous run.
#include <QtGlobal>

#include <optional>

namespace app {

// How long after the last sign of a live Wi-Fi Direct session a rejoin is still tried.
inline constexpr qint64 kWdRejoinWindowMs = 150000;

// lastAliveMs: the epoch milliseconds last written while a session ran over
// Wi-Fi Direct (none when never). True when it lies between 0 and
// kWdRejoinWindowMs before nowMs, both ends included.
bool shouldRejoinWifiDirectOnStart(std::optional<qint64> lastAliveMs, qint64 nowMs);

}  // namespace app
