// Diagnostics bundles over the control channel: whatever lines arrive, the assembler
// holds no more than the announced size (itself within the limit), and a bundle
// sent as lines comes back whole.
#include "app/link/codec/crypto_util.h"
#include "app/link/diag/diag_messages.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::ensureSodium();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const QString id = fuzz::text(in.ConsumeRandomLengthString(20)).remove(QLatin1Char(':'));
  const QByteArray bundle = fuzz::bytes(in.ConsumeRandomLengthString(2048));

  // Lines from the bytes, mixed with lines of a genuine transfer.
  const QStringList genuine = app::diagChunkCommands(id, bundle);
  const QStringList lines = fuzz::text(in.ConsumeRemainingBytesAsString()).split(QLatin1Char('\n'));
  app::DiagAssembler assembler;
  qsizetype g = 0;
  for (const QString& line : lines) {
    const QString& next = !line.isEmpty() && line[0] == QLatin1Char('#') && g < genuine.size() ? genuine[g++] : line;
    const auto result = assembler.add(next);
    FUZZ_CHECK(assembler.announcedSize() >= 0 && assembler.announcedSize() <= app::kDiagMaxBundleBytes);
    FUZZ_CHECK(assembler.isReceiving() == assembler.currentId().has_value());
    if (result) {
      FUZZ_CHECK(result->ok() != result->error.has_value());
      FUZZ_CHECK(next.startsWith(QLatin1String("DIAG_")));
      if (result->ok()) {
        FUZZ_CHECK(next.startsWith(QLatin1String("DIAG_END:")));
        FUZZ_CHECK(next == QLatin1String("DIAG_END:") + result->id + QLatin1Char(':') + app::toHex(app::sha256(*result->bytes)));
        FUZZ_CHECK(!assembler.isReceiving());
      }
    }
    if (const auto begin = app::diagBeginId(next)) FUZZ_CHECK(next.startsWith(QLatin1String("DIAG_BEGIN:") + *begin + ':'));
  }

  // A genuine transfer alone reads back whole, and nothing before its end is a result.
  app::DiagAssembler clean;
  for (qsizetype i = 0; i < genuine.size(); ++i) {
    const auto result = clean.add(genuine[i]);
    if (i + 1 < genuine.size()) {
      FUZZ_CHECK(!result.has_value());
    } else if (id.isEmpty()) {
      FUZZ_CHECK(!result || !result->ok());
    } else {
      FUZZ_CHECK(result && result->ok() && result->id == id && *result->bytes == bundle);
    }
  }

  bool hexId = id.size() >= 8 && id.size() <= 16;
  for (const QChar c : id) hexId = hexId && ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')));
  FUZZ_CHECK(app::isValidDiagReqId(id) == hexId);
  FUZZ_CHECK(app::isValidDiagReqId(app::newDiagReqId()));
  return 0;
}
