// The first line a device sends on a link: "HELLO:<id>:<name>", and the mux's BYE packet.
#include "app/link/transport/transport.h"
#include "fuzz/fuzz_support.h"

#include <QStringDecoder>

using app::GreetingStep;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray buffer = fuzz::bytes(data, size);
  const GreetingStep step = app::takeGreetingLine(buffer);
  const qsizetype lf = buffer.indexOf('\n');

  switch (step.result) {
    case GreetingStep::Result::needMore:
      FUZZ_CHECK(lf < 0 && buffer.size() <= app::kMaxHelloLineBytes);
      break;
    case GreetingStep::Result::tooLong:
      FUZZ_CHECK(lf < 0 ? buffer.size() > app::kMaxHelloLineBytes : lf > app::kMaxHelloLineBytes);
      break;
    case GreetingStep::Result::line:
    case GreetingStep::Result::badUtf8: {
      // The line is everything before the first line feed; the rest is kept for later.
      FUZZ_CHECK(lf >= 0 && lf <= app::kMaxHelloLineBytes);
      FUZZ_CHECK(step.rawLine == buffer.left(lf));
      FUZZ_CHECK(step.rest == buffer.mid(lf + 1));
      QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      const QString decoded = decoder(step.rawLine);
      FUZZ_CHECK(decoder.hasError() == (step.result == GreetingStep::Result::badUtf8));
      if (step.result == GreetingStep::Result::line) {
        FUZZ_CHECK(step.line == decoded.trimmed());
      } else {
        FUZZ_CHECK(step.line.isEmpty());
      }
      break;
    }
  }

  // Whatever the line, a parsed greeting has an id without a colon and a name.
  const QString line = step.result == GreetingStep::Result::line ? step.line : fuzz::text(data, size);
  if (const auto hello = app::parseHello(line)) {
    FUZZ_CHECK(line.startsWith(QLatin1String("HELLO:")));
    FUZZ_CHECK(!hello->deviceId.isEmpty() && !hello->deviceId.contains(QLatin1Char(':')));
    FUZZ_CHECK(!hello->name.isEmpty());
    FUZZ_CHECK(QStringLiteral("HELLO:") + hello->deviceId + QLatin1Char(':') + hello->name == line);
    FUZZ_CHECK(app::parseHello(QStringLiteral("HELLO:") + hello->deviceId + QLatin1Char(':') + hello->name) == hello);
  }

  if (app::isByePacket(buffer)) {
    FUZZ_CHECK(buffer.size() <= 8 && QString::fromUtf8(buffer).trimmed() == QLatin1String("BYE"));
  }

  fuzz::checkLogSafe(line, app::kLogSafeMaxChars);
  fuzz::checkLogSafe(line, 8);
  return 0;
}
