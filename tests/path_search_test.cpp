// The Windows walk of PATH and PATHEXT, and what it refuses, as plain functions.
#include "path_search.h"

#include <gtest/gtest.h>

namespace {

// A drive path needs a letter, a colon and a separator of either kind. "C:ffmpeg" depends on the
// drive's current folder and "\ffmpeg" on the current drive, so both count as relative. A UNC path
// starts with exactly two separators: a third is refused.
TEST(PathSearch, AbsoluteDir) {
  static const struct {
    const char* dir;
    bool absolute;
  } cases[] = {
      {"C:\\ffmpeg\\bin", true},
      {"c:/ffmpeg", true},
      {"\\\\server\\share", true},
      {"//server/share", true},
      {"C:ffmpeg", false},
      {"\\ffmpeg", false},
      {"ffmpeg\\bin", false},
      {".", false},
      {"", false},
      {"C:", false},
      {"\\\\\\x", false},
      {"1:\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAbsoluteDir(c.dir), c.absolute) << "case: " << c.dir;
}

// Candidates keep the order of PATH, and within each folder the order of PATHEXT. A null or empty
// PATHEXT gives the four default extensions. In ".exe;cmd;;" the missing dot is added and the
// empty items drop out; "D:/b/" keeps its slashes and gets no second separator.
TEST(PathSearch, SearchCandidates) {
  using V = std::vector<std::string>;
  static const struct {
    const char* name;
    const char* path;
    const char* pathext;
    V want;
  } cases[] = {
      {"default extensions", "C:\\bin", nullptr,
       V{"C:\\bin\\ffmpeg.COM", "C:\\bin\\ffmpeg.EXE", "C:\\bin\\ffmpeg.BAT",
         "C:\\bin\\ffmpeg.CMD"}},
      {"empty PATHEXT", "C:\\bin\\", "",
       V{"C:\\bin\\ffmpeg.COM", "C:\\bin\\ffmpeg.EXE", "C:\\bin\\ffmpeg.BAT",
         "C:\\bin\\ffmpeg.CMD"}},
      {"folder by folder", "C:\\a;D:/b/", ".exe;cmd;;",
       V{"C:\\a\\ffmpeg.exe", "C:\\a\\ffmpeg.cmd", "D:/b/ffmpeg.exe", "D:/b/ffmpeg.cmd"}},
      {"relative, dot and empty entries skipped", ".;bin;;\\x;C:rel;\"C:\\Program Files\\f\"",
       ".EXE", V{"C:\\Program Files\\f\\ffmpeg.EXE"}},
      {"UNC", "\\\\srv\\tools", ".EXE", V{"\\\\srv\\tools\\ffmpeg.EXE"}},
      {"no PATH", nullptr, ".EXE", V{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(searchCandidates("ffmpeg", c.path, c.pathext).candidates, c.want)
        << "case: " << c.name;
}

// Quotes are taken off before an entry is judged, so a quoted full path is not counted. With no
// space-padded entry the first skipped one is named: "rel;tools" counts 2 and names "rel".
TEST(PathSearch, SkippedPathNote) {
  static const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\ffmpeg\\bin;C:\\Windows", ""},
      {"", ""},
      {";C:\\Windows;;", ""},  // empty entries are no mistake of the user's
      {"\"C:\\Program Files\\ffmpeg\";C:\\Windows", ""},
      {"bin;C:\\Windows", " (1 entry of PATH skipped as not a full path: \"bin\")"},
      {"C:\\Windows;.", " (1 entry of PATH skipped as not a full path: \".\")"},
      {"C:\\Windows; C:\\ffmpeg\\bin",
       " (1 entry of PATH skipped as not a full path: \" C:\\ffmpeg\\bin\", which has spaces "
       "around it)"},
      // The one with spaces is named before the others: it is the likelier mistake.
      {"rel;\\dir;\t C:\\ffmpeg\\bin;C:\\x",
       " (3 entries of PATH skipped as not full paths, such as \"\t C:\\ffmpeg\\bin\", which has "
       "spaces around it)"},
      {"rel;tools", " (2 entries of PATH skipped as not full paths, such as \"rel\")"},
  };
  for (const auto& c : cases) {
    // PATHEXT is null because extensions have no bearing on which entries are skipped.
    EXPECT_EQ(skippedNote(searchCandidates("ffmpeg", c.path, nullptr)), c.want) << c.path;
  }
}

// Pins both sides of the limit: 259 is the greatest length accepted, 260 the first refused.
TEST(PathSearch, PathTooLong) {
  EXPECT_FALSE(pathTooLong(259));
  EXPECT_TRUE(pathTooLong(260));
}

// Only the extension at the end decides, in any letter case: a folder named "bat" or a bare "cmd"
// without a dot does not count.
TEST(PathSearch, RunsThroughCmd) {
  static const struct {
    const char* file;
    bool cmd;
  } cases[] = {
      {"C:\\bin\\ffmpeg.cmd", true},  {"C:\\bin\\ffmpeg.BAT", true},  {"C:\\bin\\ffmpeg.Cmd", true},
      {"C:\\bin\\ffmpeg.exe", false}, {"C:\\bin\\ffmpeg.COM", false}, {"cmd", false},
      {"C:\\bat\\ffmpeg.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runsThroughCmd(c.file), c.cmd) << "case: " << c.file;
}

}  // namespace
