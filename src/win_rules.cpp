// The Windows rules of win_rules.h, as plain functions of text, so every system can test them.
#include "win_rules.h"

#include <cstdint>

#include "subprocess.h"
#include "utf8.h"

namespace {

// Puts Windows conventions into functions that work on their arguments alone and make no system
// call. The text conversions go through the two append helpers, commandLine builds on quoteArg,
// and searchCandidates relies on isAbsoluteDir to choose which PATH entries may yield a file. The
// console and pipe checks at the end only answer questions or compute a value; acting on the
// answer is left to the caller.
constexpr char32_t kReplacement = 0xFFFD;

// Splits the code point into six-bit groups behind a lead byte: U+20AC gives E2 82 AC. A surrogate
// would be encoded like any other value, so toUtf8 replaces unpaired ones before calling.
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
    c -= 0x10000;
    *out += static_cast<wchar_t>(0xD800 | (c >> 10));
    *out += static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
  }
}

// Changes ASCII letters alone, whatever the locale, so the bytes of a multi-byte UTF-8 character
// stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower(suffix[i])) return false;
  }
  return true;
}

// On a mismatch the view is left untouched, which lets a caller try a second prefix on the same
// text. A text shorter than `prefix` simply compares unequal, since substr stops at its end.
bool consume(std::wstring_view* s, std::wstring_view prefix) {
  if (s->substr(0, prefix.size()) != prefix) return false;
  s->remove_prefix(prefix.size());
  return true;
}

// Consumes one or more characters for which `is` holds.
template <typename Pred>
bool consumeRun(std::wstring_view* s, Pred is) {
  size_t n = 0;
  while (n < s->size() && is((*s)[n])) ++n;
  s->remove_prefix(n);
  return n > 0;
}

}  // namespace

std::wstring toUtf16(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    size_t len = b < 0x80                 ? 1
                 : b >= 0xC2 && b <= 0xDF ? 2
                 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4
                                          : 0;
    // Keeps the payload bits of the lead byte; each continuation byte then shifts in six more. For
    // length 0 the value is unused, as `ok` is already false.
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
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
      // Steps over the lead byte only, so that the bytes after it are examined afresh as possible
      // starts.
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
    char32_t c = static_cast<char32_t>(utf16[i]) & 0xFFFF;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
      char32_t low = static_cast<char32_t>(utf16[i + 1]) & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra increment then
        // passes the low half.
        appendUtf8(&out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(&out, c >= 0xD800 && c <= 0xDFFF ? kReplacement : c);
  }
  return out;
}

