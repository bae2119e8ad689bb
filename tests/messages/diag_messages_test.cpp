/*
 * Tests how a diagnostic bundle travels as text: a begin line with its size, data lines in base64,
 * and an end line with its SHA-256 hash, all tagged with a request id. diagChunkCommands writes
 * such lines, and DiagAssembler takes them one at a time, giving nothing until a bundle is
 * complete or has failed. DeviceMessagesPeer stands at the other end in both directions. Most
 * assembler cases are rows of one table, while the last tests look at the state it keeps between
 * lines.
 */
#include "app/link/diag/diag_messages.h"
#include "tests/emulator/device_messages_peer.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>

#include <set>

using namespace app;
using device_emulator::DeviceMessagesPeer;

namespace {

// The bytes depend only on their position, so a test can build the expected bundle again. They
// start 7, 38, 69 and run through all 256 values before repeating, which puts zeros and line
// breaks into the data.
QByteArray pattern(int n) {
  QByteArray b(n, Qt::Uninitialized);
  for (int i = 0; i < n; ++i) b[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return b;
}

QString sha(const QByteArray& b) {
  // toHex gives lowercase digits, the only form the assembler accepts in an end line.
  return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// Decoded sizes of the data lines.
QList<int> dataSizes(const QStringList& lines) {
  QList<int> out;
  for (const QString& l : lines) {
    // Field 0 is the prefix and field 1 the id, so the payload starts at field 2. Base64 has no
    // colon, so the split can't cut it.
    if (l.startsWith("DIAG_DATA:")) out << QByteArray::fromBase64(l.section(':', 2).toLatin1()).size();
  }
  return out;
}

TEST(DiagChunks, LinesCarryTheBundleInChunksOf49152Bytes) {
  // 49152 is a multiple of 3 and encodes to exactly 65536 characters with no padding. A bundle of
  // just that size takes one data line, with no empty one after it.
  const QByteArray exact = pattern(49152);
  const QStringList one = diagChunkCommands("abcdef0123", exact);
  ASSERT_EQ(one.size(), 3);
  EXPECT_EQ(one[0], "DIAG_BEGIN:abcdef0123:49152");
  EXPECT_EQ(one[1].size(), QString("DIAG_DATA:abcdef0123:").size() + 65536);
  EXPECT_EQ(one[2], "DIAG_END:abcdef0123:" + sha(exact));

  // One byte more opens a second chunk that holds only that byte.
  EXPECT_EQ(dataSizes(diagChunkCommands("abcdef0123", pattern(49153))), (QList<int>{49152, 1}));
  EXPECT_EQ(dataSizes(diagChunkCommands("abcdef0123", pattern(100000))), (QList<int>{49152, 49152, 1696}));

  // With no bytes there is no data line, yet the end line still carries a hash, the well-known
  // SHA-256 of empty input.
  const QStringList empty = diagChunkCommands("abcdef0123", QByteArray());
  EXPECT_EQ(empty, (QStringList{"DIAG_BEGIN:abcdef0123:0",
                                "DIAG_END:abcdef0123:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
}

TEST(DiagChunks, TheDeviceSideReadsWhatTheHostWrites) {
  DeviceMessagesPeer device(nullptr);
  // 150000 bytes need three full chunks and one of 2544, so the device has to join several lines
  // under one id.
  const QByteArray bundle = pattern(150000);
  for (const QString& l : diagChunkCommands("0011223344", bundle)) device.fromHost(l);
  EXPECT_EQ(device.hostBundle("0011223344"), bundle);
}

TEST(DiagIds, NewIdsAreTenLowercaseHexDigitsAndValid) {
  const QRegularExpression shape("^[0-9a-f]{10}$");
  std::set<QString> seen;
  std::set<QChar> digits;
  for (int i = 0; i < 200; ++i) {
    const QString id = newDiagReqId();
    EXPECT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
    EXPECT_TRUE(isValidDiagReqId(id));
    seen.insert(id);
    for (QChar c : id) digits.insert(c);
  }
  // Ten hex digits allow about 1.1 trillion ids, so a repeat among 200 random ones is next to
  // impossible and would point to a poor source.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(digits.size(), 16u);  // every digit turns up
}

TEST(DiagIds, ServedIdsAreEightToSixteenLowercaseHexDigits) {
  // The range is wider than what newDiagReqId produces: 8, 16 and 9 digits all pass.
  for (const char* ok : {"00000000", "0123456789abcdef", "deadbeef0"}) EXPECT_TRUE(isValidDiagReqId(ok)) << ok;
  // Seven and seventeen digits miss the limits by one. The id ending in a line break matters
  // because "$" in a regular expression also matches just before a final one. The last entry
  // starts with a full-width letter that only looks like an "a".
  for (const char* bad : {"", "abcdef0", "0123456789abcdef0", "ABCDEF01", "abcdefg1", "abcd ef01", "abcdef01\n",
                          "-1234567", "ａbcdef01"}) {
    EXPECT_FALSE(isValidDiagReqId(QString::fromUtf8(bad))) << bad;
  }
}

// Objects in one source file are initialized in the order they are defined, so this must stay
// above kHash, which is computed from it.
const QByteArray kBundle = pattern(70000);
const QString kId = "abcdef0123";

// What the assembler gives after the last line of a sequence.
struct AssemblyCase {
  const char* name;
  QStringList lines;
  std::optional<QString> id;      // none: nothing after the last line
  std::optional<QString> error;   // with id: error text, or none for bytes
  QByteArray bytes = kBundle;     // the bundle expected without error
};
void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }

// Builds a new list on each call, so a row can change its copy without touching the others.
QStringList good() { return DeviceMessagesPeer::bundleLines(kId, kBundle); }
// Takes the list by value and swaps its final line, which is the end line for good(). The list
// must not be empty, since last() needs an element.
QStringList withLast(QStringList lines, const QString& last) {
  lines.last() = last;
  return lines;
}

class DiagAssembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(DiagAssembly, Table) {
  const AssemblyCase& c = GetParam();
  DiagAssembler a;
  std::optional<DiagResult> r;
  for (qsizetype i = 0; i < c.lines.size(); ++i) {
    r = a.add(c.lines[i]);
    // Every line but the last must stay silent. A row thus also proves that the result comes at
    // the right moment and not just that it comes.
    if (i + 1 < c.lines.size()) {
      ASSERT_FALSE(r) << "early result at line " << i;
    }
  }
  // No state is checked for these rows, because some of them, such as the largest accepted size,
  // rightly leave a transfer open.
  if (!c.id) {
    EXPECT_FALSE(r);
    return;
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, *c.id);
  // A result holds either an error or the bytes, never both, so each branch also checks that the
  // other one is absent.
  if (c.error) {
    EXPECT_EQ(r->error, c.error);
    EXPECT_FALSE(r->bytes);
  } else {
    EXPECT_FALSE(r->error);
    EXPECT_EQ(r->bytes, c.bytes);
  }
  // Any result, good or bad, leaves the assembler idle and ready for the next begin line.
  EXPECT_FALSE(a.isReceiving());
}

const QString kHash = sha(kBundle);

// The limit is 16777216 bytes, and one more is refused at the begin line. "AAAA" decodes to three
// bytes, over the two announced, so it fails at once as "size". "AB==" is refused because bits
// that belong to no byte are set. Missing bytes are reported as "short" before the hash matters. A
// begin line without an id or second colon gives nothing, since there is no request to blame,
// while an error line without a colon becomes an id as a whole, with the text "error".
INSTANTIATE_TEST_SUITE_P(
    Lines, DiagAssembly,
    ::testing::Values(
        AssemblyCase{"whole_bundle", good(), kId, std::nullopt},
        AssemblyCase{"empty_bundle", DeviceMessagesPeer::bundleLines(kId, {}), kId, std::nullopt, QByteArray()},
        AssemblyCase{"largest_size_accepted", {"DIAG_BEGIN:" + kId + ":16777216"}, std::nullopt, std::nullopt},
        AssemblyCase{"size_too_big", {"DIAG_BEGIN:" + kId + ":16777217"}, kId, "size"},
        AssemblyCase{"size_huge", {"DIAG_BEGIN:" + kId + ":99999999999999999999999"}, kId, "size"},
        AssemblyCase{"size_negative", {"DIAG_BEGIN:" + kId + ":-5"}, kId, "size"},
        AssemblyCase{"size_not_number", {"DIAG_BEGIN:" + kId + ":12ab"}, kId, "size"},
        AssemblyCase{"size_empty", {"DIAG_BEGIN:" + kId + ":"}, kId, "size"},
        AssemblyCase{"size_blank", {"DIAG_BEGIN:" + kId + ": 12"}, kId, "size"},
        AssemblyCase{"size_fullwidth_digit", {"DIAG_BEGIN:" + kId + ":" + QString::fromUtf8("１")}, kId, "size"},
        AssemblyCase{"begin_without_colon", {"DIAG_BEGIN:" + kId}, std::nullopt, std::nullopt},
        AssemblyCase{"begin_empty_id", {"DIAG_BEGIN::12"}, std::nullopt, std::nullopt},
        AssemblyCase{"data_beyond_size",
                     {"DIAG_BEGIN:" + kId + ":2", "DIAG_DATA:" + kId + ":AAAA"}, kId, "size"},
        AssemblyCase{"data_bad_base64", {"DIAG_BEGIN:" + kId + ":9", "DIAG_DATA:" + kId + ":AA=A"}, kId, "format"},
        AssemblyCase{"data_base64_stray_bits", {"DIAG_BEGIN:" + kId + ":9", "DIAG_DATA:" + kId + ":AB=="}, kId,
                     "format"},
        AssemblyCase{"data_base64_whitespace", {"DIAG_BEGIN:" + kId + ":9", "DIAG_DATA:" + kId + ":AA AA"}, kId,
                     "format"},
        AssemblyCase{"data_not_ascii",
                     {"DIAG_BEGIN:" + kId + ":9", "DIAG_DATA:" + kId + ":" + QString::fromUtf8("\xff\xfe\xfd\xfc")},
                     kId, "format"},
        AssemblyCase{"end_after_too_few", {"DIAG_BEGIN:" + kId + ":5", "DIAG_END:" + kId + ":" + kHash}, kId, "short"},
        AssemblyCase{"end_wrong_hash", withLast(good(), "DIAG_END:" + kId + ":" + QString(64, '0')), kId, "hash"},
        AssemblyCase{"end_uppercase_hash", withLast(good(), "DIAG_END:" + kId + ":" + kHash.toUpper()), kId, "hash"},
        AssemblyCase{"end_truncated_hash", withLast(good(), "DIAG_END:" + kId + ":" + kHash.left(63)), kId, "hash"},
        AssemblyCase{"data_for_other_id_ignored",
                     [] {
                       // Index 2 puts the foreign line after the begin line and the one that
                       // follows it, so it arrives in mid-transfer. It must be ignored, leaving
                       // the bundle whole.
                       QStringList l = good();
                       l.insert(2, "DIAG_DATA:ffffffffff:AAAA");
                       return l;
                     }(),
                     kId, std::nullopt},
        AssemblyCase{"data_without_transfer", {"DIAG_DATA:" + kId + ":AAAA"}, std::nullopt, std::nullopt},
        AssemblyCase{"end_without_transfer", {"DIAG_END:" + kId + ":" + kHash}, std::nullopt, std::nullopt},
        AssemblyCase{"data_without_colon", {"DIAG_BEGIN:" + kId + ":3", "DIAG_DATA:" + kId}, std::nullopt,
                     std::nullopt},
        AssemblyCase{"new_begin_replaces",
                     [] {
                       // Without its end line the first transfer is still open when good() begins.
                       // The new begin line drops it without a result, and none of its bytes may
                       // show up in the second bundle.
                       QStringList l = DeviceMessagesPeer::bundleLines("1111111111", pattern(100));
                       l.removeLast();
                       return l + good();
                     }(),
                     kId, std::nullopt},
        AssemblyCase{"error_with_text", {"DIAG_ERR:" + kId + ":busy"}, kId, "busy"},
        AssemblyCase{"error_keeps_colons", {"DIAG_ERR:" + kId + ":no space: disk"}, kId, "no space: disk"},
        AssemblyCase{"error_without_colon", {"DIAG_ERR:" + kId + " went wrong"}, kId + " went wrong", "error"},
        AssemblyCase{"error_colon_first", {"DIAG_ERR::x"}, ":x", "error"},
        AssemblyCase{"other_diag_line", {"DIAG_WHATEVER:" + kId + ":1"}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagAssemblerState, AnErrorForTheCurrentIdEndsTheTransferAnotherDoesNot) {
  DiagAssembler a;
  a.add("DIAG_BEGIN:" + kId + ":10");
  // An error for another id is still handed to the caller, but the transfer in progress goes on.
  // Only an error with the current id ends it.
  EXPECT_TRUE(a.add("DIAG_ERR:2222222222:busy"));
  EXPECT_TRUE(a.isReceiving());
  EXPECT_TRUE(a.add("DIAG_ERR:" + kId + ":gone"));
  EXPECT_FALSE(a.isReceiving());
}

TEST(DiagAssemblerState, ABeginAllocatesNothingUpFront) {
  DiagAssembler a;
  // The largest size allowed is a mere claim by the sender, so it is kept as a number and not used
  // to reserve memory.
  a.add("DIAG_BEGIN:" + kId + ":16777216");
  ASSERT_TRUE(a.isReceiving());
  EXPECT_EQ(a.announcedSize(), 16777216);
  // Only data makes the buffer grow; a failed transfer leaves nothing behind.
  EXPECT_TRUE(a.add("DIAG_DATA:" + kId + ":%%%%"));
  EXPECT_FALSE(a.isReceiving());
  // The id is cleared along with the transfer, so later lines with the old id no longer match
  // anything.
  EXPECT_FALSE(a.currentId());
}

}  // namespace
