// The built program reading config.yaml again while fake encoders run: keys added, removed,
// moved and restarted, each stream's number in its report file, and SIGHUP as a reload only
// where no terminal sent it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>

#include "blackbox.h"

namespace {

using blackbox::eventually;
using blackbox::Program;
using blackbox::yamlFor;
namespace fs = std::filesystem;

// The lines on standard error without their time.
std::vector<std::string> linesOf(const std::string& err) {
  static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) lines.push_back(std::regex_replace(l, kStamp, ""));
  return lines;
}

bool alive(pid_t p) { return ::kill(p, 0) == 0; }
bool stillRuns(Program& r) { return ::waitpid(r.running.get(), nullptr, WNOHANG) == 0; }

// The encoder whose last argument (the output address) ends with `key`, of those started now.
std::vector<pid_t> encodersOf(const Program& r, const std::string& key) {
  std::vector<pid_t> found;
  for (pid_t p : r.encoderPids()) {
    std::string args = r.callFile(p, ".args");
    if (args.size() > key.size() + 1 &&
        args.compare(args.size() - key.size() - 1, key.size(), key) == 0)
      found.push_back(p);
  }
  return found;
}

const char* kA = "pace=1-key-aaaa";
const char* kB = "pace=1-key-bbbb";
const char* kC = "pace=1-key-cccc";
const char* kD = "pace=1-key-dddd";

TEST(Reload, SavesAddRemoveAndRestart) {
  Program r;
  r.config(yamlFor({kA, kB}, "reload: true\n"));
  r.start();
  ASSERT_TRUE(eventually([&] { return r.encoderPids().size() == 2; }));
  const pid_t a = encodersOf(r, kA).at(0), b = encodersOf(r, kB).at(0);

  // Added at the end: its encoder starts, named stream 3 for its report file; a and b untouched.
  r.config(yamlFor({kA, kB, kC}, "reload: true\n"));
  ASSERT_TRUE(eventually([&] { return encodersOf(r, kC).size() == 1; }))
      << slurp(r.dir.path / "stderr");
  // Removed, and a moved: b's encoder ends, a and c run on.
  r.config(yamlFor({kC, kA}, "reload: true\n"));
  ASSERT_TRUE(eventually([&] { return !alive(b); })) << slurp(r.dir.path / "stderr");
  const pid_t c = encodersOf(r, kC).at(0);
  EXPECT_TRUE(alive(a) && alive(c));
  EXPECT_EQ(r.encoderPids().size(), 3u);

  // The server changed and reports on: c and a restarted with the new list, one after the
  // other, and d added; each report file named by the stream's number.
  r.config(yamlFor({kC, kA, kD}, "reload: true\nprint_report: true\n")
               .replace(0, std::string("server: rtmp://127.0.0.1:1935/live").size(),
                        "server: rtmp://127.0.0.1:1936/other"));
  ASSERT_TRUE(eventually([&] {
    return encodersOf(r, kA).size() == 2 && encodersOf(r, kC).size() == 2 &&
           encodersOf(r, kD).size() == 1;
  })) << slurp(r.dir.path / "stderr");
  EXPECT_TRUE(eventually([&] { return !alive(a) && !alive(c); }));
  static const struct {
    const char* key;
    const char* ffreport;
  } wants[] = {{kC, "file=ffmpeg-%t-stream3.log\n"},
               {kA, "file=ffmpeg-%t-stream1.log\n"},
               {kD, "file=ffmpeg-%t-stream4.log\n"}};
  for (const auto& w : wants) {
    std::vector<pid_t> ps = encodersOf(r, w.key);
    pid_t p = *std::find_if(ps.begin(), ps.end(), [&](pid_t q) { return q != a && q != c; });
    std::string args = r.callFile(p, ".args");
    EXPECT_NE(args.find("rtmp://127.0.0.1:1936/other/"), std::string::npos)
        << w.key << ": " << args;
    EXPECT_NE(args.find("\n-report\n"), std::string::npos) << w.key;
    EXPECT_EQ(r.callFile(p, ".ffreport"), w.ffreport) << w.key;
  }
  EXPECT_TRUE(stillRuns(r));
  std::vector<std::string> want = {
      "Reloaded config.yaml: 1 added (***********cccc), 0 removed, 0 restarted, 2 kept",
      "Reloaded config.yaml: 0 added, 1 removed (***********bbbb), 0 restarted, 2 kept",
      "Reloaded config.yaml: 1 added (***********dddd), 0 removed, 2 restarted "
      "(***********cccc, ***********aaaa), 0 kept",
  };
  EXPECT_EQ(linesOf(slurp(r.dir.path / "stderr")), want);
  r.killEncoders();
}

