// qel-device-emulator: the test device emulator as a program. It plays a tablet against a running
// host: greeting, authentication (pairing with a code when the host asks), sealed commands, and
// prints what happens as JSON lines on stdout.
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/discovery_peer.h"
#include "tests/emulator/media/audio/audio_peer.h"
#include "tests/emulator/media/camera/camera_peer.h"
#include "tests/emulator/media/screen_receiver.h"
#include "tests/emulator/media/screen_reports.h"
#include "tests/emulator/mux/mux_peer.h"
#include "tests/emulator/radio/air_gatt.h"
#include "tests/emulator/radio/air_radio.h"
#include "tests/emulator/radio/link_dial.h"
#include "tests/emulator/radio/tablet_pairing.h"

#include "platform/net/net_scope.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Printed to stderr after the reason whenever parseArgs throws. The defaults in parentheses are
// plain text, so a changed default in Args or in run has to be changed here by hand as well.
constexpr const char* kUsage =
    "usage: qel-device-emulator --port N [--host ADDRESS] [--code NNNNNN] [--name NAME] [--id ID]\n"
    "                           [--key-file PATH] [--known] [--send CMD]... [--wait-ms N] [--discover]\n"
    "                           [--ble [--wd-role android-go|pc-go] [--wd-name NAME] [--join-fail] | --ble --rev ADDRESS]\n"
    "                           [--screen PNG [--screen-times PATH]] [--camera] [--camera-codec h264|h265] [--camera-size WxH]\n"
    "                           [--camera-fps N] [--camera-pattern on|off] [--photo-out PATH]\n"
    "                           [--audio] [--audio-out WAV] [--mic-tone HZ | --mic-noise] [--mic-level DBFS]\n"
    "  --port N        the host's control port (required, unless --ble)\n"
    "  --host ADDRESS  numeric address of the host (127.0.0.1; loopback only under QEL_NET_SCOPE)\n"
    "  --code NNNNNN   pairs with this code when the host asks for one\n"
    "  --name NAME     the device's name (Emu Tab)\n"
    "  --id ID         the device's id (derived from its key)\n"
    "  --key-file PATH keeps the device's key there, so a later run is the same device\n"
    "  --known         comes back as a device the host already trusts\n"
    "  --send CMD      a command to send once authenticated (repeatable; with --screen, once the\n"
    "                  screen stream has started)\n"
    "  --wait-ms N     how long to stay after the commands went out (2000)\n"
    "  --discover      announces itself on the discovery port first\n"
    "  --ble           finds the host over Bluetooth LE instead of --port: reads its record, asks to\n"
    "                  pair (showing --code for the user to type on the PC, or signing as --known),\n"
    "                  brings up Wi-Fi Direct as the host says and connects over that link\n"
    "  --wd-role R     android-go: runs its own group, the PC joins it; pc-go: can also join the\n"
    "                  PC's group (android-go)\n"
    "  --wd-name NAME  its Wi-Fi Direct device name (Emu-Tab)\n"
    "  --join-fail     with --wd-role pc-go: reports a failed join instead of joining\n"
    "  --rev ADDRESS   with --ble and --known: asks the host to dial it back there instead (a\n"
    "                  loopback address, or under QEL_NET_SCOPE a Wi-Fi Direct one on its alias)\n"
    "  --screen PNG    asks for the screen, saves one decoded picture there and, while it runs,\n"
    "                  tells the host (and prints) each second what it received and rendered;\n"
    "                  it dials the screen and cursor ports again whenever the host closes them,\n"
    "                  until the host ends the stream\n"
    "  --screen-times PATH  with --screen, writes there each painted frame number decoded and the\n"
    "                  system clock in microseconds when it was, one \"number time\" line each, every second\n"
    "  --camera        asks to give its camera and streams it while the host wants it\n"
    "  --camera-codec C  the camera encoders it has: h264, or h265 as well (h264)\n"
    "  --camera-size WxH the camera mode (1280x720); --camera-fps N its rate (30)\n"
    "  --camera-pattern on|off  frame numbers painted as large cells, or a moving gradient (on)\n"
    "  --photo-out PATH  writes each photo the host sends to the device there\n"
    "  --audio         asks for the PC's sound and plays it while the host casts it\n"
    "  --audio-out WAV saves the sound received there (with --audio)\n"
    "  --mic-tone HZ   offers its microphone, which hears a sine of HZ (20 to 20000)\n"
    "  --mic-noise     offers its microphone, which hears white noise\n"
    "  --mic-level DBFS  the sine's amplitude or the noise's RMS level, -90 to 0 (-12)";
constexpr uint16_t kDiscoveryPort = 5099;
// One day is 86,400,000 ms, well inside a 32-bit int, so parseArgs can narrow the parsed long to
// waitMs after checking it against this bound.
constexpr int kMaxWaitMs = 24 * 60 * 60 * 1000;
// The host drops a link silent for 12 s: an idle device pings well before that.
constexpr auto kKeepAlive = std::chrono::seconds(4);
// How long --screen waits for a picture beyond --wait-ms.
constexpr auto kScreenLimit = std::chrono::seconds(30);

// Thrown by parseArgs alone and caught in main, which turns it into the usage text and exit status
// 2. Failures after parsing are printed as "error" events instead.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line after parsing. Where a default value would hide whether the user gave the
// option, an optional or a separate flag records it, so the combination checks at the end of
// parseArgs can tell "left out" from "set to the default".
struct Args {
  std::string host = "127.0.0.1";
  // Stays 0 with --ble, where the address and port to dial come from the pairing's outcome.
  uint16_t port = 0;
  // Its presence matters as much as its value: run asks to pair only when a code was given.
  std::optional<std::string> code;
  std::string name = "Emu Tab";
  std::string id;
  std::string keyFile;
  bool known = false;
  std::vector<std::string> sends;
  int waitMs = 2000;
  bool discover = false;
  std::string screenPng;  // asks for the screen and saves a decoded picture here
  std::string screenTimes;  // the painted frame numbers decoded, with their times
  bool camera = false;
  bool cameraH265 = false;
  int cameraWidth = 1280;
  int cameraHeight = 720;
  int cameraFps = 30;
  bool cameraPattern = true;
  std::string photoOut;
  bool audio = false;
  std::string audioOut;
  std::optional<double> micTone;
  bool micNoise = false;
  std::optional<double> micLevel;
  bool ble = false;
  bool pcGo = false;
  // Kept beside pcGo because android-go is also the default: an explicit "--wd-role android-go"
  // has to be refused without --ble or together with --rev, and pcGo alone would not show it.
  std::optional<std::string> wdRole;
  std::string wdName = "Emu-Tab";
  bool wdNameSet = false;
  bool joinFail = false;
  std::optional<std::string> rev;  // the address the host dials back
};

