/*
 * Recognises a PowerShell command line by its exact text and carries out its effect on the device
 * tree, without starting a shell. RunSystemProgram takes the encoded argument, decodes it to UTF-8
 * and matches it against the re-enable script, either directly or wrapped once in an elevating
 * Start-Process. Each parsing step answers nullopt on the first mismatch, which makes the whole
 * request declined. No node is touched until everything has been parsed.
 */
#include "platform/process/system_programs.h"

#include <cstdint>
#include <string_view>

#include "platform/base/text_case.h"
#include "platform/setup/device_tree.h"

namespace platform {
namespace {

constexpr std::string_view kElevatePrefix =
    "Start-Process powershell -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList ";
constexpr std::string_view kEnablePrefix = "$ids = @(";
constexpr std::string_view kEnableSuffix = ")\nforeach ($i in $ids) { & pnputil.exe /enable-device $i | Out-Null }";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Expects a code point that is no surrogate; DecodeEncodedCommand has joined or rejected those
// before it calls this. 0x20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value following the switch "-EncodedCommand" (any case) in the arguments.
std::optional<std::string> EncodedArgument(const std::vector<std::string>& args) {
  // The bound i + 1 skips a switch that stands last and so has no value. The first match wins.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (SameText(args[i], "-EncodedCommand")) return args[i + 1];
  return std::nullopt;
}

// The ids of the re-enable script; none when the script is another one.
std::optional<std::vector<std::string>> EnableScriptIds(const std::string& script) {
  // Keeps prefix and suffix from overlapping in a short script, which would make the length
  // computed for the list below wrap around.
  if (script.size() < kEnablePrefix.size() + kEnableSuffix.size()) return std::nullopt;
  if (script.compare(0, kEnablePrefix.size(), kEnablePrefix) != 0) return std::nullopt;
  if (script.compare(script.size() - kEnableSuffix.size(), kEnableSuffix.size(), kEnableSuffix) != 0)
    return std::nullopt;
  const std::string list =
      script.substr(kEnablePrefix.size(), script.size() - kEnablePrefix.size() - kEnableSuffix.size());
  // An empty list is still the re-enable script, but ParseQuotedList rejects empty text, so it is
  // answered here. EnableNodes then reports success with no output.
  if (list.empty()) return std::vector<std::string>{};
  return ParseQuotedList(list);
}

// pnputil.exe /enable-device for each id, with administrator rights or without.
ProcessResult EnableNodes(const std::vector<std::string>& ids, bool elevated) {
  ProcessResult result;
  result.started = true;
  result.exitCode = 0;
  // A failure does not stop the loop, and a later success does not reset the exit code: a failing
  // id followed by a good one still ends with 1. Without elevation the device tree is not touched.
  for (const auto& id : ids) {
    int error = 0;
    if (!elevated) {
      result.output += "Failed to enable device: " + id + " (access denied)\n";
      result.exitCode = 5;
    } else if (!setup::SetNodeEnabled(id, true, &error)) {
      result.output += "Failed to enable device: " + id + " (error " + std::to_string(error) + ")\n";
      result.exitCode = 1;
    } else {
      result.output += "Device enabled: " + id + "\n";
    }
  }
  return result;
}

}  // namespace

std::optional<std::string> DecodeEncodedCommand(const std::string& base64) {
  if (base64.empty() || base64.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(base64.size() / 4 * 3);
  // Each group of four characters carries 24 bits. "aQA=" gives 26, 16, 0 and one pad, so word is
  // 0x690000; the bytes 69 00 are kept and the third is dropped, which is "i" in UTF-16LE.
  for (size_t i = 0; i < base64.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = base64[i + k];
      // Padding counts only in the last two places of the last group; anywhere else '=' falls
      // through to Base64Value and is refused.
      if (c == '=' && i + 4 == base64.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t word = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    bytes += static_cast<char>(word >> 16);
    if (pad < 2) bytes += static_cast<char>((word >> 8) & 0xFF);
    if (pad < 1) bytes += static_cast<char>(word & 0xFF);
  }
  // UTF-16 units are two bytes, so an odd count is malformed; the loop below relies on this when
  // it reads i + 1.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t unit = uint8_t(bytes[i]) | uint32_t(uint8_t(bytes[i + 1])) << 8;
    // A high surrogate must be followed by a low one. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, and the extra step of i skips the second unit.
    if (unit >= 0xD800 && unit < 0xDC00) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const uint32_t low = uint8_t(bytes[i + 2]) | uint32_t(uint8_t(bytes[i + 3])) << 8;
      if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      return std::nullopt;
    }
    AppendUtf8(&text, unit);
  }
  return text;
}

std::optional<std::vector<std::string>> ParseQuotedList(const std::string& text) {
  std::vector<std::string> items;
  size_t i = 0;
  for (;;) {
    // Every round needs an opening quote, so empty text, a trailing comma and a space after a
    // comma are all refused.
    if (i >= text.size() || text[i] != '\'') return std::nullopt;
    ++i;
    std::string item;
    for (;;) {
      if (i >= text.size()) return std::nullopt;  // not closed
      if (text[i] == '\'') {
        // A doubled quote stands for one quote inside the string: 'b''c' yields b'c. A single one
        // closes the item.
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          item += '\'';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      item += text[i++];
    }
    items.push_back(std::move(item));
    if (i == text.size()) return items;
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
}

std::optional<ProcessResult> RunSystemProgram(const ProcessRequest& request) {
  if (!SameText(request.program, "powershell") && !SameText(request.program, "powershell.exe"))
    return std::nullopt;
  const auto encoded = EncodedArgument(request.args);
  if (!encoded) return std::nullopt;
  const auto script = DecodeEncodedCommand(*encoded);
  if (!script) return std::nullopt;
  // Sent without the wrapper, the script has just the rights the request itself asks for.
  if (const auto ids = EnableScriptIds(*script)) return EnableNodes(*ids, request.elevated);
  // compare stops at the end of a shorter script and then reports a difference, so the substr
  // below cannot start past the end.
  if (script->compare(0, kElevatePrefix.size(), kElevatePrefix) != 0) return std::nullopt;
  const auto innerArgs = ParseQuotedList(script->substr(kElevatePrefix.size()));
  if (!innerArgs) return std::nullopt;
  const auto innerEncoded = EncodedArgument(*innerArgs);
  if (!innerEncoded) return std::nullopt;
  const auto inner = DecodeEncodedCommand(*innerEncoded);
  if (!inner) return std::nullopt;
  // Just one level of wrapping is undone: the inner script must be the re-enable script itself.
  const auto ids = EnableScriptIds(*inner);
  if (!ids) return std::nullopt;
  // The elevated PowerShell runs hidden; the one that waits for it ends with 0 and no output.
  (void)EnableNodes(*ids, true);
  ProcessResult result;
  result.started = true;
  result.exitCode = 0;
  return result;
}

}  // namespace platform
