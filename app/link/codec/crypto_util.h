#pragma once
// Small byte helpers shared by the link cryptography: strict base64, hex,
// LEB128 length-value encoding, strict UTF-8, hashes, HMAC and HKDF.
#include <QByteArray>
#include <QString>
#include <QStringView>

#include <initializer_list>
#include <optional>

namespace app {

// Initialises libsodium once; safe to call from anywhere, any number of times.
void ensureSodium();

// n bytes from the cryptographically secure random source.
QByteArray randomBytes(int n);

// Overwrites the bytes of b with zeros (a shared buffer is detached first,
// so other holders keep their copy).
void wipeBytes(QByteArray& b);

// Equal length and equal bytes, in time that depends only on the length.
bool constantTimeEqual(const QByteArray& a, const QByteArray& b);

// Lowercase hexadecimal, two digits per byte.
QString toHex(const QByteArray& bytes);

// Standard alphabet, with padding.
QString base64Encode(const QByteArray& bytes);
// Standard alphabet with exact padding; no white space, no other characters,
// unused bits of the last group must be zero. None on any deviation.
std::optional<QByteArray> base64Decode(QStringView text);
std::optional<QByteArray> base64Decode(const QByteArray& ascii);
// The same rules in one pass: out is resized once to the decoded size. False on
// any deviation (out then holds nothing of value).
bool base64DecodeInto(const char* text, qsizetype size, QByteArray& out);
// Appends the base64 text of the bytes to out.
void base64EncodeAppend(const char* bytes, qsizetype size, QByteArray& out);
qsizetype base64EncodedSize(qsizetype size);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const QByteArray& bytes);
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

// Unsigned LEB128: seven bits per byte, least significant group first.
QByteArray leb128(quint64 value);
// leb128(length of x) followed by x.
QByteArray lvPrependLen(const QByteArray& x);
QByteArray lvCat(std::initializer_list<QByteArray> parts);

QByteArray sha256(const QByteArray& data);
QByteArray sha512(const QByteArray& data);

// HMAC-SHA-256 with a key of any length -> 32 bytes.
QByteArray hmacSha256(const QByteArray& key, const QByteArray& message);
// HKDF-Extract with SHA-256 (RFC 5869): HMAC(salt, ikm).
QByteArray hkdfExtract(const QByteArray& salt, const QByteArray& ikm);
// HKDF-Expand with SHA-256 for one block: the first 32 bytes of the output.
QByteArray hkdfExpand(const QByteArray& prk, const QByteArray& info);

}  // namespace app
