// The virtual monitor's EDID for one device: its serial, its name and its size, read back by hand
// and with the system's edid-decode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/services/display/vdd_modes.h"
#include "tests/support/edid_decode.h"

namespace {


// The base block as it is before a device's serial, size and name go in, and the extension.
const QByteArray kBase = QByteArray::fromHex(
    "00FFFFFFFFFFFF00 44AC0100 01000000 01240104 B2321F7806 EE91A3544C99260F5054 000000"
    "01010101010101010101010101010101"
    "023A801871382D40582C4500F436110000 1E"
    "000000FD0018F00FFFFF010A202020202020"
    "000000FC00 51454C20446973706C6179 0A20"
    "0000001000 00000000000000000000000000 01");
// 46 bytes of data, 81 zeros and the checksum byte make one block of 128 bytes.
const QByteArray kExtension =
    QByteArray::fromHex("02032E004190 66030C00100010 E305C000 E60605018A6012 755C12CA0344"
                        "B2C3D4E5F6A748908B1C2D3E4F5A6B7C") +
    QByteArray(81, '\0') + QByteArray(1, char(0x98));

// QByteArray holds char, which may be signed. Without the cast, bytes from 0x80 up could turn
// negative and spoil the shifts and comparisons below.
uint8_t at(const QByteArray& e, int i) { return static_cast<uint8_t>(e[i]); }

// Each 128-byte EDID block ends in a byte that brings its sum to a multiple of 256. Pass 0 for the
// base block and 128 for the extension.
bool sumsToZero(const QByteArray& e, int from) {
  unsigned s = 0;
  for (int i = from; i < from + 128; ++i) s += at(e, i);
  return s % 256 == 0;
}

// The name descriptor starts at byte 90 with a 5-byte header, so its 13 text bytes are 95 to 107.
std::string nameSlot(const QByteArray& e) { return e.mid(90 + 5, 13).toStdString(); }

TEST(VddEdid, TemplateWithTheDevicesSerialSizeAndName) {
  const QByteArray e = app::buildQelEdid(QStringLiteral("tablet-7f3a"), QStringLiteral("Acme Tablet Pro 12"), 150.4,
                                         240.6);
  // An assertion rather than an expectation, because the checks below index up to byte 255.
  ASSERT_EQ(256, e.size());
  // Only the serial, the size, the name and the checksum differ from the template.
  for (int i = 0; i < 127; ++i) {
    // Serial in bytes 12 to 15, size in centimetres in 21 and 22, size in millimetres in 66 to 68,
    // name in 95 to 107. The loop stops before byte 127, the checksum.
    const bool replaced = (i >= 12 && i <= 15) || i == 21 || i == 22 || (i >= 66 && i <= 68) || (i >= 95 && i < 108);
    if (!replaced) {
      EXPECT_EQ(at(kBase, i), at(e, i)) << "byte " << i;
    }
  }
  EXPECT_EQ(kExtension, e.mid(128));
  // The serial is stored low byte first. In decimal it is 233890689, the number the decoder test
  // expects for the same key.
  EXPECT_EQ(0x0DF0E381u, uint32_t(at(e, 12) | at(e, 13) << 8 | at(e, 14) << 16 | at(e, 15) << 24));
  EXPECT_EQ(24, at(e, 21));
  EXPECT_EQ(15, at(e, 22));
  // The longer side goes first although it was passed second: 240.6 rounds to 241. Both sides are
  // below 256, so byte 68, which holds their upper bits, is 0.
  EXPECT_EQ(241 & 0xFF, at(e, 66));
  EXPECT_EQ(150, at(e, 67));
  EXPECT_EQ(0x00, at(e, 68));
  // The full name has 18 characters and the slot 13, so the first word is dropped. The rest fills
  // the slot exactly and leaves no room for a line feed.
  EXPECT_EQ("Tablet Pro 12", nameSlot(e));
  EXPECT_TRUE(sumsToZero(e, 0));
  EXPECT_TRUE(sumsToZero(e, 128));
}

TEST(VddEdid, PanelSizesInEitherOrderAndOutOfRange) {
  struct Case {
    double a, b;
    int longMm, shortMm, longCm, shortCm;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {150.4, 240.6, 241, 150, 24, 15},
      {240.6, 150.4, 241, 150, 24, 15},
      {344.5, 215.5, 345, 216, 35, 22},   // halves away from zero
      {5, 0, 10, 10, 1, 1},               // below 10 mm
      {-300, 9.4, 10, 10, 1, 1},
      {5000, 1000, 4095, 1000, 255, 100},  // 409.5 cm is more than a byte holds
      {inf, nan, 4095, 10, 255, 1},
      {2600.2, 1900, 2600, 1900, 255, 190},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " x " + std::to_string(c.b));
    const QByteArray e = app::buildQelEdid(QStringLiteral("k"), QStringLiteral("n"), c.a, c.b);
    // Centimetres come from the millimetres already rounded: 344.5 becomes 345, then 34.5, then
    // 35, whereas 34.45 would round to 34. Values above 255 are capped, as 2600 mm shows.
    EXPECT_EQ(c.longCm, at(e, 21));
    EXPECT_EQ(c.shortCm, at(e, 22));
    // Each side has 12 bits, so 4095 is the largest. Byte 68 holds the upper four bits of the long
    // side in its high half and of the short side in its low half: 4095 x 1000 gives 0xF3.
    EXPECT_EQ(c.longMm, at(e, 66) | (at(e, 68) >> 4) << 8);
    EXPECT_EQ(c.shortMm, at(e, 67) | (at(e, 68) & 0x0F) << 8);
    EXPECT_TRUE(sumsToZero(e, 0));
  }
}

