/*
 * Builds the HID report descriptor with a small item writer and keeps it in a function-local
 * static, so every caller gets the same vector. Build emits touch, pen and keyboard collections in
 * turn. Settings such as usage page, logical range, report size and count stay in force until
 * replaced, so the order of calls decides the layout. The resulting fields have to match the
 * packed report structs in hid_protocol.h.
 */
#include "drivers/hid/hid_descriptor.h"

namespace qelhid {
namespace {

// Writes items in their short form: the smallest size that holds the value
// (signed for logical, physical and exponent values), or a given size.
class Items {
 public:
  std::vector<uint8_t> bytes;

  void UsagePage(uint32_t v) { Unsigned(0x04, v); }
  void Usage(uint32_t v) { Unsigned(0x08, v); }
  void UsageMinimum(uint32_t v) { Unsigned(0x18, v); }
  void UsageMaximum(uint32_t v, int size = 0) { Unsigned(0x28, v, size); }
  void Collection(uint32_t v) { Unsigned(0xA0, v); }
  void EndCollection() { bytes.push_back(0xC0); }
  void ReportId(uint32_t v) { Unsigned(0x84, v); }
  void LogicalMinimum(int32_t v, int size = 0) { Signed(0x14, v, size); }
  void LogicalMaximum(int32_t v, int size = 0) { Signed(0x24, v, size); }
  void PhysicalMinimum(int32_t v) { Signed(0x34, v); }
  void PhysicalMaximum(int32_t v) { Signed(0x44, v); }
  void UnitExponent(int32_t v) { Signed(0x54, v); }
  void Unit(uint32_t v) { Unsigned(0x64, v); }
  void ReportSize(uint32_t v) { Unsigned(0x74, v); }
  void ReportCount(uint32_t v) { Unsigned(0x94, v); }
  void Input(uint32_t v) { Unsigned(0x80, v); }
  void Feature(uint32_t v) { Unsigned(0xB0, v); }

