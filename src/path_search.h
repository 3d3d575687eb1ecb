// The search for the encoder's executable: one walk of PATH, and the Windows rules for it (PATH
// and PATHEXT, full paths only, batch files refused, MAX_PATH). Pure, built on every system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One walk of PATH: the files to try for a name, in order, and the entries skipped as not full
// paths, which the message that nothing was found names. Relative entries and "." are skipped, so
// a copy in the working directory is never found; empty entries are passed over silently.
struct PathSearch {
  std::vector<std::string> candidates;
  size_t skipped = 0;
  std::string example;  // one skipped entry, one with spaces around an absolute folder first
  bool spaced = false;  // whether `example` is such an entry

  // Counts one skipped entry; `spaces` tells that it is an absolute folder with spaces around it.
  void skip(std::string_view entry, bool spaces) {
    if (skipped++ == 0 || (spaces && !spaced)) {
      example = entry;
      spaced = spaces;
    }
  }
};

// The end of the message that nothing was found, on every system: "" when the search skipped no
// entry, else " (" how many it skipped as not full paths and one of them, saying when it has
// spaces around an absolute folder, ")".
inline std::string skippedNote(const PathSearch& search) {
  if (search.skipped == 0) return "";
  std::string note = " (";
  note += search.skipped == 1 ? "1 entry of PATH skipped as not a full path: \""
                              : std::to_string(search.skipped) +
                                    " entries of PATH skipped as not full paths, such as \"";
  note += search.example;
  note += search.spaced ? "\", which has spaces around it)" : "\")";
  return note;
}

// Whether a PATH entry names a folder absolutely: a drive letter with "\" or "/", or a UNC path.
// A relative entry would be searched from the working folder, which is never searched.
bool isAbsoluteDir(std::string_view dir);

// The Windows walk of PATH: the files to try for `name`, in order, for every absolute entry of
// `path` (PATH's value, nullptr when unset; entries separated by ";", quotes around one dropped),
// name with each extension of `pathext` (PATHEXT's value; ".COM;.EXE;.BAT;.CMD" when null or
// empty); and the other non-empty entries as skipped.
PathSearch searchCandidates(std::string_view name, const char* path, const char* pathext);

// Whether a path of this many UTF-16 units is beyond what CreateProcessW and the file calls of a
// program without long-path support take (MAX_PATH, 260, with its terminating zero).
bool pathTooLong(size_t units);

// Whether Windows runs `file` through cmd.exe: a ".bat" or ".cmd" in any case.
bool runsThroughCmd(std::string_view file);