// Accepts digits only, so "-5", "+5", " 5" and "5x" are all refused before the conversion. A
// number too large for long makes from_chars report an error and also yields nullopt, which lets
// callers check just their own range.
std::optional<long> parseNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A plain decimal number (an optional minus, digits, an optional fraction).
std::optional<double> parseDecimal(const std::string& text) {
  // The scan checks the shape before from_chars converts. For "-12.5", i starts at 1, stops at 3
  // on the point, the fraction starts at 4 and i ends at 5, the whole length.
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // At least one digit must come before the point, so "-", ".5" and the empty string are refused.
  if (i == digits) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    const size_t fraction = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A point needs a digit after it: "5." is refused.
    if (i == fraction) return std::nullopt;
  }
  // Anything left over fails here, such as the exponent in "1e3" or a second point in "1.2.3".
  if (i != text.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The bytes are read as unsigned char on purpose. Where char is signed, a UTF-8 byte such as 0xC3
// would be -61, fall below 0x20 and make accented names look like control characters.
bool hasControlChar(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// inet_pton does no name lookup, so a host name such as "localhost" is refused rather than
// resolved.
bool isNumericAddress(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, address.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

// A variable that is set but empty counts as not set.
bool netConfined() {
  const char* v = std::getenv("QEL_NET_SCOPE");
  return v != nullptr && *v != '\0';
}

// Works in two passes: the loop checks each option by itself, then the block after it checks the
// combinations, so the order of options on the command line does not matter. A value option given
// twice keeps its last value, while --send collects. Throws UsageError at the first problem.
Args parseArgs(int argc, char** argv) {
  Args a;
  bool havePort = false;
  bool hostSet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // Takes the next argument and moves the loop's own index past it, so it must be called exactly
    // once per option that has a value. The next argument is taken whatever it looks like: in
    // "--name --known" the name becomes "--known".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(opt + " needs a value");
      return argv[++i];
    };
    if (opt == "--host") {
      a.host = value();
      hostSet = true;
    } else if (opt == "--port") {
      const std::string v = value();
      const auto n = parseNumber(v);
      if (!n || *n < 1 || *n > 65535) throw UsageError("--port must be a number from 1 to 65535, not \"" + v + "\"");
      a.port = static_cast<uint16_t>(*n);
      havePort = true;
    } else if (opt == "--code") {
      const std::string v = value();
      if (v.size() != 6 || v.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--code must be six digits");
      a.code = v;
    } else if (opt == "--name") {
      a.name = value();
      if (a.name.empty() || hasControlChar(a.name)) throw UsageError("--name must be a non-empty line of text");
    } else if (opt == "--id") {
      a.id = value();
      if (a.id.empty() || hasControlChar(a.id) || a.id.find_first_of(":|") != std::string::npos)
        throw UsageError("--id must be non-empty text without ':', '|' or control characters");
    } else if (opt == "--key-file") {
      a.keyFile = value();
      if (a.keyFile.empty()) throw UsageError("--key-file needs a path");
    } else if (opt == "--known") {
      a.known = true;
    } else if (opt == "--send") {
      const std::string v = value();
      if (v.empty() || hasControlChar(v)) throw UsageError("--send must be a non-empty line of text");
      a.sends.push_back(v);
    } else if (opt == "--wait-ms") {
      const std::string v = value();
      const auto n = parseNumber(v);
      // The number cannot be negative, since parseNumber takes no sign. Zero is allowed and means
      // leaving as soon as the commands are out and a requested picture is settled.
      if (!n || *n > kMaxWaitMs) throw UsageError("--wait-ms must be a number of milliseconds, not \"" + v + "\"");
      a.waitMs = static_cast<int>(*n);
    } else if (opt == "--discover") {
      a.discover = true;
    } else if (opt == "--camera") {
      a.camera = true;
    } else if (opt == "--camera-codec") {
      const std::string v = value();
      if (v != "h264" && v != "h265") throw UsageError("--camera-codec must be h264 or h265");
      a.cameraH265 = v == "h265";
    } else if (opt == "--camera-size") {
      const std::string v = value();
      // Splits at the first 'x', so in "1280x720x2" the height text is "720x2", which parseNumber
      // refuses. Without an 'x' both halves are nullopt and fail the same check.
      const size_t x = v.find('x');
      const auto w = x == std::string::npos ? std::nullopt : parseNumber(v.substr(0, x));
      const auto h = x == std::string::npos ? std::nullopt : parseNumber(v.substr(x + 1));
      // The missing-value tests come first because the later ones dereference both optionals.
      if (!w || !h || *w < 16 || *h < 16 || *w > 7680 || *h > 4320 || *w % 2 || *h % 2)
        throw UsageError("--camera-size must be WxH, even numbers from 16x16 to 7680x4320, not \"" + v + "\"");
      a.cameraWidth = static_cast<int>(*w);
      a.cameraHeight = static_cast<int>(*h);
    } else if (opt == "--camera-fps") {
      const std::string v = value();
      const auto n = parseNumber(v);
      if (!n || *n < 1 || *n > 240) throw UsageError("--camera-fps must be a number from 1 to 240, not \"" + v + "\"");
      a.cameraFps = static_cast<int>(*n);
    } else if (opt == "--camera-pattern") {
      const std::string v = value();
      if (v != "on" && v != "off") throw UsageError("--camera-pattern must be on or off");
      a.cameraPattern = v == "on";
    } else if (opt == "--photo-out") {
      a.photoOut = value();
      if (a.photoOut.empty()) throw UsageError("--photo-out needs a path");
    } else if (opt == "--audio") {
      a.audio = true;
    } else if (opt == "--audio-out") {
      a.audioOut = value();
      if (a.audioOut.empty()) throw UsageError("--audio-out needs a path");
    } else if (opt == "--mic-tone") {
      const std::string v = value();
      const auto hz = parseDecimal(v);
      if (!hz || *hz < 20 || *hz > 20000)
        throw UsageError("--mic-tone must be a frequency from 20 to 20000 Hz, not \"" + v + "\"");
      a.micTone = *hz;
    } else if (opt == "--mic-noise") {
      a.micNoise = true;
    } else if (opt == "--mic-level") {
      const std::string v = value();
      const auto db = parseDecimal(v);
      if (!db || *db < -90 || *db > 0) throw UsageError("--mic-level must be a level from -90 to 0 dBFS, not \"" + v + "\"");
      a.micLevel = *db;
    } else if (opt == "--ble") {
      a.ble = true;
    } else if (opt == "--wd-role") {
      const std::string v = value();
      if (v != "android-go" && v != "pc-go") throw UsageError("--wd-role must be android-go or pc-go");
      a.wdRole = v;
      a.pcGo = v == "pc-go";
    } else if (opt == "--wd-name") {
      a.wdName = value();
      // Records that the option was used, because wdName has a default and typing that same name
      // could not be told from leaving it out.
      a.wdNameSet = true;
      // The limit counts bytes, not characters, so a name with accented or non-Latin letters
      // reaches it sooner.
      if (a.wdName.empty() || a.wdName.size() > 32 || hasControlChar(a.wdName))
        throw UsageError("--wd-name must be a line of 1 to 32 bytes");
    } else if (opt == "--join-fail") {
      a.joinFail = true;
    } else if (opt == "--rev") {
      const std::string v = value();
      in_addr v4{};
      // Stricter than --host: the address must parse as IPv4, so ::1 is refused although
      // isLoopback accepts it. A Wi-Fi Direct address passes only while QEL_NET_SCOPE is set.
      const bool listenable = ::inet_pton(AF_INET, v.c_str(), &v4) == 1 &&
                              (isLoopback(v) || (netConfined() && platform::IsLinkAddress(v)));
      if (!listenable)
        throw UsageError("--rev must be a loopback IPv4 address, or under QEL_NET_SCOPE a Wi-Fi Direct one, not \"" +
                         v + "\"");
      a.rev = v;
    } else if (opt == "--screen") {
      a.screenPng = value();
      if (a.screenPng.empty()) throw UsageError("--screen needs a path");
    } else if (opt == "--screen-times") {
      a.screenTimes = value();
      if (a.screenTimes.empty()) throw UsageError("--screen-times needs a path");
    } else {
      throw UsageError("unknown option \"" + opt + "\"");
    }
  }
  // From here on only combinations are checked, with every option already read. The two ways to
  // reach a host, over the air or by port, exclude each other.
  if (a.ble) {
    if (havePort || hostSet || a.discover)
      throw UsageError("--ble finds the host itself: no --port, --host or --discover");
    if (!a.code && !a.known) throw UsageError("--ble needs --code (the code it shows) or --known");
    if (a.rev && !a.known) throw UsageError("--rev needs --known (the host dials only devices it trusts)");
    if (a.rev && (a.wdRole || a.wdNameSet || a.joinFail))
      throw UsageError("--rev excludes --wd-role, --wd-name and --join-fail");
  } else {
    if (a.wdRole || a.wdNameSet || a.joinFail || a.rev)
      throw UsageError("--wd-role, --wd-name, --join-fail and --rev need --ble");
    if (!havePort) throw UsageError("--port is required");
  }
  // Runs for both branches above, but matters for --ble: with the default role or android-go there
  // is no join by the tablet to report as failed.
  if (a.joinFail && !a.pcGo) throw UsageError("--join-fail needs --wd-role pc-go");
  // Only h265 can be noticed here, since h264 leaves cameraH265 at its default.
  if (!a.camera && (a.cameraH265 || !a.photoOut.empty()))
    throw UsageError("--camera-codec and --photo-out need --camera");
  if (!a.audio && !a.audioOut.empty()) throw UsageError("--audio-out needs --audio");
  if (a.micTone && a.micNoise) throw UsageError("--mic-tone and --mic-noise exclude each other");
  if (a.micLevel && !a.micTone && !a.micNoise) throw UsageError("--mic-level needs --mic-tone or --mic-noise");
  if (!isNumericAddress(a.host)) throw UsageError("--host must be a numeric IPv4 or IPv6 address");
  if (netConfined() && !isLoopback(a.host))
    throw UsageError("--host " + a.host + " is not a loopback address (QEL_NET_SCOPE confines to loopback)");
  return a;
}

// One object per line, flushed at once so that a program reading the pipe sees each event when it
// happens. Names, commands and error texts can hold bytes that are not valid UTF-8; with the
// library's default handler dump would throw on them, so they are replaced instead.
void emit(const Json& j) {
  std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

void emitError(const std::string& message) { emit({{"event", "error"}, {"message", message}}); }

std::string errnoText(int err) { return std::strerror(err); }

// The device's signing seed: 64 hex digits in a file of its own. Absent: a new one, owner-only.
std::optional<emu::SigningKey> loadOrCreateKey(const std::string& path, std::string& error) {
  // O_NOFOLLOW makes the open fail when the path itself is a symbolic link. That error is not
  // ENOENT, so no new key is made and the failure is reported below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const emu::SigningKey key = emu::SigningKey::generate();
    // O_EXCL lets just one of two runs starting together create the file. The other gets EEXIST
    // and goes on to read the key the first one made, so both play the same device.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The seed's 64 hex digits and a newline, 65 bytes in all. The reader below strips the
      // newline again.
      const std::string text = emu::hexLower(key.seed) + "\n";
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
      // Saved before close and unlink, either of which may overwrite errno.
      const int err = errno;
      ::close(fd);
      // The key is handed out only after the write and fsync succeeded. Otherwise the partial file
      // is removed, since a later run would find it and refuse it as not holding a key.
      if (ok) return key;
      ::unlink(path.c_str());
      error = "cannot write the key file " + path + ": " + errnoText(err);
      return std::nullopt;
    }
    // Any other error, such as a missing directory or no permission, ends here. errno is still the
    // one from the failed create, as nothing was called in between.
    if (errno != EEXIST) {
      error = "cannot create the key file " + path + ": " + errnoText(errno);
      return std::nullopt;
    }
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);  // made by another run meanwhile
  }
  // Catches both opens for reading: the first one failing for a reason other than ENOENT, and the
  // second one after EEXIST.
  if (fd < 0) {
    error = "cannot open the key file " + path + ": " + errnoText(errno);
    return std::nullopt;
  }
  struct stat st {};
  // Twice the expected length and a little more, so an overlong file shows itself: one with 80
  // digits is read as 80 and refused, where a 64-byte buffer would have cut it to something that
  // looks like a key.
  std::string text(130, '\0');
  ssize_t n = -1;
  // A directory or device leaves n at -1 and is reported as unreadable, the same as a failed read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) {
    error = "cannot read the key file " + path;
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Upper-case hex is refused too; the files written above use lower case. An empty file fails on
  // its length.
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    error = "the key file " + path + " does not hold a key";
    return std::nullopt;
  }
  emu::Bytes seed;
  // Two digits make one byte, high digit first: "0a" gives 10. The check above guarantees hex
  // digits, so stoi cannot throw here.
  for (size_t i = 0; i < 64; i += 2) seed.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return emu::SigningKey::fromSeed(seed);
}