TEST(VddEdid, SerialIsFnv1aOverWholeUtf16Units) {
  EXPECT_EQ(0x811C9DC5u, app::edidSerialFor(QString()));
  // The unit of this letter is 0x0061, so hashing it whole gives the same value as hashing the
  // single byte 0x61.
  EXPECT_EQ(0xE40C292Cu, app::edidSerialFor(QStringLiteral("a")));
  // U+0111 is hashed as one unit, not as the bytes 11 01.
  EXPECT_EQ(0x140AE1BCu, app::edidSerialFor(QString(QChar(0x0111))));
  EXPECT_NE(0x4C9BC587u, app::edidSerialFor(QString(QChar(0x0111))));
  // This key hashes to 0, which is never a serial.
  const char16_t zeroKey[] = {0x0000, 0x4F11, 0x6C0A};
  // The length is passed because the key begins with a zero unit, which would otherwise end the
  // string at once. The hash of 0 is replaced by 1.
  EXPECT_EQ(1u, app::edidSerialFor(QString::fromUtf16(zeroKey, 3)));
}

TEST(VddEdid, MonitorName) {
  struct Case {
    QString in;
    QString want;
  };
  // Names with nothing usable left become the default. A name over 13 characters loses its first
  // word if the rest then fits; otherwise it is cut, and a blank left at the cut goes too. That is
  // why the Abcdefghijkl case keeps 12 characters: its second word alone has 14.
  const Case cases[] = {
      {QString(), QStringLiteral("QEL Display")},
      {QStringLiteral("   "), QStringLiteral("QEL Display")},
      {QStringLiteral("\u4E2D\u6587"), QStringLiteral("QEL Display")},
      {QStringLiteral("Máy tính bảng"), QStringLiteral("May tinh bang")},
      {QStringLiteral("ĐẶNG Ữ ỵ"), QStringLiteral("DANG U y")},
      {QStringLiteral("  Pad  \u00A0 5 "), QStringLiteral("Pad 5")},
      {QStringLiteral("Acme Tablet Pro 12"), QStringLiteral("Tablet Pro 12")},
      {QStringLiteral("ABCDEFGHIJKLMNOPQRST"), QStringLiteral("ABCDEFGHIJKLM")},
      {QStringLiteral("Samsung Galaxy Tab S9 Ultra"), QStringLiteral("Samsung Galax")},
      {QStringLiteral("Abcdefghijkl mnopqrstuvwxyz"), QStringLiteral("Abcdefghijkl")},
      {QStringLiteral("Tab\u2122 \U0001F600 X"), QStringLiteral("Tab X")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, app::edidMonitorName(c.in)) << c.in.toStdString();

  // Every Vietnamese letter folds to a plain one.
  const QString all = QStringLiteral(
      "àáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợùúủũụưừứửữựỳýỷỹỵđ"
      "ÀÁẢÃẠĂẰẮẲẴẶÂẦẤẨẪẬÈÉẺẼẸÊỀẾỂỄỆÌÍỈĨỊÒÓỎÕỌÔỒỐỔỖỘƠỜỚỞỠỢÙÚỦŨỤƯỪỨỬỮỰỲÝỶỸỴĐ");
  // A letter that was dropped instead of folded would leave an empty name, and the default has 11
  // characters, so a size of 1 proves the folding.
  for (QChar c : all) EXPECT_EQ(1, app::edidMonitorName(QString(c)).size()) << QString(c).toStdString();
}

TEST(VddEdid, NameSlotEndsWithLineFeedThenBlanks) {
  EXPECT_EQ("May tinh bang", nameSlot(app::buildQelEdid(QStringLiteral("k"), QStringLiteral("Máy tính bảng"), 100, 100)));
  // 3 letters, the line feed and 9 blanks fill the 13 bytes. The name above has 13 letters and
  // therefore no line feed.
  EXPECT_EQ("Pad\n         ", nameSlot(app::buildQelEdid(QStringLiteral("k"), QStringLiteral("Pad"), 100, 100)));
  EXPECT_EQ("QEL Display\n ", nameSlot(app::buildQelEdid(QStringLiteral("k"), QString(), 100, 100)));
}

TEST(VddEdid, ReadsBackWithTheSystemDecoder) {
  struct Case {
    QString key, name;
    double a, b;
    // Each text has to occur somewhere in the decoder's output, in any order.
    std::vector<std::string> expect;
    // Compared as a whole, so a finding that is not listed here fails the case just as a missing
    // one does.
    std::vector<std::string> conformity;
  };
  const Case cases[] = {
      {QStringLiteral("tablet-7f3a"), QStringLiteral("Acme Tablet Pro 12"), 150.4, 240.6,
       {"Manufacturer: QEL", "Model: 1", "Serial Number: 233890689", "Made in: week 1 of 2026",
        "Bits per primary color channel: 10", "Maximum image size: 24 cm x 15 cm",
        "DTD 1:  1920x1080   60.000000 Hz", "148.500000 MHz (241 mm x 150 mm)",
        "24-240 Hz V, 15-255 kHz H, max dotclock 2550 MHz", "Display Product Name: 'Tablet Pro 12'",
        "Extension blocks: 1", "CTA-861 Extension Block", "VIC  16:  1920x1080", "OUI 00-0C-03", "BT2020RGB",
        "SMPTE ST2084", "Container ID: b2c3d4e5-f6a7-4890-8b1c-2d3e4f5a6b7c"},
       testing_support::CtaEdidConformity({}, {})},
      // The image size is capped at 255 cm in the base block, not in the timing.
      {QStringLiteral("x"), QStringLiteral("Máy tính bảng"), 4000, 3000,
       {"Maximum image size: 255 cm x 255 cm", "(4000 mm x 3000 mm)", "Display Product Name: 'May tinh bang'"},
       testing_support::CtaEdidConformity({}, {"Detailed Timing Descriptor #1: Mismatch of image size 4000x3000 mm vs display size 2550x2550 mm."},
                  {"EDID: Base EDID: The DTD max image size is 4000x3000mm, which is larger than the display size "
                   "2550.0x2550.0mm."})},
      {QString(), QString(), 1, 1, {"Maximum image size: 1 cm x 1 cm", "(10 mm x 10 mm)", "'QEL Display'"},
       testing_support::CtaEdidConformity({"Basic Display Parameters & Features: Dubious maximum image size (1x1 is smaller than 10x10 cm)."}, {})},
  };
  for (const auto& c : cases) {
    const QByteArray edid = app::buildQelEdid(c.key, c.name, c.a, c.b);
    const std::string out = testing_support::DecodeWithEdidDecode(std::vector<uint8_t>(edid.begin(), edid.end()));
    // Stops here, since without any output each check below would fail and hide the real cause.
    ASSERT_FALSE(out.empty()) << "edid-decode did not run";
    EXPECT_EQ(testing_support::EdidConformityFindings(std::vector<uint8_t>(edid.begin(), edid.end())), c.conformity)
        << out;
    for (const auto& e : c.expect) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
  }
}

}  // namespace
