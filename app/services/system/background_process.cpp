#include "app/services/system/background_process.h"

#include "app/common/off_loop.h"

#include <exception>
#include <functional>
#include <utility>

namespace app {

QCoro::Task<std::optional<platform::ProcessResult>> runProcessOffLoop(Clock& clock, platform::ProcessRequest request,
                                                                      qint64 limitMs) {
  std::function<platform::ProcessResult()> work = [request = std::move(request)] {
    platform::ProcessResult result;
    try {
      result = platform::RunProcess(request);
    } catch (const std::exception& e) {
      result.error = e.what();
    } catch (...) {
      result.error = "?";
    }
    return result;
  };
  // Named first: GCC 12 destroys a temporary made in a co_await expression twice.
  auto running = runOffLoop<platform::ProcessResult>(clock, std::move(work), limitMs);
  co_return co_await std::move(running);
}

}  // namespace app