// A key added while no encoder can be started (here a file that is no program stands in for
// ffmpeg) waits and tries again, as any later start does, and the other streams go on: only
// the run's own first start may end the run.
TEST(Reload, AddedKeyThatCannotStartWaits) {
  Program r;
  const std::string settings = "reload: true\nrestart_streams: true\n";
  r.config(yamlFor({kA}, settings));
  r.start();
  ASSERT_TRUE(eventually([&] { return r.encoderPids().size() == 1; }));
  const pid_t a = encodersOf(r, kA).at(0);
  const fs::path ffmpeg = r.bin / "ffmpeg";
  fs::remove(ffmpeg);
  spit(ffmpeg, "not a program\n");
  fs::permissions(ffmpeg, fs::perms::owner_all);
  r.config(yamlFor({kA, kC}, settings));
  const std::string failed = "Failed to start ffmpeg for stream key ***********cccc: ";
  ASSERT_TRUE(eventually([&] {
    return slurp(r.dir.path / "stderr").find(failed) != std::string::npos;
  })) << slurp(r.dir.path / "stderr");
  EXPECT_NE(slurp(r.dir.path / "stderr").find("; starting it again in 1 s"), std::string::npos)
      << slurp(r.dir.path / "stderr");
  EXPECT_TRUE(stillRuns(r));
  EXPECT_TRUE(alive(a));
  // The encoder back: the added key starts at its next try.
  fs::remove(ffmpeg);
  fs::create_symlink(FAKE_FFMPEG, ffmpeg);
  EXPECT_TRUE(eventually([&] { return encodersOf(r, kC).size() == 1; }))
      << slurp(r.dir.path / "stderr");
  EXPECT_TRUE(stillRuns(r));
  r.killEncoders();
}

// SIGHUP reloads only a run with no controlling terminal; a terminal's hang-up still ends one.
TEST(Reload, Hangup) {
  static const struct {
    const char* name;
    bool terminal;
    const char* extra;
    const char* line;  // on standard error after the signal; nullptr: the run ends
  } cases[] = {
      {"no terminal", false, "reload: true\n",
       "Reloaded config.yaml: 0 added, 0 removed, 0 restarted, 1 kept"},
      {"no terminal, no reload", false, "",
       "Not reloaded: config.yaml is read again only with reload: true, which takes effect at the "
       "next start"},
      {"a terminal's hang-up", true, "reload: true\n", nullptr},
  };
  for (const auto& c : cases) {
    Program r;
    r.ownSession = true;
    r.terminal = c.terminal;
    r.config(yamlFor({kA}, c.extra));
    r.start();
    ASSERT_TRUE(eventually([&] { return r.encoderPids().size() == 1; })) << c.name;
    ::kill(r.running.get(), SIGHUP);
    if (c.line) {
      EXPECT_TRUE(eventually([&] {
        return linesOf(slurp(r.dir.path / "stderr")) == std::vector<std::string>{c.line};
      })) << c.name
          << ": " << slurp(r.dir.path / "stderr");
      EXPECT_TRUE(stillRuns(r)) << c.name;
    } else {
      int st = 0;
      EXPECT_TRUE(eventually([&] { return ::waitpid(r.running.get(), &st, WNOHANG) > 0; }))
          << c.name;
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << c.name;
      r.running.release();
    }
    r.killEncoders();
  }
}

}  // namespace
