// The supervisor's rules as plain functions: its log's lines and bound, the lines of the
// program's standard error, the mutex name and what it does with a failed run's job.
#include "supervisor_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// One stream fed in every way it may arrive: whole, and cut at every byte.
TEST(SupervisorRules, LineSplitter) {
  static const struct {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"one line", "2026/01/02 03:04:05 FFmpeg error\n", {"2026/01/02 03:04:05 FFmpeg error"}, ""},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}, ""},
      {"a lone CR stays", "a\rb\n", {"a\rb"}, ""},
      {"empty lines", "\n\nx\n", {"", "", "x"}, ""},
      {"no end", "a\nlast", {"a"}, "last"},
      {"nothing", "", {}, ""},
      {"non-ASCII", "Vid\xc3\xa9o\n", {"Vid\xc3\xa9o"}, ""},
      {"a line of exactly the limit",
       std::string(kMaxLogLine, 'x') + "\n",
       {std::string(kMaxLogLine, 'x')},
       ""},
      {"a line past the limit in pieces",
       std::string(kMaxLogLine + 5, 'y') + "\n",
       {std::string(kMaxLogLine, 'y'), "yyyyy"},
       ""},
      {"no line end at all, past the limit",
       std::string(2 * kMaxLogLine + 1, 'z'),
       {std::string(kMaxLogLine, 'z'), std::string(kMaxLogLine, 'z')},
       "z"},
  };
  for (const auto& c : cases) {
    {
      LineSplitter whole;
      EXPECT_EQ(whole.feed(c.stream), c.lines) << "case: " << c.name << ", whole";
      EXPECT_EQ(whole.rest(), c.rest) << "case: " << c.name << ", whole";
      EXPECT_EQ(whole.rest(), "") << "case: " << c.name << ", rest taken once";
    }
    LineSplitter bytes;
    std::vector<std::string> got;
    for (char ch : c.stream) {
      for (std::string& l : bytes.feed(std::string_view(&ch, 1))) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines) << "case: " << c.name << ", byte by byte";
    EXPECT_EQ(bytes.rest(), c.rest) << "case: " << c.name << ", byte by byte";
  }
}

