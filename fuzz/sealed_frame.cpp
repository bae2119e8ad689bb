// Sealed frames from the device: the opener against a model of its rules, with frames
// sealed here by the device's side of the scheme; and the host's sealer read back.
#include "app/link/codec/crypto_util.h"
#include "app/link/codec/secure_frame.h"
#include "fuzz/fuzz_support.h"

#include <sodium.h>

#include <optional>
#include <set>

namespace {

const QByteArray kOpenKey(32, '\x11');
const QByteArray kSealKey(32, '\x22');

QString reasonOf(app::FrameOpener& opener, const QByteArray& frame, QByteArray* plain) {
  try {
    *plain = opener.open(frame);
    return QString();
  } catch (const app::SecureFrameError& e) {
    return e.reason();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::ensureSodium();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  app::FrameOpener opener(kOpenKey);
  // The opener's promised state: the stream in use, its last counter, every stream seen.
  std::optional<int> current;
  std::optional<quint64> last;
  std::set<int> seen;

  app::FrameSealer sealer(kSealKey, QByteArray(16, '\x5a'));
  quint64 sealed = 0;

  int steps = 0;
  while (in.remaining_bytes() > 0 && steps++ < 64) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {  // a genuine frame on one of a few streams, with a counter near the last
        const int stream = in.ConsumeIntegralInRange<int>(0, 3);
        const quint64 counter = in.ConsumeBool() ? in.ConsumeIntegral<quint64>()
                                                 : (last ? *last : 0) + in.ConsumeIntegralInRange<int>(-2, 2);
        const QByteArray plain = fuzz::bytes(in.ConsumeRandomLengthString(256));
        const QByteArray frame = fuzz::deviceSeal(kOpenKey, QByteArray(16, char('A' + stream)), counter, plain);
        const bool fresh = current == stream ? counter > *last : !seen.count(stream);
        QByteArray got;
        const QString reason = reasonOf(opener, frame, &got);
        if (fresh) {
          FUZZ_CHECK(reason.isEmpty());
          FUZZ_CHECK(got == plain);
          current = stream;
          last = counter;
          seen.insert(stream);
        } else {
          FUZZ_CHECK(reason == QLatin1String("replay"));
        }
        break;
      }
      case 1: {  // a genuine frame with one byte changed or cut short
        const int stream = in.ConsumeIntegralInRange<int>(0, 3);
        QByteArray frame = fuzz::deviceSeal(kOpenKey, QByteArray(16, char('A' + stream)), in.ConsumeIntegral<quint64>(),
                                      fuzz::bytes(in.ConsumeRandomLengthString(64)));
        const bool cut = in.ConsumeBool();
        if (cut) {
          frame.truncate(in.ConsumeIntegralInRange<qsizetype>(0, frame.size() - 1));
        } else {
          const qsizetype at = in.ConsumeIntegralInRange<qsizetype>(0, frame.size() - 1);
          frame[at] = char(frame[at] ^ std::max<uint8_t>(1, in.ConsumeIntegral<uint8_t>()));
        }
        QByteArray got;
        const QString reason = reasonOf(opener, frame, &got);
        FUZZ_CHECK(reason == QLatin1String(frame.size() < app::kSealedFrameOverhead ? "short" : "auth"));
        FUZZ_CHECK(got.isEmpty());
        break;
      }
      case 2: {  // bytes from nowhere
        const QByteArray frame = fuzz::bytes(in.ConsumeRandomLengthString(128));
        QByteArray got;
        const QString reason = reasonOf(opener, frame, &got);
        FUZZ_CHECK(reason == QLatin1String(frame.size() < app::kSealedFrameOverhead ? "short" : "auth"));
        break;
      }
      case 3: {  // the host's frames open on the device's side, counters from 0 up
        const QByteArray plain = fuzz::bytes(in.ConsumeRandomLengthString(256));
        FUZZ_CHECK(sealer.counter() == sealed);
        const QByteArray frame = sealer.seal(plain);
        FUZZ_CHECK(frame.size() == plain.size() + app::kSealedFrameOverhead);
        FUZZ_CHECK(frame.left(16) == sealer.streamId());
        FUZZ_CHECK(app::sealed_frame::readCounter(frame.left(24)) == sealed);
        FUZZ_CHECK(fuzz::deviceOpen(kSealKey, frame) == plain);
        ++sealed;
        break;
      }
    }
  }
  return 0;
}
