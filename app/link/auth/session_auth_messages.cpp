#include "app/link/auth/session_auth_messages.h"

#include "app/link/codec/crypto_util.h"

namespace app {

bool isAuthCommand(const QString& text) {
  return text.startsWith(QLatin1String("AUTH_")) || text.startsWith(QLatin1String("AUTH2_"));
}

std::optional<nlohmann::ordered_json> authDecode(const QString& prefix, const QString& text) {
  if (!text.startsWith(prefix)) return std::nullopt;
  const QByteArray rest = text.mid(prefix.size()).toUtf8();
  auto parsed = nlohmann::ordered_json::parse(rest.constBegin(), rest.constEnd(), nullptr,
                                              /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<QByteArray> authBytes(const nlohmann::ordered_json& object, const char* key, int length) {
  if (length <= 0 || !object.is_object()) return std::nullopt;
  std::string text;
  const auto it = object.find(key);
  if (it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    text = it->get<std::string>();
  }
  if (text.empty()) return std::nullopt;
  // The exact length of a padded encoding of `length` bytes; anything else cannot match.
  if (text.size() != static_cast<size_t>((length + 2) / 3 * 4)) return std::nullopt;
  // Strict: set bits in the unused part of the last group make another text of the same bytes.
  auto decoded = base64Decode(QByteArray::fromStdString(text));
  if (!decoded || decoded->size() != length) return std::nullopt;
  return decoded;
}

QString authHex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

QString authDigitsOnly(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) out.append(c);
  }
  return out;
}

}  // namespace app
