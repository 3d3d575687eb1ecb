// The Windows walk of PATH of path_search.h.
#include "path_search.h"

namespace {

// Folds ASCII letters alone, whatever the locale: bytes outside A-Z, including those of a
// multi-byte character, come back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  // Must come before the cut below: remove_prefix is undefined for more characters than the view
  // holds.
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower(suffix[i])) return false;
  }
  return true;
}

}  // namespace

bool isAbsoluteDir(std::string_view dir) {
  // The slash after the colon is required because "C:bin" is relative to the current folder of
  // drive C.
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (dir.size() >= 3 && ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')) &&
      dir[1] == ':' && slash(dir[2]))
    return true;
  // "\\server\share" or "//server/share" (also "\\?\C:\..."), not "\folder" of the current drive.
  return dir.size() >= 3 && slash(dir[0]) && slash(dir[1]) && !slash(dir[2]);
}

PathSearch searchCandidates(std::string_view name, const char* path, const char* pathext) {
  std::vector<std::string> exts;
  std::string_view extList = pathext && *pathext ? pathext : ".COM;.EXE;.BAT;.CMD";
  while (!extList.empty()) {
    size_t semi = extList.find(';');
    std::string_view e = extList.substr(0, semi);
    extList = semi == std::string_view::npos ? std::string_view() : extList.substr(semi + 1);
    if (e.empty()) continue;
    // Accepts an extension listed without its dot: "EXE" becomes ".EXE".
    std::string ext = e[0] == '.' ? "" : ".";
    ext += e;
    exts.push_back(ext);
  }
  PathSearch search;
  if (!path) return search;
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view rest = path;
  // Ends at the entry with no ";" after it, not at an empty rest, so "C:\a;" yields its folder and
  // then an empty entry, which counts as nothing.
  while (true) {
    size_t semi = rest.find(';');
    std::string_view dir = rest.substr(0, semi);
    // Two characters at least, so that a lone quote is not taken for both ends of a pair.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (isAbsoluteDir(dir)) {
      std::string base(dir);
      if (base.back() != '\\' && base.back() != '/') base += '\\';
      base += name;
      // Every extension is tried in one folder before the next folder, so the order of PATH
      // outweighs that of PATHEXT.
      for (const std::string& e : exts) search.candidates.push_back(base + e);
    } else if (!dir.empty()) {
      std::string_view trimmed = dir;
      while (!trimmed.empty() && isSpace(trimmed.front())) trimmed.remove_prefix(1);
      while (!trimmed.empty() && isSpace(trimmed.back())) trimmed.remove_suffix(1);
      // The entry is recorded untrimmed, so the message shows it as PATH has it; the trimmed copy
      // just tells whether the spaces alone kept it from being absolute.
      search.skip(dir, isAbsoluteDir(trimmed));
    }
    if (semi == std::string_view::npos) return search;
    rest.remove_prefix(semi + 1);
  }
}

// The terminating zero takes one of the 260 units, so 259 is the longest length that passes.
bool pathTooLong(size_t units) { return units >= 260; }

bool runsThroughCmd(std::string_view file) {
  return endsWithNoCase(file, ".bat") || endsWithNoCase(file, ".cmd");
}
