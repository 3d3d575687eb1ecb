// The built program against fake encoders: how it starts them and how it judges their ends.
#include "blackbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

namespace {

using blackbox::eventually;
using blackbox::Program;
using blackbox::yamlFor;
namespace fs = std::filesystem;

const std::regex kFatalLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)");

TEST(Blackbox, AllEncodersSucceed) {
  Program r;
  r.config(yamlFor({"key-one-sleep=0.2", "key-two", "key-three-exit=0"}));
  auto res = r.run();
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
  auto calls = r.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> outputs;
  for (const auto& c : calls) {
    ASSERT_EQ(c.size(), 45u);
    outputs.push_back(c.back());
  }
  for (pid_t p : r.encoderPids()) {
    EXPECT_EQ(r.callFile(p, ".pgid"), std::to_string(p) + "\n")
        << "each encoder leads its own process group, out of reach of Ctrl-C";
  }
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{"rtmp://127.0.0.1:1935/live/key-one-sleep=0.2",
                                               "rtmp://127.0.0.1:1935/live/key-three-exit=0",
                                               "rtmp://127.0.0.1:1935/live/key-two"}));
}

// An encoder's last block can arrive after its end has been seen (ffmpeg exits right after
// writing it): the end reads it, and the screen's last frame shows it.
TEST(Blackbox, LastBlockAfterTheEncodersEnd) {
  Program r;
  r.config(yamlFor({"last-late"}));
  auto res = r.run();
  EXPECT_EQ(res.status, 0) << res.err;
  std::string out = res.out;
  size_t frame = out.rfind("\033[H\033[2J");
  ASSERT_NE(frame, std::string::npos) << out;
  EXPECT_EQ(out.substr(frame + 7), "*****late: fps: 12.50, bitrate: 4000.0kbits/s, speed: 0.5x\n");
}

TEST(Blackbox, NoStreamsEndsAtOnce) {
  for (const char* yaml : {"", "# only a comment\n", "streamkeys: []\n"}) {
    Program r;
    r.config(yaml);
    auto res = r.run();
    EXPECT_EQ(res.status, 0) << yaml << res.err;
    EXPECT_EQ(res.err, "") << yaml;
    EXPECT_TRUE(r.calls().empty()) << yaml;
  }
}

// One failing encoder ends the run at once; the other encoders are left running.
TEST(Blackbox, FailingEncoderIsFatal) {
  static const struct {
    const char* key;
    const char* why;
  } cases[] = {
      {"abcdefgh-exit=3", "exit status 3"},
      {"abcdefgh-signal=KILL", "signal: SIGKILL (Killed)"},
  };
  for (const auto& c : cases) {
    Program r;
    std::string label = std::string(std::strlen(c.key) - 4, '*') + (c.key + std::strlen(c.key) - 4);
    // The failing key last: the fatal end may come before a later worker has started its
    // encoder, and the test wants both others running.
    r.config(yamlFor({"slow-one-sleep=30", "slow-two-sleep=30", c.key}));
    auto res = r.run();
    EXPECT_EQ(res.status, 1) << c.key;
    EXPECT_TRUE(std::regex_match(res.err, kFatalLine)) << res.err;
    EXPECT_NE(res.err.find(" FFmpeg error for stream key " + label + ": " + c.why + "\n"),
              std::string::npos)
        << res.err;
    EXPECT_EQ(res.err.find(c.key), std::string::npos) << "whole key shown: " << res.err;
    // An encoder started just before the end may not have recorded its call yet.
    ASSERT_TRUE(eventually([&] { return r.encoderPids().size() == 3; })) << c.key;
    auto pids = r.encoderPids();
    int running = 0;
    for (pid_t p : pids) running += !r.encoderFinished(p) && ::kill(p, 0) == 0;
    EXPECT_EQ(running, 2) << c.key << ": the other encoders keep running";
  }
}

TEST(Blackbox, EncoderNotOnSearchPath) {
  static const struct {
    const char* name;
    std::string path;
    bool copyInWorkingDir;
    const char* note;  // after "not found in PATH": the entries skipped
  } cases[] = {
      {"nothing on PATH", "/nonexistent", false, ""},
      {"only in the working dir, PATH has .", ".:/nonexistent", true,
       " (1 entry of PATH skipped as not a full path: \".\")"},
      {"only in the working dir, PATH has an empty entry", ":/nonexistent", true, ""},
      {"relative entries", "bin:/nonexistent:tools", false,
       " (2 entries of PATH skipped as not full paths, such as \"bin\")"},
      {"space before a full path", "/nonexistent: /usr/local/bin", false,
       " (1 entry of PATH skipped as not a full path: \" /usr/local/bin\", which has spaces "
       "around it)"},
  };
  for (const auto& c : cases) {
    Program r;
    r.path = c.path;
    if (c.copyInWorkingDir) {
      std::filesystem::copy_file(FAKE_FFMPEG, r.dir.path / "ffmpeg");
    }
    r.config(yamlFor({"secret-stream-key"}));
    auto res = r.run();
    EXPECT_EQ(res.status, 1) << c.name;
    EXPECT_TRUE(std::regex_match(res.err, kFatalLine)) << c.name << ": " << res.err;
    EXPECT_NE(res.err.find(" Failed to start ffmpeg for stream key *************-key: \"ffmpeg\": "
                           "executable file not found in PATH" +
                           std::string(c.note) + "\n"),
              std::string::npos)
        << c.name << ": " << res.err;
    EXPECT_TRUE(r.calls().empty()) << c.name << ": the copy in the working dir was run";
  }
}

