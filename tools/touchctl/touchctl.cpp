/*
 * Turns a command word and its text arguments into requests to the virtual HID driver, and returns
 * 0 when done, 1 on a failure and 2 on wrong usage. RunCommand checks the argument count before it
 * calls a handler, and the handlers index argv on the strength of that check. The input commands
 * build fixed-size records, which SubmitRecords packs into a batch and sends through ctx.channel;
 * they then sleep and send a second record that releases the contact, pen or keys. Info and lease
 * send control codes of their own. Output, waiting and device access all come from the Context.
 */
#include "tools/touchctl/touchctl.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devices/qel_devices.h"

namespace touchctl {

namespace {

// Writes the low byte first whatever the host's byte order, and needs no alignment: 0x1234 becomes
// 34 12.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before the shift, because a byte promoted to int and shifted by 24 could
  // reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// A real number; text that is not a number reads as 0.
double RealArg(const char* text) { return std::strtod(text, nullptr); }

// A decimal integer in 32 bits (saturating); text that is not a number reads as 0.
int32_t IntArg(const char* text) {
  // Parsed in 64 bits so that a value beyond 32 bits is still visible to the two comparisons:
  // "3000000000" gives 2147483647.
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A time in ms or s: a decimal integer; negative counts as 0.
uint32_t TimeArg(const char* text) {
  const int32_t v = IntArg(text);
  // Without the test, "-5" would turn into a wait of 4294967291.
  return v < 0 ? 0u : static_cast<uint32_t>(v);
}

// An unsigned decimal number in 32 bits, as strtoul reads it: a leading minus
// negates modulo 2^32, a value past the range gives the maximum.
uint32_t UnsignedArg(const char* text) {
  // Done by hand because strtoul works in unsigned long, which has 64 bits on some platforms and
  // would not stop at the 32-bit limit. "-1" gives 4294967295.
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t v = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Pinning v keeps the next v * 10 + 9 well within 64 bits, so the number of digits does not
    // matter, and the flag remembers the overflow.
    if (v > UINT32_MAX) overflow = true, v = UINT32_MAX;
  }
  // Tested before the sign, so "-4294967296" gives the maximum and is not negated.
  if (overflow) return UINT32_MAX;
  return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
}

int CmdInfo(Context& ctx) {
  // Zeroed so that bytes the driver does not fill print as 0. The fields read below reach up to
  // byte 39, so the reply size must be at least 40.
  uint8_t reply[kInfoReplySize] = {};
  int error = 0;
  if (!ctx.channel.Control(platform::kIoctlHidGetInfo, nullptr, 0, reply, sizeof(reply), &error)) {
    std::fprintf(ctx.err, "GET_INFO loi %lu\n", static_cast<unsigned long>(error));
    return 1;
  }
  std::fprintf(ctx.out, "GET_INFO: caps=%u ready=%u maxContacts=%u logicalMax=%u\n", Get32(reply), Get32(reply + 4),
               Get32(reply + 8), Get32(reply + 12));
  std::fprintf(ctx.out, "  submit=%llu report=%llu leaseMs=%u leaseExpired=%u\n",
               static_cast<unsigned long long>(Get64(reply + 16)), static_cast<unsigned long long>(Get64(reply + 24)),
               Get32(reply + 32), Get32(reply + 36));
  return 0;
}

// Sends a contact, waits, and lifts it at the same point. The hold time is 60 ms unless a third
// argument is given.
int CmdTap(Context& ctx, int argc, const char* const* argv) {
  const double px = RealArg(argv[0]), py = RealArg(argv[1]);
  const uint32_t holdMs = argc > 2 ? TimeArg(argv[2]) : 60;
  const uint16_t x = PercentToLogical(px), y = PercentToLogical(py);
  const Record down = MakeTouchRecord(x, y, true);
  if (!SubmitRecords(ctx, &down, 1)) return 1;
  ctx.sleep(holdMs);
  const Record lift = MakeTouchRecord(x, y, false);
  SubmitRecords(ctx, &lift, 1);
  std::fprintf(ctx.out, "tap (%.1f%%,%.1f%%) -> logic (%u,%u) giu %lums\n", px, py, static_cast<unsigned>(x),
               static_cast<unsigned>(y), static_cast<unsigned long>(holdMs));
  return 0;
}

int CmdSwipe(Context& ctx, int argc, const char* const* argv) {
  const double x1 = RealArg(argv[0]), y1 = RealArg(argv[1]), x2 = RealArg(argv[2]), y2 = RealArg(argv[3]);
  const uint32_t ms = argc > 4 ? TimeArg(argv[4]) : 300;
  // The time is split into 20 steps of whole milliseconds, at least 1. The default 300 ms gives 15
  // ms per step; since the loop sleeps after each of its 21 points, the contact stays down for
  // about 315 ms.
  const uint32_t step = ms >= 20 ? ms / 20 : 1;
  for (int i = 0; i <= 20; ++i) {
    // Runs from 0.0 to 1.0 inclusive, so the first point is the exact start and the last the exact
    // end. At i = 5, t is 0.25, and a swipe from 20 to 60 percent is at 30.
    const double t = i / 20.0;
    const Record down = MakeTouchRecord(PercentToLogical(x1 + (x2 - x1) * t), PercentToLogical(y1 + (y2 - y1) * t), true);
    if (!SubmitRecords(ctx, &down, 1)) return 1;
    ctx.sleep(step);
  }
  // Lifts at the end point, where the last contact record already was, so the lift adds no
  // movement.
  const Record lift = MakeTouchRecord(PercentToLogical(x2), PercentToLogical(y2), false);
  SubmitRecords(ctx, &lift, 1);
  std::fprintf(ctx.out, "swipe (%.0f,%.0f)->(%.0f,%.0f) %lums\n", x1, y1, x2, y2, static_cast<unsigned long>(ms));
  return 0;
}

int CmdPen(Context& ctx, const char* const* argv) {
  const double px = RealArg(argv[0]), py = RealArg(argv[1]);
  const int32_t pressure = IntArg(argv[2]);
  // Clamped while still a 32-bit value: narrowed first, 70000 would become 4464. The final message
  // prints the pressure as parsed, not the clamped one.
  const uint16_t clamped = static_cast<uint16_t>(pressure < 0 ? 0 : pressure > 4096 ? 4096 : pressure);
  const Record tip = MakePenRecord(kPenTip | kPenInRange, PercentToLogical(px), PercentToLogical(py), clamped);
  if (!SubmitRecords(ctx, &tip, 1)) return 1;
  ctx.sleep(150);
  // With no flags set the pen is neither touching nor in range, which ends the stroke.
  const Record gone = MakePenRecord(0, 0, 0, 0);
  SubmitRecords(ctx, &gone, 1);
  std::fprintf(ctx.out, "pen (%.1f%%,%.1f%%) luc %d\n", px, py, static_cast<int>(pressure));
  return 0;
}

// Presses all named keys together as one chord. "ctrl alt del" gives both modifier bits plus the
// usage 0x4C in a single record. An unknown name ends the command before anything has been sent.
int CmdKey(Context& ctx, int argc, const char* const* argv) {
  uint8_t mods = 0;
  std::vector<uint8_t> keys;
  for (int i = 0; i < argc; ++i) {
    uint8_t modifier = 0, usage = 0;
    if (!KeyNameToUsage(argv[i], &modifier, &usage)) {
      std::fprintf(ctx.err, "phim la: %s\n", argv[i]);
      return 1;
    }
    mods |= modifier;
    // Modifier names have usage 0 and go into mods alone. The record has six key slots, so further
    // keys are dropped.
    if (usage != 0 && keys.size() < 6) keys.push_back(usage);
  }
  const Record press = MakeKeyboardRecord(mods, keys.data(), keys.size());
  if (!SubmitRecords(ctx, &press, 1)) return 1;
  ctx.sleep(40);
  const Record release = MakeKeyboardRecord(0, nullptr, 0);
  SubmitRecords(ctx, &release, 1);
  std::fprintf(ctx.out, "key: mods=0x%02X keys=%d\n", static_cast<unsigned>(mods), static_cast<int>(keys.size()));
  return 0;
}

// Each character gets its own press and release, so that a doubled letter such as "ll" arrives as
// two key strokes and not as one held key. Characters without a mapping are skipped without a
// message.
int CmdType(Context& ctx, const char* text) {
  const Record release = MakeKeyboardRecord(0, nullptr, 0);
  for (const char* p = text; *p != '\0'; ++p) {
    uint8_t usage = 0;
    bool shift = false;
    if (!CharToUsage(*p, &usage, &shift)) continue;
    const Record press = MakeKeyboardRecord(shift ? kModShift : 0, &usage, 1);
    if (!SubmitRecords(ctx, &press, 1)) return 1;
    ctx.sleep(12);
    SubmitRecords(ctx, &release, 1);
    ctx.sleep(12);
  }
  std::fprintf(ctx.out, "type xong\n");
  return 0;
}

int CmdLease(Context& ctx, const char* text) {
  // Unlike the time arguments elsewhere, a negative number is not turned into 0 here: "-1" asks
  // for 4294967295 ms.
  const uint32_t ms = UnsignedArg(text);
  uint8_t request[8];
  Put32(request, 1);
  Put32(request + 4, ms);
  int error = 0;
  if (!ctx.channel.Control(platform::kIoctlHidSetLease, request, sizeof(request), nullptr, 0, &error)) {
    std::fprintf(ctx.err, "SET_LEASE loi %lu\n", static_cast<unsigned long>(error));
    return 1;
  }
  std::fprintf(ctx.out, "lease = %lu ms\n", static_cast<unsigned long>(ms));
  return 0;
}

int CmdHold(Context& ctx, const char* text) {
  std::fprintf(ctx.out, "giu %s giay...\n", text);
  // Flushed before the wait, since buffered output might otherwise appear only after it.
  std::fflush(ctx.out);
  // Multiplied in 64 bits, because more than 4294967 seconds would overflow 32 bits as
  // milliseconds. Text that is not a number waits 0 ms, though the message shows it as typed.
  ctx.sleep(static_cast<uint64_t>(TimeArg(text)) * 1000);
  return 0;
}

}  // namespace

uint16_t PercentToLogical(double percent) {
  // NaN needs its own test, since strtod accepts "nan", both range comparisons are false for it,
  // and converting it to an integer is undefined.
  if (std::isnan(percent) || percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Adding 0.5 before the cut rounds to the nearest step; 100 percent still gives exactly
  // kLogicalMax.
  return static_cast<uint16_t>(percent / 100.0 * kLogicalMax + 0.5);
}

// The contact id is fixed at 0, so a lift record refers to the same contact as the down record
// before it.
Record MakeTouchRecord(uint16_t x, uint16_t y, bool down) {
  Record r{};
  Put32(r.data(), kKindTouch);
  Put32(r.data() + 4, 1);
  r[8] = 0;             // contact id
  r[9] = down ? 1 : 0;  // down flag
  Put16(r.data() + 10, x);
  Put16(r.data() + 12, y);
  return r;
}

// Pen fields start at byte 68, apart from the touch and keyboard fields, which stay zero. The kind
// in the first four bytes says which part counts.
Record MakePenRecord(uint32_t flags, uint16_t x, uint16_t y, uint16_t pressure) {
  Record r{};
  Put32(r.data(), kKindPen);
  Put32(r.data() + 68, flags);
  Put16(r.data() + 72, x);
  Put16(r.data() + 74, y);
  Put16(r.data() + 76, pressure);
  return r;
}

Record MakeKeyboardRecord(uint8_t modifiers, const uint8_t* keys, size_t count) {
  Record r{};
  Put32(r.data(), kKindKeyboard);
  r[82] = modifiers;
  // Keys beyond the sixth are ignored. With a count of 0 the pointer is not read, so a release can
  // pass nullptr.
  for (size_t i = 0; i < count && i < 6; ++i) r[83 + i] = keys[i];
  return r;
}

// Ignores letter case and tries the names first, then a single letter or digit. Both outputs are
// set to 0 beforehand, so they are defined even when the result is false.
bool KeyNameToUsage(std::string_view name, uint8_t* modifier, uint8_t* usage) {
  std::string n(name);
  // The cast to unsigned char is needed because tolower is undefined for negative char values
  // other than EOF.
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *modifier = 0;
  *usage = 0;
  struct Named {
    const char* name;
    uint8_t modifier;
    uint8_t usage;
  };
  static constexpr Named kNames[] = {
      {"ctrl", kModCtrl, 0},   {"control", kModCtrl, 0}, {"shift", kModShift, 0}, {"alt", kModAlt, 0},
      {"win", kModGui, 0},     {"gui", kModGui, 0},      {"enter", 0, 0x28},      {"return", 0, 0x28},
      {"esc", 0, 0x29},        {"backspace", 0, 0x2A},   {"bksp", 0, 0x2A},       {"tab", 0, 0x2B},
      {"space", 0, 0x2C},      {"del", 0, 0x4C},         {"delete", 0, 0x4C},
  };
  for (const Named& k : kNames) {
    if (n == k.name) {
      *modifier = k.modifier;
      *usage = k.usage;
      return true;
    }
  }
  if (n.size() == 1) {
    const char c = n[0];
    if (c >= 'a' && c <= 'z') {
      *usage = static_cast<uint8_t>(0x04 + (c - 'a'));
      return true;
    }
    // The usages run from 1 to 9 and then 0, so '5' is 0x1E + 4 = 0x22, while '0' comes last at
    // 0x27 and needs its own case.
    if (c >= '1' && c <= '9') {
      *usage = static_cast<uint8_t>(0x1E + (c - '1'));
      return true;
    }
    if (c == '0') {
      *usage = 0x27;
      return true;
    }
  }
  return false;
}

// Leaves *usage untouched when it returns false, so callers must look at the result first.
bool CharToUsage(char c, uint8_t* usage, bool* shift) {
  *shift = false;
  if (c >= 'a' && c <= 'z') {
    *usage = static_cast<uint8_t>(0x04 + (c - 'a'));
    return true;
  }
  // A capital shares the key of its small letter and adds shift: 'C' is 0x04 + 2 = 0x06 with
  // shift.
  if (c >= 'A' && c <= 'Z') {
    *usage = static_cast<uint8_t>(0x04 + (c - 'A'));
    *shift = true;
    return true;
  }
  if (c >= '1' && c <= '9') {
    *usage = static_cast<uint8_t>(0x1E + (c - '1'));
    return true;
  }
  // Usages name key positions, not characters. The pairs here, such as '!' on the 1 key and '@' on
  // the 2 key, follow the US layout; a host set to another layout may produce other characters.
  switch (c) {
    case '0': *usage = 0x27; return true;
    case '\n': *usage = 0x28; return true;
    case ' ': *usage = 0x2C; return true;
    case '!': *usage = 0x1E, *shift = true; return true;
    case '@': *usage = 0x1F, *shift = true; return true;
    case '-': *usage = 0x2D; return true;
    case '_': *usage = 0x2D, *shift = true; return true;
    case '=': *usage = 0x2E; return true;
    case ',': *usage = 0x36; return true;
    case '.': *usage = 0x37; return true;
    case '/': *usage = 0x38; return true;
    default: return false;
  }
}

bool DeviceChannel::Control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap, int* error) {
  // The number of bytes returned is not passed on, so callers learn just success or the error.
  uint32_t returned = 0;
  return platform::DeviceIoControl(device_, code, in, inLen, out, outCap, &returned, error);
}

void PrintUsage(FILE* out) {
  static const char* const kLines[] = {
      "touchctl \u2014 thu kenh dieu khien QelHID",
      "  touchctl info",
      "  touchctl tap <x%> <y%> [hold_ms]",
      "  touchctl swipe <x1%> <y1%> <x2%> <y2%> [ms]",
      "  touchctl pen <x%> <y%> <pressure 0..4096>",
      "  touchctl key <ten...>   (ctrl alt del | enter | a ...)",
      "  touchctl type \"<chuoi>\"",
      "  touchctl lease <ms>",
      "  touchctl hold <giay>",
  };
  for (const char* line : kLines) std::fprintf(out, "%s\n", line);
}

std::unique_ptr<platform::DeviceHandle> OpenHidControl(FILE* err) {
  // The size query, then the list: an interface that goes away in between
  // leaves an empty list.
  if (platform::ListDeviceInterfaces(platform::kHidInterfaceGuid).empty()) {
    std::fprintf(err, "Khong thay thiet bi QelHID (driver da cai + Vhf chay chua?)\n");
    return nullptr;
  }
  const std::vector<std::string> list = platform::ListDeviceInterfaces(platform::kHidInterfaceGuid);
  if (list.empty()) {
    std::fprintf(err, "CM_Get_Device_Interface_List loi\n");
    return nullptr;
  }
  int error = 0;
  // Uses the first interface listed when there are several. A failed open is printed here and
  // returned as nullptr.
  auto device = platform::OpenDevice(list.front(), &error);
  if (!device)
    std::fprintf(err, "CreateFile loi %lu (quyen? SDDL chi cho Interactive/admin)\n", static_cast<unsigned long>(error));
  return device;
}

// Sends the records as one request: a header with the value 1 and the count, then the records back
// to back, record i at kBatchHeaderSize + kRecordSize * i. It prints a failure itself, so callers
// need not report it again.
bool SubmitRecords(Context& ctx, const Record* records, uint32_t count) {
  std::vector<uint8_t> batch(kBatchHeaderSize + kRecordSize * count);
  Put32(batch.data(), 1);
  Put32(batch.data() + 4, count);
  for (uint32_t i = 0; i < count; ++i) std::memcpy(batch.data() + kBatchHeaderSize + kRecordSize * i, records[i].data(), kRecordSize);
  int error = 0;
  if (ctx.channel.Control(platform::kIoctlHidSubmit, batch.data(), static_cast<uint32_t>(batch.size()), nullptr, 0,
                          &error))
    return true;
  std::fprintf(ctx.err, "SUBMIT loi %lu\n", static_cast<unsigned long>(error));
  return false;
}

int RunCommand(Context& ctx, std::string_view command, int argc, const char* const* argv) {
  struct Command {
    const char* name;
    int minArgs;
  };
  // The minimum counts are what keeps the handlers from reading past argv: swipe reads argv[0] to
  // argv[3] unchecked and tests argc just for the optional time. Raise the number here when a
  // handler needs another argument.
  static constexpr Command kCommands[] = {{"info", 0}, {"tap", 2},   {"swipe", 4}, {"pen", 3},
                                          {"key", 1},  {"type", 1},  {"lease", 1}, {"hold", 1}};
  const Command* found = nullptr;
  for (const Command& c : kCommands)
    if (command == c.name) found = &c;
  if (!found || argc < found->minArgs) {
    PrintUsage(ctx.out);
    return 2;
  }
  if (command == "info") return CmdInfo(ctx);
  if (command == "tap") return CmdTap(ctx, argc, argv);
  if (command == "swipe") return CmdSwipe(ctx, argc, argv);
  if (command == "pen") return CmdPen(ctx, argv);
  if (command == "key") return CmdKey(ctx, argc, argv);
  if (command == "type") return CmdType(ctx, argv[0]);
  if (command == "lease") return CmdLease(ctx, argv[0]);
  // Reached for hold, the one table entry without a test above. A new command needs both a table
  // row and its own test, or it would end up here.
  return CmdHold(ctx, argv[0]);
}

}  // namespace touchctl