// Prints whatever the device saw since the last call.
class Reporter {
 public:
  // Keeps a reference, so the device must outlive the reporter.
  explicit Reporter(const emu::DeviceEmulator& dev) : dev_(dev) {}

  void report() {
    // The device hands out its whole list each time, and the index kept across calls marks what
    // was already printed. This relies on the lists only growing; an entry removed from the front
    // would make the reporter skip one.
    const auto errors = dev_.errors();
    for (; errorsSeen_ < errors.size(); ++errorsSeen_) emitError(errors[errorsSeen_]);
    // The refusal stays readable on the device after it happened, so the flag keeps it from being
    // printed again on each pass of the main loop.
    if (!rejectSeen_) {
      if (auto r = dev_.rejectReason()) {
        rejectSeen_ = true;
        emitError("the host refused the greeting: " + *r);
      }
    }
    if (!failSeen_) {
      if (auto f = dev_.authFail()) {
        failSeen_ = true;
        emitError("authentication failed: " + *f);
      }
    }
    const auto commands = dev_.sealedCommands();
    for (; commandsSeen_ < commands.size(); ++commandsSeen_) {
      // Skipped for output but still counted, because the loop's increment runs on continue.
      if (commands[commandsSeen_].rfind("PONG:", 0) == 0) continue;  // answers to our keep-alive
      emit({{"event", "command"}, {"text", commands[commandsSeen_]}});
    }
  }

