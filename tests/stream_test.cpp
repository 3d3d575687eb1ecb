// The stream worker's pure parts: the encoder's argument list, its environment, the search for it.
#include "stream.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "subprocess.h"

namespace {

#ifndef _WIN32
// One argument as ffmpeg read it: what it matched the argument as ("option 'c' (codec name)",
// "AVOption 'preset'", "input url", "output url") and the value it took with it.
struct Reading {
  std::string arg, as, value;
};

// How Debian's ffmpeg splits `args` into options, input and output (its debug lines, written to
// a report file through FFREPORT whatever -loglevel says). Its progress target refuses the
// connection, so that it ends right after. Empty when ffmpeg did not finish splitting.
std::vector<Reading> ffmpegReading(const std::vector<std::string>& args) {
  std::string report = (std::filesystem::temp_directory_path() /
                        ("multistream-args-" + std::to_string(::getpid()) + ".log"))
                           .string();
  std::filesystem::remove(report);
  Child child;
  EXPECT_EQ(startChild("ffmpeg", args, {"FFREPORT=file=" + report + ":level=48"}, &child).message(),
            "");
  EXPECT_NE(waitChild(&child).message(), "") << "ffmpeg ended with success against a closed port";
  std::ifstream in(report);
  static const std::regex line(
      R"(^Reading option '(.*)' \.\.\. matched as (.*?)(?: with argument '(.*)')?\.$)");
  std::vector<Reading> readings;
  bool finished = false;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) readings.push_back({m[1], m[2], m[3]});
    finished = finished || l == "Finished splitting the commandline.";
  }
  std::filesystem::remove(report);
  return finished ? readings : std::vector<Reading>{};
}

// A port on loopback that refuses connections while the test runs: bound, never listening.
struct ClosedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  ClosedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
};

// The list as the real encoder reads it: every argument an option it knows, the input the video
// file and the output the server address and key, whatever their characters; the looping and
// pacing before the input (so that they apply to it), the profile after it (so that it applies
// to the output), each with its value.
TEST(BuildCmdArgs, ReadByFfmpegAsMeant) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  ClosedPort closed;
  ASSERT_GT(closed.port, 0);
  const std::string url = "http://localhost:" + std::to_string(closed.port) + "/progress";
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
      {"a video that looks like an option", "rtmp://a/live", "-i", "key", "key", false},
      {"empty server keeps one slash", "", "v.mp4", "key", "key", false},
      {"trailing slash kept", "rtmp://a/live/", "v.mp4", "key", "key", false},
  };
  // What the encoder must take with which value; "" for an option that takes none.
  static const struct {
    const char* option;
    const char* value;
    bool beforeInput;
  } profile[] = {
      {"re", "1", true},           {"stream_loop", "-1", true}, {"c:v", "h264_nvenc", false},
      {"preset", "p4", false},     {"tune", "ull", false},      {"b_ref_mode", "0", false},
      {"b:v", "8000k", false},     {"maxrate", "8000k", false}, {"minrate", "8000k", false},
      {"bufsize", "8000k", false}, {"bf", "0", false},          {"pix_fmt", "yuv420p", false},
      {"g", "1", false},           {"s", "1280x800", false},    {"c:a", "aac", false},
      {"b:a", "160k", false},      {"ar", "48000", false},      {"threads", "0", false},
      {"f", "flv", false},
  };
  for (const auto& c : cases) {
    std::vector<Reading> got = ffmpegReading(buildCmdArgs(url, c.input, c.server, c.report, c.key));
    ASSERT_FALSE(got.empty()) << c.name << ": ffmpeg did not read the list";
    size_t input = got.size(), output = got.size();
    std::map<std::string, std::pair<std::string, size_t>> options;
    for (size_t i = 0; i < got.size(); ++i) {
      const Reading& r = got[i];
      if (r.as == "input url") {
        EXPECT_EQ(input, got.size()) << c.name << ": a second input " << r.value;
        input = i;
        EXPECT_EQ(r.value, c.input) << c.name;
      } else if (r.as == "output url") {
        EXPECT_EQ(output, got.size()) << c.name << ": a second output " << r.arg;
        output = i;
        EXPECT_EQ(r.arg, std::string(c.server) + "/" + c.key) << c.name;
      } else {
        EXPECT_TRUE(r.as.rfind("option '", 0) == 0 || r.as.rfind("AVOption '", 0) == 0)
            << c.name << ": " << r.arg << " matched as " << r.as;
        EXPECT_EQ(options.count(r.arg.substr(1)), 0u) << c.name << ": " << r.arg << " twice";
        options[r.arg.substr(1)] = {r.value, i};
      }
    }
    EXPECT_EQ(output, got.size() - 1) << c.name << ": the output is the last argument";
    ASSERT_LT(input, output) << c.name;
    for (const auto& p : profile) {
      auto it = options.find(p.option);
      ASSERT_NE(it, options.end()) << c.name << ": no -" << p.option;
      EXPECT_EQ(it->second.first, p.value) << c.name << ": -" << p.option;
      EXPECT_EQ(it->second.second < input, p.beforeInput) << c.name << ": -" << p.option;
    }
    EXPECT_EQ(options["progress"].first, url + "?stream_key=" + c.progressKey) << c.name;
    EXPECT_EQ(options["loglevel"].first, "info") << c.name;
    EXPECT_EQ(options.count("stats"), 1u) << c.name;
    EXPECT_EQ(options.count("report"), c.report ? 1u : 0u) << c.name;
    // Nothing else: an option of ours that ffmpeg reads as another would show here.
    EXPECT_EQ(options.size(), std::size(profile) + 3 + (c.report ? 1 : 0)) << c.name;
  }
}
#endif

TEST(EncoderEnv, OwnReportFilePerStream) {
  EXPECT_EQ(encoderEnv(true, false, 1),
            std::vector<std::string>{"FFREPORT=file=ffmpeg-%t-stream1.log"});
  EXPECT_EQ(encoderEnv(true, false, 12),
            std::vector<std::string>{"FFREPORT=file=ffmpeg-%t-stream12.log"});
  EXPECT_TRUE(encoderEnv(true, true, 1).empty()) << "the user's FFREPORT wins";
  EXPECT_TRUE(encoderEnv(false, false, 1).empty());
}

#ifndef _WIN32
// The POSIX search; the Windows one is PathSearch.SearchCandidates and the black-box runs.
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
