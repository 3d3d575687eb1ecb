// The stream worker's pure parts: the encoder's argument list, its environment, the search for it.
#include "stream.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "subprocess.h"

namespace {

const std::vector<std::string> kTemplate = {
    "-re",      "-progress", "<progress>",  "-loglevel", "info",       "-stats",   "-stream_loop",
    "-1",       "-i",        "<input>",     "-c:v",      "h264_nvenc", "-preset",  "p4",
    "-tune",    "ull",       "-b_ref_mode", "0",         "-b:v",       "8000k",    "-maxrate",
    "8000k",    "-minrate",  "8000k",       "-bufsize",  "8000k",      "-bf",      "0",
    "-pix_fmt", "yuv420p",   "-g",          "1",         "-s",         "1280x800", "-c:a",
    "aac",      "-b:a",      "160k",        "-ar",       "48000",      "-threads", "0",
    "-f",       "flv",       "<output>"};

std::vector<std::string> expected(const std::string& progress, const std::string& input,
                                  const std::string& output, bool report) {
  std::vector<std::string> want = kTemplate;
  want[2] = progress;
  want[9] = input;
  want[44] = output;
  if (report) want.insert(want.begin() + 3, "-report");
  return want;
}

TEST(BuildCmdArgs, EveryPosition) {
  static const struct {
    const char* name;
    const char* server;
    const char* input;
    const char* key;
    const char* progressKey;  // the key as the progress target carries it
    bool report;
  } cases[] = {
      {"plain", "rtmp://a.example/live", "video.mp4", "abc123", "abc123", false},
      {"with report", "rtmp://a.example/live", "video.mp4", "abc123", "abc123", true},
      {"query in key", "rtmp://a/live", "v.mp4", "key?name=value&x=1", "key%3Fname%3Dvalue%26x%3D1",
       false},
      {"spaces, quotes and shell", "rtmp://a/live", "my video's \"best\".mp4",
       "k y'\"$(rm -rf /)`id`;|&", "k%20y%27%22%24%28rm%20-rf%20%2F%29%60id%60%3B%7C%26", true},
      {"unreserved kept, percent and plus escaped", "rtmp://a/live", "v.mp4", "A-z_0.9~%+#",
       "A-z_0.9~%25%2B%23", false},
      {"empty server keeps one slash", "", "v.mp4", "key", "key", false},
      {"trailing slash kept", "rtmp://a/live/", "v.mp4", "key", "key", false},
      {"empty key", "rtmp://a/live", "", "", "", false},
  };
  const std::string url = "http://localhost:8080/progress";
  for (const auto& c : cases) {
    std::vector<std::string> got = buildCmdArgs(url, c.input, c.server, c.report, c.key);
    std::vector<std::string> want = expected(url + "?stream_key=" + c.progressKey, c.input,
                                             std::string(c.server) + "/" + c.key, c.report);
    ASSERT_EQ(got.size(), c.report ? 46u : 45u) << c.name;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << c.name << " at " << i;
  }
}

TEST(EncoderEnv, OwnReportFilePerStream) {
  EXPECT_EQ(encoderEnv(true, false, 1),
            std::vector<std::string>{"FFREPORT=file=ffmpeg-%t-stream1.log"});
  EXPECT_EQ(encoderEnv(true, false, 12),
            std::vector<std::string>{"FFREPORT=file=ffmpeg-%t-stream12.log"});
  EXPECT_TRUE(encoderEnv(true, true, 1).empty()) << "the user's FFREPORT wins";
  EXPECT_TRUE(encoderEnv(false, false, 1).empty());
}

#ifndef _WIN32
// The POSIX search; the Windows one is WinRules.SearchCandidates and the black-box runs.
TEST(FindExecutable, OnlyAbsoluteEntries) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("findexe-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "noexec");
  fs::create_directories(dir / "sub" / "ffmpeg");  // a directory by that name
  for (const fs::path& p : {dir / "bin" / "ffmpeg", dir / "noexec" / "ffmpeg", dir / "ffmpeg"}) {
    std::ofstream(p) << "#!/bin/sh\n";
  }
  ::chmod((dir / "bin" / "ffmpeg").c_str(), 0755);
  ::chmod((dir / "ffmpeg").c_str(), 0755);
  ::chmod((dir / "noexec" / "ffmpeg").c_str(), 0644);
  std::string bin = (dir / "bin").string(), noexec = (dir / "noexec").string(),
              sub = (dir / "sub").string();
  std::string cwd = fs::current_path().string();
  fs::current_path(dir);  // a copy of ffmpeg in the working directory

  static const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {bin, bin + "/ffmpeg"},
      {bin + "/", bin + "/ffmpeg"},
      {".", ""},
      {"", ""},
      {":" + bin, bin + "/ffmpeg"},
      {".:" + bin, bin + "/ffmpeg"},
      {"::", ""},
      {"bin", ""},
      {noexec, ""},
      {sub, ""},
      {noexec + ":" + sub + ":" + bin, bin + "/ffmpeg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findExecutable(searchPath("ffmpeg", c.path.c_str())), c.want) << c.path;
  }
  EXPECT_EQ(findExecutable(searchPath("ffmpeg", nullptr)), "");
  fs::current_path(cwd);
  fs::remove_all(dir);
}

// Each entry of PATH is searched or counted as skipped, in one walk; the note names the likelier
// mistake.
TEST(SearchPath, CandidatesAndSkippedNote) {
  using V = std::vector<std::string>;
  static const struct {
    const char* path;
    V candidates;
    const char* note;
  } cases[] = {
      {"/usr/bin:/bin/", V{"/usr/bin/ffmpeg", "/bin/ffmpeg"}, ""},
      {"", V{}, ""},
      {"::/bin::", V{"/bin/ffmpeg"}, ""},  // empty entries are no mistake of the user's
      {".:/bin", V{"/bin/ffmpeg"}, " (1 entry of PATH skipped as not a full path: \".\")"},
      {"bin:/nonexistent:tools", V{"/nonexistent/ffmpeg"},
       " (2 entries of PATH skipped as not full paths, such as \"bin\")"},
      {"/bin: /usr/local/bin", V{"/bin/ffmpeg"},
       " (1 entry of PATH skipped as not a full path: \" /usr/local/bin\", which has spaces "
       "around it)"},
      // The one with spaces is named before the others: it is the likelier mistake.
      {"rel:~/bin:\t /opt/ff:x", V{},
       " (4 entries of PATH skipped as not full paths, such as \"\t /opt/ff\", which has spaces "
       "around it)"},
      {"/usr/bin/ :/usr/bin ", V{"/usr/bin/ /ffmpeg", "/usr/bin /ffmpeg"}, ""},  // taken as written
  };
  for (const auto& c : cases) {
    PathSearch search = searchPath("ffmpeg", c.path);
    EXPECT_EQ(search.candidates, c.candidates) << c.path;
    EXPECT_EQ(skippedNote(search), c.note) << c.path;
  }
  EXPECT_EQ(skippedNote(searchPath("ffmpeg", nullptr)), "");
}

#endif

}  // namespace