 private:
  const emu::DeviceEmulator& dev_;
  size_t errorsSeen_ = 0;
  size_t commandsSeen_ = 0;
  bool rejectSeen_ = false;
  bool failSeen_ = false;
};

// The media ports of "CHANNEL_PORTS:screen=N,cursor=M,...", over the defaults.
void readChannelPorts(const std::string& command, uint16_t* screen, uint16_t* cursor) {
  const std::string prefix = "CHANNEL_PORTS:";
  // Any other command leaves both ports as they were, so a caller can pass every command through
  // without looking at it first.
  if (command.rfind(prefix, 0) != 0) return;
  std::string rest = command.substr(prefix.size());
  size_t start = 0;
  while (start <= rest.size()) {
    // find gives npos after the last entry, and min turns that into the end of the text. For
    // "screen=9000,cursor=9001" the entries end at 11 and 23; start then becomes 24, past the size
    // of 23, and the loop stops.
    const size_t comma = std::min(rest.find(',', start), rest.size());
    const std::string entry = rest.substr(start, comma - start);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      const auto n = parseNumber(entry.substr(eq + 1));
      // An entry with a port of 0, above 65535 or not a number is ignored and the earlier value
      // stays, as do names other than screen and cursor.
      if (n && *n > 0 && *n <= 65535) {
        if (entry.substr(0, eq) == "screen") *screen = static_cast<uint16_t>(*n);
        if (entry.substr(0, eq) == "cursor") *cursor = static_cast<uint16_t>(*n);
      }
    }
    start = comma + 1;
  }
}

// The screen as a device shows it: asks for it, decodes the stream the host starts, saves one
// picture once the painted frame number has moved on, and tells the host what it received and
// rendered (at the first picture, then every second) for as long as it runs.
class ScreenViewer {
 public:
  // The device is held by reference and must outlive the viewer. Nothing is dialled here; the
  // receiver is created in step once the host has answered.
  ScreenViewer(emu::DeviceEmulator& dev, std::string png, std::string times)
      : dev_(dev), png_(std::move(png)), times_(std::move(times)) {}

  // The host has started the stream.
  bool started() const { return receiver_ != nullptr; }
  // The picture is saved (or the attempt failed, reported as an error).
  bool done() const { return done_; }

  // Reports the figures when one is due.
  void report(std::chrono::steady_clock::time_point now) {
    // Before the first report, one is due as soon as a picture was decoded, or after one interval
    // without any. From then on only the time counts. No report can be made until step has created
    // the receiver.
    if (!reports_ || (now < nextReport_ && (reported_ || receiver_->stats().pictures == 0))) return;
    reports_->report();
    reported_ = true;
    nextReport_ = now + emu::media::ScreenReports::kEvery;
    // The same figures for whoever reads the output (a real desktop paints no frame numbers).
    const auto s = receiver_->stats();
    if (!times_.empty()) WriteTimes(s);
    Json e{{"event", "screen_stream"}, {"frames", s.frames}, {"pictures", s.pictures}, {"connections", s.videoConnections}};
    if (s.lastPicture) {
      e["width"] = s.lastPicture->width;
      e["height"] = s.lastPicture->height;
    }
    emit(e);
  }

