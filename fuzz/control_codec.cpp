// The control channel's line codec: the same bytes give the same commands however they
// are cut into chunks; after a failure nothing more comes out; lines sealed by the
// device's side of the scheme read back as sent; the host's own lines open on that side.
#include "app/link/codec/control_codec.h"
#include "app/link/codec/crypto_util.h"
#include "app/link/codec/secure_frame.h"
#include "fuzz/fuzz_support.h"

#include <sodium.h>

#include <QList>
#include <QPair>

#include <limits>
#include <optional>

namespace {

const QByteArray kOpenKey(32, '\x31');  // device to host
const QByteArray kSealKey(32, '\x42');  // host to device

QByteArray deviceLine(quint64 counter, const QByteArray& plain) {
  return "ENC:" + fuzz::deviceSeal(kOpenKey, QByteArray(16, '\x07'), counter, plain).toBase64() + '\n';
}

struct Outcome {
  QList<QPair<QString, bool>> commands;
  QStringList failures;
  bool operator==(const Outcome&) const = default;
};

// Feeds the stream in the given chunk sizes, switching to secure mode after secureAt bytes.
Outcome run(const QByteArray& stream, const QList<qsizetype>& cuts, std::optional<qsizetype> secureAt) {
  Outcome out;
  app::ControlCodec codec([&](const QString& reason) { out.failures << reason; }, nullptr);
  QObject::connect(&codec, &app::ControlCodec::commands, [&](const QString& text, bool sealed) {
    FUZZ_CHECK(out.failures.isEmpty());  // nothing after a failure
    FUZZ_CHECK(text.size() <= app::ControlCodec::kMaxLineBytes);
    out.commands.append({text, sealed});
  });
  qsizetype at = 0;
  qsizetype cutIndex = 0;
  bool secure = false;
  const auto keysAfter = [&](qsizetype fed) {
    if (secureAt && !secure && fed >= *secureAt) {
      codec.enableSecure(kOpenKey, kSealKey);
      secure = true;
    }
  };
  keysAfter(0);
  while (at < stream.size()) {
    qsizetype len = cuts.isEmpty() ? stream.size() : cuts[cutIndex++ % cuts.size()];
    len = std::min(len, stream.size() - at);
    if (secureAt && at < *secureAt && at + len > *secureAt) len = *secureAt - at;
    codec.feed(stream.mid(at, len));
    at += len;
    keysAfter(at);
  }
  keysAfter(std::numeric_limits<qsizetype>::max());
  FUZZ_CHECK(out.failures.size() <= 1);
  FUZZ_CHECK(codec.hasFailed() == !out.failures.isEmpty());
  for (const QString& r : out.failures) {
    FUZZ_CHECK(r == QLatin1String("short") || r == QLatin1String("auth") || r == QLatin1String("replay") ||
               r == QLatin1String("format") || r == QLatin1String("overflow"));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::ensureSodium();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  if (in.ConsumeBool()) {
    // Well-formed traffic: clear commands, then sealed ones (some arriving before the
    // keys); every command comes out once, in order, and nothing fails.
    QByteArray stream;
    Outcome expected;
    const int clear = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < clear; ++i) {
      QString text = fuzz::text(in.ConsumeRandomLengthString(64)).remove(QLatin1Char('\n')).trimmed();
      stream += "CMD:" + text.toUtf8() + '\n';
      expected.commands.append({text, false});
    }
    const int early = in.ConsumeIntegralInRange<int>(0, 4);
    const int sealedCount = in.ConsumeIntegralInRange<int>(0, 8);
    qsizetype secureAt = stream.size();
    quint64 counter = in.ConsumeIntegralInRange<quint64>(0, 1000);
    for (int i = 0; i < sealedCount; ++i) {
      const QString text = fuzz::text(in.ConsumeRandomLengthString(128));  // any text, line feeds too
      stream += deviceLine(counter, "CMD:" + text.toUtf8());
      counter += in.ConsumeIntegralInRange<quint64>(1, 3);
      expected.commands.append({text, true});
      if (i < early) secureAt = stream.size();
    }
    QList<qsizetype> cuts;
    while (in.remaining_bytes() > 0 && cuts.size() < 16) cuts << in.ConsumeIntegralInRange<qsizetype>(1, 97);
    const Outcome got = run(stream, cuts, secureAt);
    if (got != expected) {
      for (const auto& [text, sealed] : got.commands) std::fprintf(stderr, "got %d [%s]\n", sealed, qPrintable(text));
      for (const auto& [text, sealed] : expected.commands) std::fprintf(stderr, "want %d [%s]\n", sealed, qPrintable(text));
      std::fprintf(stderr, "failures [%s]\n", qPrintable(got.failures.join(QLatin1Char(','))));
    }
    FUZZ_CHECK(got == expected);

    // What the host sends in secure mode opens on the device's side as "CMD:" + text.
    QList<QByteArray> sent;
    app::ControlCodec codec(nullptr, [&](const QByteArray& b) { sent << b; });
    codec.sendCommand(QStringLiteral("clear"));
    codec.enableSecure(kOpenKey, kSealKey);
    for (const auto& [text, sealed] : expected.commands) codec.sendCommand(text);
    FUZZ_CHECK(sent.size() == expected.commands.size() + 1);
    FUZZ_CHECK(sent[0] == "CMD:clear\n");
    for (qsizetype i = 1; i < sent.size(); ++i) {
      const QByteArray& line = sent[i];
      FUZZ_CHECK(line.startsWith("ENC:") && line.endsWith('\n') && line.count('\n') == 1);
      const auto frame = app::base64Decode(line.mid(4, line.size() - 5));
      FUZZ_CHECK(frame.has_value());
      FUZZ_CHECK(app::sealed_frame::readCounter(frame->left(24)) == quint64(i - 1));
      FUZZ_CHECK(fuzz::deviceOpen(kSealKey, *frame) == "CMD:" + expected.commands[i - 1].first.toUtf8());
    }
    return 0;
  }

  // Any bytes: cutting them differently changes nothing.
  std::optional<qsizetype> secureAt;
  if (in.ConsumeBool()) secureAt = in.ConsumeIntegralInRange<qsizetype>(0, 4096);
  QList<qsizetype> cuts;
  const int ncuts = in.ConsumeIntegralInRange<int>(1, 8);
  for (int i = 0; i < ncuts; ++i) cuts << in.ConsumeIntegralInRange<qsizetype>(1, 300);
  QByteArray stream = fuzz::bytes(in.ConsumeRemainingBytesAsString());
  // A long line now and then, to pass the line limit.
  if (!stream.isEmpty() && stream[0] == '~') stream.insert(1, QByteArray(app::ControlCodec::kMaxLineBytes, 'x'));
  const Outcome whole = run(stream, {}, secureAt);
  const Outcome pieces = run(stream, cuts, secureAt);
  FUZZ_CHECK(whole == pieces);
  return 0;
}
