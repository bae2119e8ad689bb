#pragma once
// Small helpers for the authentication commands.
#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace app {

// True when the text starts with "AUTH_" or "AUTH2_".
bool isAuthCommand(const QString& text);

// The JSON object after the prefix, or none when the text lacks the prefix or the rest is
// not a JSON object. Never throws.
std::optional<nlohmann::ordered_json> authDecode(const QString& prefix, const QString& text);

// The member's text value decoded as strict base64 (standard alphabet, exact padding, zero
// unused bits), when it gives exactly `length` bytes (length > 0). A missing member reads as
// the empty text; a value that is not text gives none.
std::optional<QByteArray> authBytes(const nlohmann::ordered_json& object, const char* key, int length);

// Lowercase hexadecimal, two digits per byte.
QString authHex(const QByteArray& bytes);

// The text with every character other than 0 to 9 removed.
QString authDigitsOnly(const QString& text);

}  // namespace app