  // True once done.
  bool step() {
    const emu::DeviceEmulator& dev = dev_;
    // Stands before the done_ test because the receiver redials closed ports for as long as it
    // lives: the stream usually goes on after the picture is saved, and the host's stop must still
    // be noticed then.
    if (receiver_) {
      // A stream the host ended is not dialled again.
      const auto commands = dev.sealedCommands();
      for (; commandsSeen_ < commands.size(); ++commandsSeen_) {
        const std::string& c = commands[commandsSeen_];
        if (c == "STOP_SCREEN_STREAM" || c.rfind("STREAM_REJECT:screen:", 0) == 0) receiver_->StopDialling();
      }
    }
    if (done_) return true;
    if (!receiver_) {
      // The ports used when the host names none. They are reset and the whole command list is read
      // again on each pass until the stream starts, so a CHANNEL_PORTS command counts whether it
      // came before or after the start command.
      uint16_t screen = 8182, cursor = 8183;
      std::optional<std::string> start;
      for (const auto& c : dev.sealedCommands()) {
        readChannelPorts(c, &screen, &cursor);
        // No break: with several start commands the last one decides the codec.
        if (c.rfind("START_SCREEN_STREAM", 0) == 0) start = c;
      }
      const auto keys = dev.keys();
      // Both are needed: the start command says that there is a stream, and the session keys
      // supply the separate keys for the screen and cursor channels.
      if (!start || !keys) return false;
      commandsSeen_ = dev.sealedCommands().size();
      emu::media::ScreenReceiver::Options o;
      o.videoPort = screen;
      o.cursorPort = cursor;
      o.screenKey = keys->key(emu::Purpose::screen);
      o.cursorKey = keys->key(emu::Purpose::cursor);
      const size_t colon = start->find(':');
      // "START_SCREEN_STREAM:h265" gives "h265"; a command without a colon means h264.
      o.codec = colon == std::string::npos ? "h264" : start->substr(colon + 1);
      o.redial = true;
      receiver_ = std::make_unique<emu::media::ScreenReceiver>(o);
      // Holds on to the receiver, so it is created after it and, as the later member, destroyed
      // before it.
      reports_ = std::make_unique<emu::media::ScreenReports>(dev_, *receiver_);
      nextReport_ = std::chrono::steady_clock::now() + emu::media::ScreenReports::kEvery;
      return false;
    }
    const auto s = receiver_->stats();
    // One frame number could come from a stream that then stands still, so two are asked for
    // before a picture is saved as proof. On a desktop that paints no numbers this stage never
    // completes, and the deadline in run ends it.
    if (s.counters.size() < 2 || !s.lastCountedPicture) return false;
    // Set before the file is written, so a PNG that cannot be written is reported once and not
    // tried again on the next pass.
    done_ = true;
    const auto& pic = *s.lastCountedPicture;
    if (!emu::media::WritePng(pic, png_)) {
      emitError("cannot write " + png_);
      return true;
    }
    emit({{"event", "screen"},
          {"width", pic.width},
          {"height", pic.height},
          {"frames", s.frames},
          {"counter", s.counters.back()},
          {"png", png_}});
    return true;
  }

 private:
  // Written whole, then put in place: a reader never sees half a file.
  void WriteTimes(const emu::media::ScreenReceiver::Stats& s) const {
    // Lies beside the final file, so both are on the same file system and rename can replace the
    // old file in one step.
    const std::string part = times_ + ".part";
    {
      std::ofstream out(part, std::ios::trunc);
      // Stops at the shorter of the two lists, so each line has both a number and its time.
      for (size_t i = 0; i < s.counters.size() && i < s.counterTimes.size(); ++i)
        out << s.counters[i] << ' ' << s.counterTimes[i] << '\n';
    }
    std::rename(part.c_str(), times_.c_str());
  }

  emu::DeviceEmulator& dev_;
  const std::string png_;
  const std::string times_;
  std::unique_ptr<emu::media::ScreenReceiver> receiver_;
  std::unique_ptr<emu::media::ScreenReports> reports_;  // before the receiver it reads goes
  std::chrono::steady_clock::time_point nextReport_{};
  bool reported_ = false;
  bool done_ = false;
  size_t commandsSeen_ = 0;  // commands looked at for the stream's end
};

// The camera as the device shows it: what started, the photos the host sends, and the stream's
// figures at the end.
class CameraReporter {
 public:
  CameraReporter(emu::media::CameraPeer& peer, std::string photoOut) : peer_(peer), photoOut_(std::move(photoOut)) {}

  void report() {
    // Compares counts rather than a state, so a start and a stop that both fall between two polls
    // are still printed. Several starts in that time give one event, as the stored count jumps to
    // the latest.
    if (peer_.starts() > starts_) {
      starts_ = peer_.starts();
      emit({{"event", "camera"}, {"state", "started"}, {"codec", peer_.codec()}});
    }
    if (peer_.stops() > stops_) {
      stops_ = peer_.stops();
      emit({{"event", "camera"}, {"state", "stopped"}});
    }
    const auto photos = peer_.photos();
    for (; photosSeen_ < photos.size(); ++photosSeen_) {
      const auto& [name, bytes] = photos[photosSeen_];
      Json e{{"event", "photo"}, {"name", name}, {"bytes", bytes.size()}};
      if (!photoOut_.empty()) {
        // Each photo overwrites the one before it at the same path, so the file holds the last
        // photo written.
        std::ofstream out(photoOut_, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the stream is tested, because buffered bytes may reach the disk only now
        // and a full disk would show up here.
        out.close();
        if (out) {
          e["path"] = photoOut_;
        } else {
          emitError("cannot write " + photoOut_);
        }
      }
      // Printed even when the file could not be written; the missing "path" is then what tells the
      // two cases apart.
      emit(e);
    }
  }

  void summary() {
    // Prints what happened since the last poll first, so a late stop or photo does not come after
    // the summary.
    report();
    const auto s = peer_.senderStats();
    // Without sender figures there is nothing to sum up, and the summary event is left out rather
    // than printed with zeros.
    if (!s) return;
    emit({{"event", "camera"},
          {"state", "summary"},
          {"codec", s->codec},
          {"width", s->width},
          {"height", s->height},
          {"fps", s->fps},
          {"frames", s->frames},
          {"keyFrames", s->keyFrames},
          {"connections", s->connections},
          {"hostCloses", s->hostCloses}});
  }

 private:
  emu::media::CameraPeer& peer_;
  const std::string photoOut_;
  int starts_ = 0;
  int stops_ = 0;
  size_t photosSeen_ = 0;
};

// Shortens figures for the output: with a step of 0.01, 440.0049 becomes 44000.49 steps, rounds to
// 44000 and comes back as about 440. The step must not be zero.
double roundTo(double v, double step) { return std::round(v / step) * step; }

// The sound as the device plays and records it: the cast's starts, formats and stops and the
// microphone's, and at the end the figures of both (a tone's frequency and level, a WAV file).
class AudioReporter {
 public:
  AudioReporter(emu::media::AudioPeer& peer, std::string wav) : peer_(peer), wav_(std::move(wav)) {}