 private:
  void Put(uint8_t prefix, uint32_t v, int size) {
    // The low two bits of an item's prefix hold its data size, with 3 meaning four bytes.
    // LogicalMaximum(32767) therefore becomes 26 FF 7F, low byte first.
    bytes.push_back(static_cast<uint8_t>(prefix | (size == 4 ? 3 : size)));
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Unsigned(uint8_t prefix, uint32_t v, int size = 0) {
    if (!size) size = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 4;
    Put(prefix, v, size);
  }
  void Signed(uint8_t prefix, int32_t v, int size = 0) {
    // The sign bit must fit too: 255 takes two bytes, because a single FF would be read back as
    // -1.
    if (!size) size = (v >= -128 && v <= 127) ? 1 : (v >= -32768 && v <= 32767) ? 2 : 4;
    Put(prefix, static_cast<uint32_t>(v), size);
  }
};

constexpr uint32_t kInputData = 0x02;      // data, variable, absolute
constexpr uint32_t kInputConstant = 0x03;
constexpr uint32_t kInputArray = 0x00;     // data, array, absolute
constexpr uint32_t kPageDigitizer = 0x0D;
constexpr uint32_t kPageDesktop = 0x01;
constexpr uint32_t kPageKeyboard = 0x07;

// X and Y over 11.02 by 6.89 inches, 0..32767.
void Position(Items& d) {
  // Relies on the caller having set the logical minimum to 0, and leaves the desktop page, 16-bit
  // size and count 1 in force.
  d.UsagePage(kPageDesktop);
  d.LogicalMaximum(32767);
  d.ReportSize(16);
  // 0x0E is the four-bit code for exponent -2, so a physical maximum of 1102 means 11.02 inches.
  d.UnitExponent(0x0E);
  d.Unit(0x13);
  d.Usage(0x30);
  d.PhysicalMinimum(0);
  d.PhysicalMaximum(1102);
  d.ReportCount(1);
  d.Input(kInputData);
  d.PhysicalMaximum(689);
  d.Usage(0x31);
  d.Input(kInputData);
  // Clears the physical range and unit, which later fields would otherwise inherit.
  d.PhysicalMaximum(0);
  d.UnitExponent(0);
  d.Unit(0);
}

// The items add up to 827 bytes for touch (80 per finger), 102 for the pen and 49 for the
// keyboard: 978, the value of kReportDescriptorLength. Any change here must keep the two equal.
std::vector<uint8_t> Build() {
  Items d;
  // Touch screen.
  d.UsagePage(kPageDigitizer);
  d.Usage(0x04);
  d.Collection(0x01);
  d.ReportId(1);
  for (int finger = 0; finger < 10; ++finger) {
    d.Usage(0x22);
    d.Collection(0x02);
    d.LogicalMinimum(0);
    d.LogicalMaximum(1);
    d.ReportSize(1);
    d.Usage(0x47);
    d.Usage(0x42);
    d.Usage(0x32);
    d.ReportCount(3);
    d.Input(kInputData);
    // Five constant bits fill up the flags byte of HidTouchSlot.
    d.ReportCount(5);
    d.Input(kInputConstant);
    d.ReportSize(8);
    d.ReportCount(1);
    d.LogicalMaximum(127);
    d.Usage(0x51);
    d.Input(kInputData);
    Position(d);
    d.UsagePage(kPageDigitizer);
    d.Usage(0x48);
    d.Usage(0x49);
    // Still uses the 16-bit size and 32767 maximum that Position left behind.
    d.ReportCount(2);
    d.Input(kInputData);
    d.EndCollection();
  }
  d.UsagePage(kPageDigitizer);
  d.Usage(0x54);
  d.LogicalMaximum(127);
  d.ReportCount(1);
  d.ReportSize(8);
  d.Input(kInputData);
  // The feature shares report ID 1 and the 8-bit size; HidGetFeature answers it.
  d.Usage(0x55);
  d.LogicalMaximum(10);
  d.Feature(kInputData);
  d.EndCollection();

  // Pen.
  d.UsagePage(kPageDigitizer);
  d.Usage(0x02);
  d.Collection(0x01);
  d.ReportId(2);
  d.Usage(0x20);
  d.Collection(0x00);
  d.Usage(0x42);
  d.Usage(0x44);
  d.Usage(0x45);
  d.Usage(0x3C);
  d.Usage(0x32);
  d.LogicalMinimum(0);
  d.LogicalMaximum(1);
  d.ReportSize(1);
  d.ReportCount(5);
  d.Input(kInputData);
  d.ReportCount(3);
  d.Input(kInputConstant);
  Position(d);
  d.UsagePage(kPageDigitizer);
  d.Usage(0x30);
  d.LogicalMaximum(4096);
  d.ReportSize(16);
  d.ReportCount(1);
  d.Input(kInputData);
  d.Usage(0x3D);
  d.Usage(0x3E);
  // The explicit two-byte size is part of the 978-byte total, though one byte would hold the
  // value.
  d.LogicalMinimum(-90, 2);
  d.LogicalMaximum(90, 2);
  d.ReportSize(16);
  d.ReportCount(2);
  d.Input(kInputData);
  d.EndCollection();
  d.EndCollection();

  // Keyboard.
  d.UsagePage(kPageDesktop);
  d.Usage(0x06);
  d.Collection(0x01);
  d.ReportId(3);
  d.UsagePage(kPageKeyboard);
  d.UsageMinimum(0xE0);
  d.UsageMaximum(0xE7);
  // Replaces the -90 still in force from the pen's tilt fields.
  d.LogicalMinimum(0);
  d.LogicalMaximum(1);
  d.ReportSize(1);
  d.ReportCount(8);
  d.Input(kInputData);
  d.ReportCount(1);
  d.ReportSize(8);
  d.Input(kInputConstant);
  d.ReportCount(6);
  d.ReportSize(8);
  d.LogicalMinimum(0);
  d.LogicalMaximum(255);
  d.UsagePage(kPageKeyboard);
  d.UsageMinimum(0);
  d.UsageMaximum(0xFF, 2);
  d.Input(kInputArray);
  d.EndCollection();
  return d.bytes;
}

}  // namespace

const std::vector<uint8_t>& ReportDescriptor() {
  static const std::vector<uint8_t> descriptor = Build();
  return descriptor;
}

}  // namespace qelhid
