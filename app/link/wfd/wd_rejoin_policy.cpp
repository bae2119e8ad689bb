#include "app/link/wfd/wd_rejoin_policy.h"

namespace app {

bool shouldRejoinWifiDirectOnStart(std::optional<qint64> lastAliveMs, qint64 nowMs) {
  if (!lastAliveMs || *lastAliveMs <= 0) return false;
  // A time in the future is refused first, so the difference below cannot overflow.
  if (nowMs < *lastAliveMs) return false;
  return nowMs - *lastAliveMs <= kWdRejoinWindowMs;
}

}  // namespace app