  void report() {
    if (peer_.audioStarts() > audioStarts_) {
      audioStarts_ = peer_.audioStarts();
      emit({{"event", "audio"}, {"state", "started"}, {"port", peer_.audioPort()}});
    }
    if (const auto s = peer_.audioStats()) {
      // One "header" event per format the host announced, so a change of format in the middle of
      // the cast shows up as a further event.
      for (; formatsSeen_ < s->formats.size(); ++formatsSeen_) {
        const auto& f = s->formats[formatsSeen_];
        emit({{"event", "audio"}, {"state", "header"}, {"rate", f.rate}, {"bits", f.bits}, {"channels", f.channels}});
      }
    }
    if (peer_.audioStops() > audioStops_) {
      audioStops_ = peer_.audioStops();
      emit({{"event", "audio"}, {"state", "stopped"}});
    }
    if (peer_.micStarts() > micStarts_) {
      micStarts_ = peer_.micStarts();
      Json e{{"event", "mic"}, {"state", "started"}, {"port", peer_.micPort()}};
      // The signal comes from setSignal and not from the peer, so it describes the microphone
      // correctly only when both were given the same one.
      const emu::media::TestSignal& sig = signal_;
      e["signal"] = sig.kind() == emu::media::TestSignal::Kind::noise ? "noise" : "tone";
      if (sig.kind() == emu::media::TestSignal::Kind::tone) e["frequency"] = sig.frequencyHz();
      e["level"] = sig.levelDbfs();
      emit(e);
    }
    if (peer_.micStops() > micStops_) {
      micStops_ = peer_.micStops();
      const auto s = peer_.micStats();
      emit({{"event", "mic"}, {"state", "stopped"}, {"blocks", s ? s->blocks : 0}});
    }
  }

  // Call it before the first report: the microphone's start event is printed once, with whatever
  // signal is stored at that time.
  void setSignal(const emu::media::TestSignal& s) { signal_ = s; }

  void summary() {
    report();
    if (const auto s = peer_.audioStats()) {
      Json e{{"event", "audio"},
             {"state", "summary"},
             {"frames", s->frames},
             {"headers", s->headers},
             {"openFailures", s->openFailures},
             {"badHeaders", s->badHeaders},
             {"pcmBeforeHeader", s->pcmBeforeHeader},
             {"connections", s->connections}};
      // Rate, level and length only mean something once a valid format is known. Until then the
      // summary still carries the counters, which show why there was no sound, such as bad headers
      // or failed opens.
      if (const auto f = peer_.audioFormat()) {
        // The analysis is limited to a window of ten seconds, while "seconds" below reports the
        // peer's own total.
        const auto tone = peer_.AnalyzeAudio(0, kAnalysisSeconds);
        e["rate"] = f->rate;
        e["bits"] = f->bits;
        e["channels"] = f->channels;
        e["seconds"] = roundTo(peer_.AudioSeconds(), 0.001);
        e["frequency"] = roundTo(tone.frequencyHz, 0.01);
        e["level"] = roundTo(tone.levelDbfs, 0.01);
        e["rms"] = roundTo(tone.rmsDbfs, 0.01);
      }
      if (!wav_.empty()) {
        if (peer_.SaveWav(wav_))
          e["wav"] = wav_;
        else
          emitError("cannot write " + wav_ + (peer_.audioFormat() ? "" : ": no sound was received"));
      }
      emit(e);
    } else if (!wav_.empty()) {
      emitError("cannot write " + wav_ + ": no sound was received");
    }
    if (const auto s = peer_.micStats()) {
      emit({{"event", "mic"},
            {"state", "summary"},
            {"blocks", s->blocks},
            {"connections", s->connections},
            {"hostCloses", s->hostCloses}});
    }
  }