TEST(Blackbox, EncoderNotStartable) {
  Program r;
  std::filesystem::remove(r.bin / "ffmpeg");
  spit(r.bin / "ffmpeg",
       "\x7f"
       "ELF garbage");
  std::filesystem::permissions(r.bin / "ffmpeg", std::filesystem::perms::owner_all);
  r.config(yamlFor({"abcdefgh"}));
  auto res = r.run();
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find(" Failed to start ffmpeg for stream key ****efgh: " + r.bin.string() +
                         "/ffmpeg: Exec format error\n"),
            std::string::npos)
      << res.err;
}

TEST(Blackbox, DuplicatedKeysStartTwoEncoders) {
  Program r;
  r.config(yamlFor({"same", "same"}));
  auto res = r.run();
  EXPECT_EQ(res.status, 0) << res.err;
  auto calls = r.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], calls[1]);
}

TEST(Blackbox, ReportsGiveEachEncoderItsOwnFile) {
  Program r;
  r.config(yamlFor({"first", "second"}, "print_report: yes\n"));
  auto res = r.run();
  EXPECT_EQ(res.status, 0) << res.err;
  std::vector<std::string> reports;
  for (pid_t p : r.encoderPids()) {
    std::string ffreport = r.callFile(p, ".ffreport");
    reports.push_back(ffreport);
  }
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"file=ffmpeg-%t-stream1.log\n",
                                               "file=ffmpeg-%t-stream2.log\n"}));
  for (const auto& c : r.calls()) {
    ASSERT_EQ(c.size(), 46u);
    EXPECT_EQ(c[3], "-report");
  }
}

TEST(Blackbox, UsersFFREPORTIsKept) {
  Program r;
  r.env = {"FFREPORT=file=mine.log"};
  r.config(yamlFor({"first"}, "print_report: true\n"));
  auto res = r.run();
  EXPECT_EQ(res.status, 0) << res.err;
  auto pids = r.encoderPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(r.callFile(pids[0], ".ffreport"), "file=mine.log\n");
}

// The colour rule on the built program: colour on a terminal unless NO_COLOR or TERM=dumb say
// no, never into a file; the clear sequence always.
TEST(Blackbox, ColourRules) {
  const std::string clear = "\033[H\033[2J";
  const std::string plain = "************key1: fps: 24.50, bitrate: 8000.0kbits/s, speed: 0.98x\n";
  const std::string colored =
      "************key1: fps: \033[32m24.50\033[0m, bitrate: \033[33m8000.0kbits/s\033[0m, speed: "
      "\033[36m0.98x\033[0m\n";
  static const struct {
    const char* name;
    bool terminal;
    std::vector<std::string> env;
    bool wantColor;
  } cases[] = {
      {"terminal", true, {"TERM=xterm"}, true},
      {"terminal, NO_COLOR", true, {"TERM=xterm", "NO_COLOR=1"}, false},
      {"terminal, empty NO_COLOR", true, {"TERM=xterm", "NO_COLOR="}, true},
      {"terminal, TERM=dumb", true, {"TERM=dumb"}, false},
      {"file", false, {"TERM=xterm"}, false},
  };
  for (const auto& c : cases) {
    Program r;
    r.terminal = c.terminal;
    r.env = c.env;
    r.config(yamlFor({"post-stream-key1"}));
    r.start();
    auto res = r.wait();
    EXPECT_EQ(res.status, 0) << c.name << ": " << res.err;
    // Two blocks, two frames; the last one is what stays on the screen.
    ASSERT_GE(res.out.size(), clear.size()) << c.name;
    EXPECT_EQ(res.out.compare(0, clear.size(), clear), 0) << c.name << ": " << res.out;
    std::string last = res.out.substr(res.out.rfind(clear));
    EXPECT_EQ(last, clear + (c.wantColor ? colored : plain)) << c.name;
  }
}

// A reader that went away is no reason to die: the streams and the run go on to their end.
TEST(Blackbox, ClosedStandardOutput) {
  Program r;
  r.closedPipe = true;
  r.config(yamlFor({"post-one", "post-two"}));
  r.start();
  auto res = r.wait();
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
  ASSERT_EQ(r.encoderPids().size(), 2u);
  for (pid_t p : r.encoderPids()) {
    EXPECT_EQ(r.callFile(p, ".response"), "HTTP/1.1 200 OK\n");
  }
}

