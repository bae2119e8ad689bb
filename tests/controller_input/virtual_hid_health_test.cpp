// The text pieces of the virtual HID repair: the encoded command, the pnputil script and the
// "VTOUCH:state=" line, and which reports count as equal.
#include "app/services/desktop/devices/virtual_hid_health.h"
#include "tests/controller_input/powershell_text.h"

#include <gtest/gtest.h>

using namespace app;

namespace {

TEST(PsEncode, GivesUtf16LittleEndianBase64) {
  EXPECT_EQ(psEncode("abc"), "YQBiAGMA");
  EXPECT_EQ(psEncode(""), "");
  // Padding completes the last group; units above U+00FF keep their high byte.
  EXPECT_EQ(psEncode("a"), "YQA=");
  EXPECT_EQ(QByteArray::fromBase64(psEncode(QString::fromUtf8("ệ")).toLatin1()), QByteArray("\xc7\x1e", 2));
  // A character outside the BMP is its two surrogates, each little-endian.
  const QString text = QString::fromUtf8("$ids = @('Tab ’ệ𝄞')\n");
  EXPECT_EQ(touch_test::psDecode(psEncode(text)), text);
  EXPECT_EQ(QByteArray::fromBase64(psEncode(QString::fromUtf8("𝄞")).toLatin1()), QByteArray("\x34\xd8\x1e\xdd", 4));
}

TEST(VirtualHidEnableScript, QuotesEveryIdAsOneLiteral) {
  EXPECT_EQ(virtualHidEnableScript({"A", "B'C"}),
            "$ids = @('A','B''C')\nforeach ($i in $ids) { & pnputil.exe /enable-device $i | Out-Null }");
  EXPECT_EQ(virtualHidEnableScript({}).section('\n', 0, 0), "$ids = @()");
  // PowerShell also closes a literal at the typographic single quotes: they are doubled too.
  const QString tricky = QString::fromUtf8("X’); Remove-Item C:\\ -Recurse; ('");
  const QString line = virtualHidEnableScript({tricky, "HID\\VHF&COL01\\1"}).section('\n', 0, 0);
  EXPECT_EQ(line, QString::fromUtf8("$ids = @('X’’); Remove-Item C:\\ -Recurse; (''','HID\\VHF&COL01\\1')"));
}

TEST(VirtualTouchCommand, StateAndOptionalResult) {
  EXPECT_EQ(virtualTouchCommand(true), "VTOUCH:state=off");
  EXPECT_EQ(virtualTouchCommand(false), "VTOUCH:state=ok");
  EXPECT_EQ(virtualTouchCommand(false, QStringLiteral("cancel")), "VTOUCH:state=ok,result=cancel");
  EXPECT_EQ(virtualTouchCommand(true, QStringLiteral("cancel")), "VTOUCH:state=off,result=cancel");
}

TEST(VirtualHidHealth, EqualityAndHashIgnoreKindsAndEnabledParts) {
  auto health = [](std::initializer_list<VirtualHidPart> parts, bool installed = true) {
    VirtualHidHealth h;
    h.installed = installed;
    h.parts = QList<VirtualHidPart>(parts);
    return h;
  };
  const VirtualHidHealth a = health({{"t", "touch", false}, {"k", "keyboard", true}});
  const VirtualHidHealth b = health({{"t", "other", false}, {"k", "keyboard", true}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(qHash(a), qHash(b));
  EXPECT_FALSE(a.touchOff());  // a disabled keyboard alone
  EXPECT_EQ(a.disabledIds(), QStringList{"k"});

  // Each of the three fields tells reports apart.
  const VirtualHidHealth touchOff = health({{"t", "touch", true}, {"k", "keyboard", true}});
  const VirtualHidHealth otherOrder = health({{"k", "keyboard", true}, {"t", "touch", true}});
  const VirtualHidHealth notInstalled = health({{"t", "touch", false}, {"k", "keyboard", true}}, false);
  EXPECT_NE(a, touchOff);
  EXPECT_NE(touchOff, otherOrder);
  EXPECT_NE(a, notInstalled);
  EXPECT_NE(qHash(a), qHash(touchOff));
  EXPECT_NE(qHash(a), qHash(notInstalled));
  EXPECT_EQ(VirtualHidHealth{}, health({{"x", "touch", false}}, false));
}

}  // namespace
