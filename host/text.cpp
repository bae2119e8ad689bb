/*
 * Converts UTF-16 to UTF-8 and checks that incoming bytes are well-formed UTF-8. Both directions
 * are strict: one bad sequence rejects the whole string instead of being replaced. The argument
 * reader relies on the validator to blank bad arguments.
 */
#include "host/text.h"

namespace host {

std::string WideToUtf8(const char16_t* text) {
  if (!text) return {};
  std::string out;
  for (size_t i = 0; i < 32767 && text[i] != 0; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= 32767) return {};  // the pair would be cut
      const char32_t lo = text[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) return {};
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return {};
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int len;
    char32_t c;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // bounds.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0, which needs one byte, not two.
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000)) return false;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> CommandLineArgumentsUtf8(int argc, char** argv, std::vector<int>* badIndexes) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    std::string a(argv[i]);
    if (!IsValidUtf8(a)) {
      if (badIndexes) badIndexes->push_back(i);
      // Blanked rather than dropped, so later arguments keep their places: argv[i] is at args[i -
      // 1].
      a.clear();
    }
    args.push_back(std::move(a));
  }
  return args;
}

}  // namespace host