// The run ends with its streams even while the display cannot finish writing a frame: here its
// second frame (a key of 3000 characters) does not fit the pipe nobody reads.
TEST(Blackbox, BlockedStandardOutputDoesNotHoldTheEnd) {
  Program r;
  r.stuckPipe = true;
  r.config(yamlFor({"post-" + std::string(3000, 'x')}));
  r.start();
  auto res = r.wait();
  EXPECT_EQ(res.status, 0) << "still running when the encoder had ended";
  EXPECT_EQ(res.err, "");
  ASSERT_EQ(r.encoderPids().size(), 1u);
  EXPECT_EQ(r.callFile(r.encoderPids()[0], ".response"), "HTTP/1.1 200 OK\n");
}

// A first run with no config.yaml: the message says what to copy when the example is there, and
// names the program's folder only when that is not where the program was started.
TEST(Blackbox, MissingConfigSaysWhatToDo) {
  for (const auto& c : kMissingConfigCases) {
    Program r;
    if (c.example) spit(r.dir.path / "config.example.yaml", yamlFor({"abcdefgh"}));
    if (c.inProgramFolder) {
      r.exe = (r.dir.path / "multistream").string();
      std::filesystem::copy_file(MULTISTREAM_BIN, r.exe);
    }
    auto res = r.run();
    EXPECT_EQ(res.status, 1) << c.example << c.inProgramFolder;
    ASSERT_GT(res.err.size(), 20u) << c.example << c.inProgramFolder;
    EXPECT_EQ(res.err.substr(20),
              missingConfigMessage(std::filesystem::canonical(r.dir.path).string(), c))
        << c.example << c.inProgramFolder;
    EXPECT_TRUE(r.calls().empty());
  }
}

TEST(Blackbox, ConfigErrorsStartNothing) {
  static const struct {
    const char* name;
    const char* yaml;  // nullptr: no config.yaml at all
    std::string want;  // "DIR" stands for the run's working folder
  } cases[] = {
      {"missing file", nullptr,
       "Error reading config file: open config.yaml: No such file or directory (searched the "
       "working folder DIR, not the program's folder)\n"},
      {"quoted boolean", "streamkeys: [a]\nprint_report: 'yes'\n",
       "Error reading config file: line 2, column 15: cannot decode quoted \"yes\" into "
       "print_report (boolean)\n"},
      {"malformed", "streamkeys: [a\n",
       "Error reading config file: line 2, column 1: did not find expected ',' or ']' (while "
       "parsing a flow sequence at line 1, column 13)\n"},
      // Valid YAML whose "\t" and "\n" would hand the encoder another path.
      {"Windows path in double quotes", "streamkeys: [a]\nvideo_file_path: \"C:\\temp\\new.mp4\"\n",
       "Error reading config file: line 2, column 18: video_file_path holds the control "
       "character U+0009 (in double quotes a backslash starts an escape: write the path in "
       "single quotes, or without quotes)\n"},
      {"colon forgotten", "streamkeys: [a]\nvideo_file_path in.mp4\n",
       "Error reading config file: line 3, column 1: could not find expected ':' (while scanning "
       "a simple key at line 2, column 1)\n"},
  };
  for (const auto& c : cases) {
    Program r;
    if (c.yaml) r.config(c.yaml);
    auto res = r.run();
    EXPECT_EQ(res.status, 1) << c.name;
    EXPECT_TRUE(std::regex_match(res.err, kFatalLine)) << c.name << ": " << res.err;
    ASSERT_GT(res.err.size(), 20u) << c.name;
    std::string want = c.want;
    if (size_t d = want.find("DIR"); d != std::string::npos)
      want.replace(d, 3, std::filesystem::canonical(r.dir.path).string());
    EXPECT_EQ(res.err.substr(20), want) << c.name;
    EXPECT_EQ(res.out, "") << c.name;
    EXPECT_TRUE(r.calls().empty()) << c.name;
  }
}

// A standard stream the program was started without is held by the null device, so that no
// socket or file of the program takes its number: the screen would be written into it, or a
// read of standard input would take a connection's bytes.
TEST(Blackbox, MissingStandardStreamHeldByNullDevice) {
  for (int fd : {0, 1, 2}) {
    Program r;
    r.closedStdin = fd == 0;
    r.closedStdout = fd == 1;
    r.closedStderr = fd == 2;
    r.config(yamlFor({"abcdefgh-hold"}));
    r.start();
    ASSERT_TRUE(blackbox::eventually([&] {
      std::vector<pid_t> pids = r.encoderPids();
      return pids.size() == 1 &&
             fs::exists(r.dir.path / "calls" / (std::to_string(pids[0]) + ".holding"));
    })) << "fd "
        << fd;
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(
                  "/proc/" + std::to_string(r.running.get()) + "/fd/" + std::to_string(fd), ec)
                  .string(),
              "/dev/null")
        << "fd " << fd;
    spit(r.dir.path / "release", "");
    EXPECT_EQ(r.wait().status, 0) << "fd " << fd;
  }
}

}  // namespace
