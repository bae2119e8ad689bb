/*
 * Loads the host's Ed25519 key pair from a stored seed, or creates and stores a seed when there is
 * none, and signs messages with it. init joins callers onto one shared run, and run reads the
 * store, derives the keys and publishes them together with ready_ only if no error occurred.
 * Failures travel two ways: as error text that init throws to its waiters, and as fault_, which is
 * kept for later reading. sign works only after an init has succeeded.
 */
#include "app/link/auth/device_identity.h"

#include "app/common/store/secret_storage.h"

#include <QSysInfo>

#include <sodium.h>

namespace app {
namespace {

// Call this on a buffer with one owner: data() detaches a shared QByteArray, and then only the new
// copy would be zeroed.
void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
  bytes.clear();
}

QString hexOf(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  QString out;
  out.reserve(static_cast<qsizetype>(n * 2));
  for (size_t i = 0; i < n; ++i) {
    out += QLatin1Char(digits[bytes[i] >> 4]);
    out += QLatin1Char(digits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

DeviceIdentity& DeviceIdentity::instance() {
  static DeviceIdentity identity(SecretStorage::user());
  return identity;
}

DeviceIdentity::DeviceIdentity(SecretStorage& store, std::optional<QString> hostName)
    : store_(store), name_(hostName ? *hostName : systemHostName()) {
  if (name_.isEmpty()) name_ = QStringLiteral("windows");
  // sodium_init returns 1 when the library was already started, so only a negative result is
  // fatal.
  if (sodium_init() < 0) qFatal("libsodium could not start");
}

DeviceIdentity::~DeviceIdentity() { wipe(secretKey_); }

QString DeviceIdentity::systemHostName() {
  QString name = QSysInfo::machineHostName();
  return name.isEmpty() ? QStringLiteral("windows") : name;
}

QCoro::Task<void> DeviceIdentity::init() {
  if (ready_) co_return;
  std::shared_ptr<SharedWait> wait = pending_.join([this](std::shared_ptr<SharedWait> w) { run(w); });
  co_await *wait;
  // The error sits in the shared wait object, so every caller that joined this run throws its own
  // exception from the same text.
  if (!wait->error.isEmpty()) throw IdentityError(wait->error.toStdString());
}

QCoro::Task<void> DeviceIdentity::run(std::shared_ptr<SharedWait> done) {
  QString error;
  std::optional<StoreFault> fault;
  QByteArray secretKey(crypto_sign_SECRETKEYBYTES, '\0');
  QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
  try {
    const QString entry = QString::fromLatin1(kSeedKey);
    SecretRead stored = co_await store_.read(entry);
    if (stored.status == SecretRead::Status::failed) {
      error = QStringLiteral("secret store: ") + stored.error;
      fault = stored.fault;
    } else if (stored.status == SecretRead::Status::found && !stored.value.isEmpty()) {
      auto decoded = QByteArray::fromBase64Encoding(stored.value, QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded) {
        // A damaged seed is reported and left in the store. Generating a new one here would change
        // id_, the hash of the public key.
        error = QStringLiteral("the stored seed is not base64");
      } else if (decoded.decoded.size() != crypto_sign_SEEDBYTES) {
        error = QStringLiteral("the stored seed is not %1 bytes").arg(crypto_sign_SEEDBYTES);
      } else {
        crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                                 reinterpret_cast<unsigned char*>(secretKey.data()),
                                 reinterpret_cast<const unsigned char*>(decoded.decoded.constData()));
      }
      wipe(decoded.decoded);
      if (!error.isEmpty()) fault = StoreFault{StoreFault::Kind::damaged, store_.location(entry), {}};
    } else {
      // No seed yet (or an empty entry): make one and keep it.
      QByteArray seed(crypto_sign_SEEDBYTES, '\0');
      randombytes_buf(seed.data(), static_cast<size_t>(seed.size()));
      crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                               reinterpret_cast<unsigned char*>(secretKey.data()),
                               reinterpret_cast<const unsigned char*>(seed.constData()));
      QByteArray text = seed.toBase64();
      wipe(seed);
      // The new seed must be stored before the keys are published; otherwise the host would show
      // an identity that is gone after a restart.
      SecretWrite written = co_await store_.write(entry, text);
      wipe(text);
      if (!written.ok) {
        error = QStringLiteral("secret store: ") + written.error;
        fault = written.fault;
      }
    }
    wipe(stored.value);
  } catch (const std::exception& e) {
    // Exceptions become an error text here so that control still reaches done->finish(); without
    // it the joined callers would stay suspended.
    error = QStringLiteral("secret store: ") + QString::fromUtf8(e.what());
    fault = StoreFault{};
  }

  if (fault) {
    // These two kinds do not concern the seed entry, so its location is not filled in for them.
    const bool aboutTheEntry = fault->kind != StoreFault::Kind::keyUnusable && fault->kind != StoreFault::Kind::misconfigured;
    if (fault->file.isEmpty() && aboutTheEntry) fault->file = store_.location(QString::fromLatin1(kSeedKey));
    fault->detail = error;
  }
  if (error.isEmpty()) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(publicKey.constData()),
                       static_cast<unsigned long long>(publicKey.size()));
    wipe(secretKey_);
    secretKey_ = std::move(secretKey);
    publicKey_ = publicKey;
    id_ = hexOf(digest, sizeof digest);
    ready_ = true;
  }
  // After a failure this local may still hold a derived key; after success it has been moved from
  // and there is nothing left to clear.
  wipe(secretKey);
  const bool changed = fault_ != fault;
  fault_ = std::move(fault);
  // The run is released and fault_ is set before finish() wakes the waiters, so a caller that
  // retries at once starts a new run and one that reads fault() sees this result.
  pending_.release(done);
  done->error = error;
  if (changed && watch_) watch_();
  done->finish();
}

QCoro::Task<QByteArray> DeviceIdentity::sign(QByteArray message) const {
  if (!ready_) throw IdentityError("the identity key is not ready");
  QByteArray signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<unsigned long long>(message.size()),
                       reinterpret_cast<const unsigned char*>(secretKey_.constData()));
  co_return signature;
}

}  // namespace app