 private:
  // The length handed to AnalyzeAudio, in seconds.
  static constexpr double kAnalysisSeconds = 10;
  emu::media::AudioPeer& peer_;
  const std::string wav_;
  emu::media::TestSignal signal_;
  int audioStarts_ = 0, audioStops_ = 0, micStarts_ = 0, micStops_ = 0;
  size_t formatsSeen_ = 0;
};

// How long the tablet waits for the host over the air: the host's own limits are 60 s to type
// the code and up to 75 s (its group) or about 4 minutes (the tablet's) to bring the link up.
constexpr int kAirLimitMs = 6 * 60 * 1000;

// The way to the host found over the air, alive while the device's session runs: the Bluetooth LE
// connection, the Wi-Fi Direct radio and the control connection's socket (or, for --rev, the
// mux the host dials).
struct AirSession {
  // Members are destroyed in reverse order, so the mux goes first, then the radio and the
  // Bluetooth LE link last.
  std::unique_ptr<emu::radio::AirGattLink> gatt;
  std::unique_ptr<emu::radio::AirRadio> radio;
  std::unique_ptr<emu::mux::MuxPeer> mux;
  // A plain descriptor that this struct does not close. After a successful dial run passes it to
  // the device and sets it back to -1.
  int fd = -1;
  // The public key from the host's record read over the air. run makes it the expected key of the
  // control connection, which ties the two links to the same host.
  emu::Bytes hostPk;
};

// Runs the pairing over the air to its end, printing its steps as "ble" events; false (reported)
// when the host did not let the tablet in.
bool reachOverAir(const Args& a, const emu::SigningKey& key, const std::string& id, AirSession& air) {
  std::string error;
  // substr only takes what is there, so a short id from --id is used whole. The link is opened
  // with the same key as the later session.
  air.gatt = emu::radio::AirGattLink::open("BluetoothLE#" + id.substr(0, 16), key, a.name, kAirLimitMs, &error);
  if (!air.gatt) {
    emitError("no host found over Bluetooth LE: " + error);
    return false;
  }
  emu::radio::TabletPairingOptions po;
  po.key = key;
  po.id = id;
  po.name = a.name;
  po.wdName = a.wdName;
  po.code = a.code.value_or("");
  po.pcGo = a.pcGo;
  po.joinFail = a.joinFail;
  po.limitMs = kAirLimitMs;
  if (a.rev) {
    air.mux = std::make_unique<emu::mux::MuxPeer>();
    // Listening starts before the request is written, because the request has to name the port;
    // passing 0 lets the port be chosen here. The socket binds to what LinkAliasOf returns, while
    // the request below carries the address as the user gave it.
    const uint16_t port = air.mux->listen(0, platform::LinkAliasOf(*a.rev));
    if (port == 0) {
      emitError("cannot listen for the host's dial on " + *a.rev);
      return false;
    }
    po.reverse = emu::radio::PairRequest::Reverse{port, {*a.rev}};
  }
  // The air knows the tablet by a device id of its own.
  air.radio = std::make_unique<emu::radio::AirRadio>("emu-" + id.substr(0, 16), a.wdName);
  // A local, so its worker is stopped and joined on every return from here, while the link and
  // radio it refers to live on in air.
  emu::radio::TabletPairing pairing(po, *air.gatt, *air.radio);
  pairing.start();
  size_t seen = 0;
  for (;;) {
    const bool ended = pairing.outcome().has_value();  // before the events: its last ones are in
    const auto events = pairing.events();
    for (; seen < events.size(); ++seen) {
      // The steps come as ordered_json and emit takes plain json, so each is converted by way of
      // text. Invalid UTF-8 is replaced on the way, since parse would throw on it.
      Json e = Json::parse(events[seen].dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      e["event"] = "ble";
      emit(e);
    }
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop ends only after an outcome was seen, so the optional holds a value here.
  const emu::radio::PairingOutcome out = *pairing.outcome();
  // Stored for every outcome, as run needs it both after a dial and for --rev, where the host's
  // own dial must prove the same key.
  air.hostPk = out.host.pk;
  switch (out.kind) {
    case emu::radio::PairingOutcome::Kind::requested:
      // For --rev this is success: the request is written, and run goes on to wait on the mux for
      // the host to dial.
      return true;
    case emu::radio::PairingOutcome::Kind::ready:
      // The tablet's own address on the link is passed along with the host's. A failed dial leaves
      // a negative fd, and its text becomes the error event.
      air.fd = emu::radio::dialOverLink(out.hostIp, out.port, out.localIp, &error);
      if (air.fd < 0) emitError(error);
      return air.fd >= 0;
    case emu::radio::PairingOutcome::Kind::failed:
      emitError("the host's pairing failed: " + out.reason);
      return false;
    case emu::radio::PairingOutcome::Kind::cancelled:
    case emu::radio::PairingOutcome::Kind::timedOut:
      emitError("the pairing over the air ended: " + out.reason);
      return false;
  }
  // Each kind returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return false;
}

// Plays the device from key to exit: reach the host (over the air, by a dialled-back mux or by
// port), then poll everything from one loop until a reason to stop appears. Returns 0 when the
// device was authenticated at some point and 1 otherwise; a missing picture or an unwritable file
// is printed as an error event but does not change the status.
int run(const Args& a) {
  // libsodium has to be initialised before its functions are used, and the key is the first thing
  // needed below.
  emu::ensureSodium();
  emu::DeviceOptions o;
  if (!a.keyFile.empty()) {
    std::string error;
    auto key = loadOrCreateKey(a.keyFile, error);
    if (!key) {
      emitError(error);
      return 1;
    }
    o.key = *key;
  }
  o.id = a.id;
  o.name = a.name;
  o.known = a.known;
  o.pair = a.code.has_value();  // without a code the device does not ask to pair
  o.code = a.code.value_or("");
  // Declared before the device and its media peers, so the air link and the mux are destroyed
  // after everything that runs over them.
  AirSession air;
  if (a.ble) {
    // The same id is used over the air and on the control link. It is worked out here when --id is
    // missing, because the pairing also builds its link names from it.
    if (!reachOverAir(a, o.key, o.id.empty() ? o.key.id() : o.id, air)) {
      emit({{"event", "closed"}, {"reason", "refused"}});
      return 1;
    }
    o.expectedHostPk = air.hostPk;  // the control link must reach the host whose record was read
  }
  emu::DeviceEmulator dev(o);
  // The peer comes before its reporter, which refers to it, and both come after the device they
  // work on. The same holds for the audio pair below.
  std::optional<emu::media::CameraPeer> camera;
  std::optional<CameraReporter> cameraReporter;
  if (a.camera) {
    emu::media::CameraPeerOptions co;
    co.encoder.width = a.cameraWidth;
    co.encoder.height = a.cameraHeight;
    co.encoder.fps = a.cameraFps;
    co.encoder.keyInterval = a.cameraFps;
    co.encoder.counterPattern = a.cameraPattern;
    camera.emplace(dev, co);
    cameraReporter.emplace(*camera, a.photoOut);
  }
  const bool mic = a.micTone || a.micNoise;
  std::optional<emu::media::AudioPeer> audio;
  std::optional<AudioReporter> audioReporter;
  if (a.audio || mic) {
    emu::media::AudioPeerOptions ao;
    ao.keepSeconds = 600;
    // With --audio alone this still makes a 440 Hz tone at -12 dBFS, but OfferMic is not called
    // then and the host is not offered a microphone.
    ao.mic = a.micNoise ? emu::media::TestSignal(emu::media::TestSignal::Kind::noise, 0, a.micLevel.value_or(-12))
                        : emu::media::TestSignal(emu::media::TestSignal::Kind::tone, a.micTone.value_or(440),
                                                 a.micLevel.value_or(-12));
    audio.emplace(dev, ao);
    audioReporter.emplace(*audio, a.audioOut);
    audioReporter->setSignal(ao.mic);
  }

  // Sent before the connection is made. A failed announcement is only reported, since the host's
  // address is already known from the command line.
  if (a.discover) {
    emu::DiscoveryPeer peer;
    if (!peer.ok() || !peer.announce(kDiscoveryPort, a.port, dev.id(), dev.name()))
      emitError("the discovery announcement could not be sent");
  }

  // The three ways to the host. For --rev the device is attached to the mux's control channel
  // before the host has dialled, so the device is ready when the host arrives.
  if (air.mux) {
    if (!dev.attachStream(air.mux->bridgeChannel0())) {
      emitError("cannot bridge the mux's control channel");
      return 1;
    }
  } else if (air.fd >= 0) {
    dev.attachStream(air.fd);
    air.fd = -1;  // the device's now
  } else if (!dev.connectTo(a.host, a.port)) {
    emitError("cannot connect to " + a.host + " port " + std::to_string(a.port) + ": " + errnoText(errno));
    return 1;
  }
  // For --rev this means the device is attached and waiting, not that the host has dialled; the
  // loop below gives up if no welcome follows.
  emit({{"event", "connected"}});

  using Clock = std::chrono::steady_clock;
  Reporter reporter(dev);
  bool authenticated = false;
  bool sent = false;
  std::optional<Clock::time_point> until;          // stays until then once the commands went out
  std::optional<Clock::time_point> screenDeadline;  // gives up on the picture then
  std::string reason;
  std::optional<ScreenViewer> viewer;
  auto lastPing = Clock::now();
  // Only used to limit the wait for the host's dial.
  const auto startedAt = lastPing;
  // The waiting time starts when the commands go out, not when the program starts, so time spent
  // typing a code or waiting for the screen does not eat into --wait-ms.
  auto sendAll = [&] {
    for (const auto& text : a.sends) dev.sendCommand(text);
    sent = true;
    until = Clock::now() + std::chrono::milliseconds(a.waitMs);
  };
  for (;;) {
    const auto now = Clock::now();
    // The local flag makes this block run once per run and also remembers success for the exit
    // status after the device has disconnected.
    if (!authenticated && dev.authenticated()) {
      authenticated = true;
      emit({{"event", "authenticated"}, {"paired", dev.paired()}});
      if (!a.screenPng.empty()) {
        // Input and other screen commands only count once the screen is ours.
        dev.sendCommand("START_SCREEN_STREAM");
        viewer.emplace(dev, a.screenPng, a.screenTimes);
        // With the default wait this is 2 s plus 30 s, so the picture has 32 s from authentication
        // to arrive.
        screenDeadline = now + std::chrono::milliseconds(a.waitMs) + kScreenLimit;
      } else {
        sendAll();
      }
      if (camera) {
        camera->DeclareCodecs(a.cameraH265);
        camera->RequestStart();
      }
      if (audio && a.audio) audio->RequestAudio();
      if (audio && mic) audio->OfferMic();
    }
    // With --screen the commands are held back until the host has started the stream; without it
    // they were sent on authentication.
    if (viewer && !sent && viewer->started()) sendAll();
    if (viewer) {
      // The result is not needed here, as done is asked below. The call goes on after the picture
      // is saved, to notice the end of the stream while the reports continue.
      viewer->step();
      viewer->report(now);
    }
    if (viewer && !viewer->done() && screenDeadline && now >= *screenDeadline) {
      emitError(viewer->started() ? "no screen picture arrived" : "the host did not start the screen stream");
      // Drops the receiver and its reports, so the test for the end of the run below no longer
      // waits for a picture.
      viewer.reset();
      // When the stream never started, the commands have not gone out yet; they are still sent
      // once.
      if (!sent) sendAll();
      // Replaces the time sendAll has just set, so the run ends on this same pass instead of
      // staying for another --wait-ms.
      until = now;
    }
    // Waiting for a code typed on the PC, or idle: the link stays alive.
    if (dev.welcomed() && now - lastPing >= kKeepAlive) {
      // The text carries wall-clock milliseconds, while the interval itself is measured on the
      // steady clock, so setting the system time does not disturb the keep-alive.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count();
      dev.sendCommand("PING:" + std::to_string(ms));
      lastPing = now;
    }
    reporter.report();
    if (cameraReporter) cameraReporter->report();
    if (audioReporter) audioReporter->report();
    // Tested after the reporters, so the cause is printed before "closed", and ahead of closed(),
    // so a host that refuses and then hangs up is given as "refused" and not "ended".
    if (dev.rejectReason() || dev.authFail()) {
      reason = "refused";
      break;
    }
    if (dev.closed()) {
      reason = "ended";
      break;
    }
    // Applies only to --rev. Once the host has welcomed the device, this limit no longer counts
    // and the ordinary end conditions decide.
    if (air.mux && !dev.welcomed() && now - startedAt >= std::chrono::milliseconds(kAirLimitMs)) {
      emitError("the host did not dial back");
      reason = "ended";
      break;
    }
    // Time alone is not enough with --screen: a picture still missing keeps the run going past
    // until, up to the screen deadline.
    if (until && (!viewer || viewer->done()) && Clock::now() >= *until) {
      reason = "done";
      break;
    }
    // Everything above is polled, so this sets how late an event can be noticed, and it keeps the
    // loop from using a whole core.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The summaries are taken while the connection is still up, before the disconnect can change the
  // figures.
  if (cameraReporter) cameraReporter->summary();
  if (audioReporter) audioReporter->summary();
  dev.disconnect();
  // Once more after the disconnect, for commands and errors that came in after the last pass.
  reporter.report();
  // Reporters go before the peers they refer to, and both before the device. Their destruction is
  // done by hand so that it is over when "closed" is printed.
  cameraReporter.reset();
  camera.reset();
  audioReporter.reset();
  audio.reset();
  emit({{"event", "closed"}, {"reason", reason}});
  return authenticated ? 0 : 1;
}

}  // namespace

// Exit status 2 means the command line was wrong and nothing was started; 0 and 1 come from run.
// Usage errors go to stderr as plain text, which keeps stdout to JSON lines.
int main(int argc, char** argv) {
  Args args;
  try {
    args = parseArgs(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "qel-device-emulator: " << e.what() << "\n" << kUsage << "\n";
    return 2;
  }
  return run(args);
}