std::string quoteArg(std::string_view arg) {
  // An empty argument must be quoted, or it would vanish from the command line. Backslashes alone
  // need no quotes, so C:\a is returned unchanged.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled, and the
    // quote itself escaped.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: the backslashes before it are doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string commandLine(std::string_view name, const std::vector<std::string>& args) {
  // The program name is read by other rules (up to the next quote or space, no escapes): a name
  // without quotes or spaces is read back as it is.
  std::string line(name);
  for (const std::string& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  return line;
}

// The length test comes first, so the indexing stays in range. "C:" and "C:bin" are refused, as
// they depend on the drive's current folder.
bool isAbsoluteDir(std::string_view dir) {
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (dir.size() >= 3 && ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')) &&
      dir[1] == ':' && slash(dir[2]))
    return true;
  // "\\server\share" or "//server/share" (also "\\?\C:\..."), not "\folder" of the current drive.
  return dir.size() >= 3 && slash(dir[0]) && slash(dir[1]) && !slash(dir[2]);
}

// Lists full paths in the order of PATH and, within each folder, in that of PATHEXT. With name
// "x", path "C:\a;bin" and pathext ".EXE;CMD" the candidates are C:\a\x.EXE and C:\a\x.CMD, and
// "bin" is recorded as skipped. A null `path` gives no candidates.
PathSearch searchCandidates(std::string_view name, const char* path, const char* pathext) {
  std::vector<std::string> exts;
  std::string_view extList = pathext && *pathext ? pathext : ".COM;.EXE;.BAT;.CMD";
  while (!extList.empty()) {
    size_t semi = extList.find(';');
    std::string_view e = extList.substr(0, semi);
    extList = semi == std::string_view::npos ? std::string_view() : extList.substr(semi + 1);
    if (e.empty()) continue;
    std::string ext = e[0] == '.' ? "" : ".";
    ext += e;
    exts.push_back(ext);
  }
  PathSearch search;
  if (!path) return search;
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view rest = path;
  while (true) {
    size_t semi = rest.find(';');
    std::string_view dir = rest.substr(0, semi);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (isAbsoluteDir(dir)) {
      std::string base(dir);
      // A root such as "C:\" already ends in a separator and must not get a second one.
      if (base.back() != '\\' && base.back() != '/') base += '\\';
      base += name;
      for (const std::string& e : exts) search.candidates.push_back(base + e);
    } else if (!dir.empty()) {
      std::string_view trimmed = dir;
      while (!trimmed.empty() && isSpace(trimmed.front())) trimmed.remove_prefix(1);
      while (!trimmed.empty() && isSpace(trimmed.back())) trimmed.remove_suffix(1);
      // The flag is true when surrounding blanks alone kept the entry from being absolute, as in "
      // C:\tools"; for "bin" it is false. Empty entries are passed over without a record.
      search.skip(dir, isAbsoluteDir(trimmed));
    }
    // Tested after the entry is handled, so the last one, which has no semicolon behind it, still
    // counts.
    if (semi == std::string_view::npos) return search;
    rest.remove_prefix(semi + 1);
  }
}

// 259 units still pass; 260 are already too many.
bool pathTooLong(size_t units) { return units >= 260; }

// Keeps a surrogate pair from being split between two chunks: with `max` 4 and a high surrogate as
// the fourth unit, it returns 3. `max` must be at least 2 for a caller's loop to advance, as 1 can
// yield 0.
size_t consoleChunk(std::wstring_view text, size_t max) {
  if (text.size() <= max) return text.size();
  wchar_t last = text[max - 1];
  return last >= 0xD800 && last <= 0xDBFF ? max - 1 : max;
}

bool runsThroughCmd(std::string_view file) {
  return endsWithNoCase(file, ".bat") || endsWithNoCase(file, ".cmd");
}

unsigned long screenConsoleMode(unsigned long mode) {
  // Bits are only added, so the modes already set are kept.
  return mode | kProcessedOutput | kVirtualTerminal;
}

bool isTerminalPipeName(std::wstring_view name) {
  auto hex = [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
  };
  auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  if (!consume(&name, L"\\msys-") && !consume(&name, L"\\cygwin-")) return false;
  if (!consumeRun(&name, hex) || !consume(&name, L"-pty") || !consumeRun(&name, digit))
    return false;
  return name == L"-from-master" || name == L"-to-master";
}

bool isInterruptEvent(unsigned long event) { return event == 0 || event == 1; }

bool isPromptKey(bool keyDown, unsigned short virtualKey) {
  // VK_SHIFT, VK_CONTROL, VK_MENU, VK_CAPITAL, VK_LWIN, VK_RWIN, VK_NUMLOCK, VK_SCROLL, and
  // VK_LSHIFT to VK_RMENU.
  static constexpr unsigned short kAlone[] = {0x10, 0x11, 0x12, 0x14, 0x5B, 0x5C, 0x90,
                                              0x91, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  // Key releases do not count, so letting go of a key pressed earlier is no answer. A modifier
  // alone is none either, but Shift with a letter counts through the letter's own press.
  if (!keyDown) return false;
  for (unsigned short k : kAlone) {
    if (virtualKey == k) return false;
  }
  return true;
}

bool waitsForKey(const ConsoleSight& sight) {
  return sight.inputIsConsole && sight.processes == 1 && sight.hasWindow && !sight.startedHidden;
}
