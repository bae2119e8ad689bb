// install.ini and the arguments the hand-off script starts the program with, from any text: a
// flavor read is trimmed and not empty, and comes from a line whose key is "flavor"; the launch
// outcome is the first matching argument.
#include "app/services/update/app_updater.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::initQt();
  const QString text = fuzz::text(data, size);
  if (const auto flavor = app::parseInstallFlavor(text)) {
    FUZZ_CHECK(!flavor->isEmpty() && *flavor == flavor->trimmed());
    FUZZ_CHECK(text.contains(*flavor));
    FUZZ_CHECK(text.contains(QLatin1String("flavor"), Qt::CaseInsensitive));
  }
  const QStringList args = text.split(QLatin1Char('\n'));
  if (const auto result = app::parseLaunchResult(args)) {
    const bool any = args.contains(QLatin1String("--qel-updated")) ||
                     std::any_of(args.begin(), args.end(),
                                 [](const QString& a) { return a.startsWith(QLatin1String("--qel-update-failed=")); });
    FUZZ_CHECK(any);
    if (result->succeeded) FUZZ_CHECK(result->code == 0);
  } else {
    FUZZ_CHECK(!args.contains(QLatin1String("--qel-updated")));
  }
  return 0;
}
