// The conversions of utf16.h.
#include "utf16.h"

#include "utf8.h"

namespace {

// Converts text one code point at a time: each loop decodes and checks a sequence, then hands the
// code point to an append helper that encodes it the other way. Malformed input never stops a
// conversion; this character takes its place and decoding resumes right after.
constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void appendUtf16(std::wstring* out, char32_t c) {
  if (c < 0x10000) {
    *out += static_cast<wchar_t>(c);
  } else {
    // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200,
    // give 0xDE00.
    c -= 0x10000;
    *out += static_cast<wchar_t>(0xD800 | (c >> 10));
    *out += static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
  }
}

}  // namespace

std::wstring toUtf16(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards only values past U+10FFFF,
    // so they get 0 like a stray continuation byte.
    size_t len = b < 0x80                 ? 1
                 : b >= 0xC2 && b <= 0xDF ? 2
                 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4
                                          : 0;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    // A sequence cut off by the end of the text fails here, before the loop below could read past
    // it.
    bool ok = len > 0 && i + len <= utf8.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(utf8[i + k]);
      ok = isUtf8Continuation(cb);
      c = (c << 6) | (cb & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (ok && ((len == 3 && c < 0x800) || (len == 4 && c < 0x10000) || c > 0x10FFFF ||
               (c >= 0xD800 && c <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += static_cast<wchar_t>(kReplacement);
      // Only one byte is given up, so a good character after a broken sequence survives: E2 82 41
      // becomes two U+FFFD and then "A".
      ++i;
      continue;
    }
    appendUtf16(&out, c);
    i += len;
  }
  return out;
}

std::string toUtf8(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    // The mask keeps one 16-bit unit where wchar_t is wider.
    char32_t c = static_cast<char32_t>(utf16[i]) & 0xFFFF;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
      char32_t low = static_cast<char32_t>(utf16[i + 1]) & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(&out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(&out, c >= 0xD800 && c <= 0xDFFF ? kReplacement : c);
  }
  return out;
}