TEST(SupervisorRules, LogLine) {
  std::tm t = timeOf(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(logLine(t, "multistream.exe ended"), "2026-01-02 03:04:05 multistream.exe ended\n");
  EXPECT_EQ(logLine(t, ""), "2026-01-02 03:04:05 \n");
}

TEST(SupervisorRules, MustRotate) {
  static const struct {
    const char* name;
    uint64_t size, adding;
    bool rotate;
  } cases[] = {
      {"empty log", 0, 10, false},
      {"fits", 100, 10, false},
      {"exactly full", kLogLimit - 10, 10, false},
      {"one byte past", kLogLimit - 10, 11, true},
      {"already past (a log left by another)", kLogLimit + 1, 1, true},
      {"one line longer than the limit, empty log", 0, kLogLimit * 2, false},
      {"one line longer than the limit, log in use", 1, kLogLimit * 2, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mustRotate(c.size, c.adding), c.rotate) << "case: " << c.name;
}

TEST(SupervisorRules, MutexName) {
  std::wstring a = supervisorMutexName(L"\\\\?\\C:\\STREAMS\\CHANNEL A");
  EXPECT_EQ(a, supervisorMutexName(L"\\\\?\\C:\\STREAMS\\CHANNEL A"));
  EXPECT_EQ(a.rfind(L"Global\\multistream-supervisor-", 0), 0u);
  EXPECT_EQ(a.size(), std::wstring(L"Global\\multistream-supervisor-").size() + 16);
  // Only the namespace's backslash: any other would name a namespace that does not exist.
  EXPECT_EQ(a.find(L'\\', 7), std::wstring::npos);
  EXPECT_NE(a, supervisorMutexName(L"\\\\?\\C:\\STREAMS\\CHANNEL B"));
  EXPECT_NE(a, supervisorMutexName(L"\\\\?\\C:\\STREAMS"));
  // Folders that differ only past the low byte of one UTF-16 unit: "\u0141" (Ł) and "\u0241"
  // share theirs with "A".
  for (wchar_t c : {wchar_t(0x0141), wchar_t(0x0241)})
    EXPECT_NE(a, supervisorMutexName(std::wstring(L"\\\\?\\C:\\STREAMS\\CHANNEL ") + c))
        << "U+" << std::hex << unsigned(c);
  // However long the path, the name fits in MAX_PATH.
  EXPECT_EQ(supervisorMutexName(std::wstring(32000, L'X')).size(), a.size());
}

// A failed run's job as the supervisor sees it: each operation recorded in order, and the job
// empty only once its processes have had the time to end after being told to.
struct RecordedJob {
  std::vector<std::string> ops;
  bool emptyAtFirst = false;  // the job's report came with the program's end
  bool endsWhenTold = true;   // its processes end once terminated
  bool interrupted = false;   // Ctrl-C during the pause
  bool terminated = false;

  FailedRunJob failedRunJob() {
    FailedRunJob j;
    j.waitUntilEmpty = [this](uint32_t ms) {
      ops.push_back("wait " + std::to_string(ms));
      return emptyAtFirst || (terminated && endsWhenTold);
    };
    j.terminate = [this] {
      ops.push_back("terminate");
      terminated = true;
    };
    j.close = [this] { ops.push_back("close"); };
    j.pause = [this](uint32_t ms) {
      ops.push_back("pause " + std::to_string(ms));
      return interrupted;
    };
    j.log = [this](const std::string& line) { ops.push_back("log " + line); };
    return j;
  }
};

// After a failed run nothing of it may be running when the next starts: a job not yet empty is
// terminated and then waited for, since TerminateJobObject returns before its processes end.
TEST(SupervisorRules, AfterFailedRun) {
  using V = std::vector<std::string>;
  const std::string ended = "log multistream-supervisor: multistream.exe ended with exit status 1";
  const std::string again = "log multistream-supervisor: starting again in 10 s (Ctrl-C stops)";
  static const struct {
    const char* name;
    bool emptyAtFirst, endsWhenTold, interrupted;
    bool restart;
  } cases[] = {
      {"the job's report comes with the end", true, true, false, true},
      {"encoders left running", false, true, false, true},
      {"encoders that do not end", false, false, false, true},
      {"Ctrl-C during the pause", true, true, true, false},
  };
  const V want[] = {
      {"wait 250", ended + "; no process of the run left", "close", again, "pause 10000"},
      {"wait 250", ended + "; ending its encoders still running", "terminate", "wait 30000",
       "close", again, "pause 10000"},
      {"wait 250", ended + "; ending its encoders still running", "terminate", "wait 30000",
       "log multistream-supervisor: processes of the run still there after 30 s", "close", again,
       "pause 10000"},
      {"wait 250", ended + "; no process of the run left", "close", again, "pause 10000",
       "log multistream-supervisor: stopped by Ctrl-C"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    RecordedJob job;
    job.emptyAtFirst = c.emptyAtFirst;
    job.endsWhenTold = c.endsWhenTold;
    job.interrupted = c.interrupted;
    EXPECT_EQ(afterFailedRun(1, job.failedRunJob()), c.restart) << "case: " << c.name;
    EXPECT_EQ(job.ops, want[i]) << "case: " << c.name;
  }
}

// The status as the log shows it, hexadecimal for a crash.
TEST(SupervisorRules, AfterFailedRunNamesTheStatus) {
  RecordedJob job;
  job.emptyAtFirst = true;
  afterFailedRun(0xC0000005u, job.failedRunJob());
  ASSERT_GE(job.ops.size(), 2u);
  EXPECT_EQ(job.ops[1],
            "log multistream-supervisor: multistream.exe ended with exit status 3221225477 "
            "(0xC0000005); no process of the run left");
}

}  // namespace
