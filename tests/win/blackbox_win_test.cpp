// multistream.exe under Wine against the fake ffmpeg.exe: the search of PATH and PATHEXT, the
// arguments as the encoder reads them back, exit statuses, the progress report on the screen,
// the refused batch file and the handles an encoder inherits.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../progress_capture.h"
#include "handle_win.h"
#include "harness.h"
#include "multistream.h"
#include "socket.h"
#include "stream.h"
#include "utf16.h"

namespace {

namespace fs = std::filesystem;

// A path of the Linux build as Wine shows it: the root is drive Z:.
fs::path fromBuild(std::string unixPath) {
  std::replace(unixPath.begin(), unixPath.end(), '/', '\\');
  return fs::path(toUtf16("Z:" + unixPath));
}

// A fresh folder that is removed with everything in it at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() /
           (L"multistream-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++n));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One run of multistream.exe in its own temp folder, in the shape of blackbox.h's: `bin` (a
// folder of the run, with a space in its name) holds the encoders and leads PATH.
struct Program {
  TempDir dir;
  fs::path bin = dir.path / L"bin dir";
  std::wstring path;              // PATH
  std::vector<std::wstring> env;  // extra "NAME=value" entries
  std::wstring stdoutPipe;        // standard output on a named pipe of this name, not a file
  fs::path exe = fromBuild(MULTISTREAM_EXE);  // the program, or a copy of it somewhere else
  ScopedHandle process;
  ScopedFile pipe;  // the read end of stdoutPipe
  std::thread reader;
  std::string piped;

  Program() {
    fs::create_directories(bin);
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    path = bin.wstring() + L";" + sys;
  }
  ~Program() {
    if (process.ok()) TerminateProcess(process.get(), 99);
    if (reader.joinable()) reader.join();
  }

  void addEncoder(const fs::path& where, const wchar_t* name = L"ffmpeg.exe") {
    fs::copy_file(fromBuild(FAKE_FFMPEG), where / name, fs::copy_options::overwrite_existing);
  }
  void config(const std::string& yaml) { spit(dir.path / L"config.yaml", yaml); }

  // Starts the program with standard output into a file of the folder (or the pipe) and
  // standard error into another.
  void start() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    ScopedFile out;
    if (stdoutPipe.empty()) {
      out.reset(CreateFileW((dir.path / L"stdout").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                            CREATE_ALWAYS, 0, nullptr));
    } else {
      std::wstring name = L"\\\\.\\pipe\\" + stdoutPipe;
      pipe.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                  0, 65536, 0, nullptr));
      out.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
      // Reads until the program's end closes the last writer.
      reader = std::thread([this] {
        char buf[4096];
        DWORD n;
        while (ReadFile(pipe.get(), buf, sizeof buf, &n, nullptr) && n > 0) piped.append(buf, n);
      });
    }
    ScopedFile err(CreateFileW((dir.path / L"stderr").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                               CREATE_ALWAYS, 0, nullptr));
    std::wstring block;
    wchar_t* cur = GetEnvironmentStringsW();
    for (const wchar_t* p = cur; *p; p += wcslen(p) + 1) {
      std::wstring e = p;
      // Wine passes on the Linux environment: what the colour rule or the search reads is ours.
      bool drop = false;
      for (const wchar_t* name : {L"PATH=", L"PATHEXT=", L"FFREPORT=", L"NO_COLOR=", L"TERM="})
        drop = drop || _wcsnicmp(p, name, wcslen(name)) == 0;
      if (!drop) block += e + L'\0';
    }
    FreeEnvironmentStringsW(cur);
    block += L"PATH=" + path + L'\0';
    for (const std::wstring& e : env) block += e + L'\0';
    block += L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out.get();
    si.hStdError = err.get();
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"multistream";
    if (CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, block.data(), dir.path.c_str(), &si, &pi)) {
      process.reset(pi.hProcess);
      ScopedHandle thread(pi.hThread);
    }
  }

  // Waits for the program to end; ends it and gives status -1 if it has not within `limitMs`
  // (a deadline for a hung run only: no test depends on timing).
  Result wait(DWORD limitMs = 30000) {
    Result r;
    if (process.ok()) {
      if (WaitForSingleObject(process.get(), limitMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 99);
        WaitForSingleObject(process.get(), INFINITE);
      } else {
        DWORD code;
        if (GetExitCodeProcess(process.get(), &code)) r.status = code;
      }
      process.reset();
    }
    if (reader.joinable()) reader.join();
    pipe.reset();
    r.out = stdoutPipe.empty() ? slurp(dir.path / L"stdout") : piped;
    r.err = slurp(dir.path / L"stderr");
    // Whatever a test runs, the program never gives a key away.
    for (const std::string& secret : leakedSecrets(r, slurp(dir.path / L"config.yaml")))
      ADD_FAILURE() << "the program wrote \"" << secret << "\" of a key";
    return r;
  }

  Result run() {
    start();
    return wait();
  }

  // The records of the encoders' calls with `suffix`, one text per encoder without the line end
  // of its last line, in start order of pid.
  std::vector<std::string> records(const std::wstring& suffix) const {
    std::vector<std::string> all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path / L"calls", ec)) {
      if (e.path().extension() != suffix) continue;
      std::string text = slurp(e.path());
      if (!text.empty() && text.back() == '\n') text.pop_back();
      all.push_back(text);
    }
    return all;
  }
};

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

const std::regex kFatalLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)");

TEST(WindowsBlackbox, ArgumentsArriveExactly) {
  static const struct {
    const char* name;
    std::string key, video;
  } cases[] = {
      {"spaces", "key with spaces", "C:\\My Videos\\in put.mp4"},
      {"quotes", "say \"hi\" \"", "\"quoted\".mp4"},
      {"backslashes", "back\\\\slash\\", "C:\\videos\\\\"},
      {"cmd characters", "a&b|c%PATH%^d", "v&w|%x%^y.mp4"},
      // A tab, which needs quotes on the command line, no longer gets this far: the
      // configuration refuses control characters (ControlCharactersRefused below).
      {"non-ASCII", "cl\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x8e\xa5", "vid\xc3\xa9o \xe6\x98\xa0.mp4"},
      {"empty video path", "plain-key", ""},
  };
  for (const auto& c : cases) {
    Program p;
    p.addEncoder(p.bin);
    p.config(yamlFor({c.key}, "", 0, c.video));
    Result r = p.run();
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    std::vector<std::string> calls = p.records(L".argv");
    ASSERT_EQ(calls.size(), 1u) << c.name;
    std::vector<std::string> args = splitNul(calls[0]);
    ASSERT_EQ(args.size(), 45u) << c.name;
    // Exactly the list the program built; only the port of the progress address is the run's.
    std::string url = args[2].substr(0, args[2].find("?"));
    EXPECT_EQ(url.substr(0, 17), "http://localhost:") << c.name;
    EXPECT_EQ(args, buildCmdArgs(url, c.video, "rtmp://127.0.0.1:1935/live", false, c.key))
        << c.name;
    EXPECT_EQ(args[9], c.video) << c.name;
    EXPECT_EQ(args[44], "rtmp://127.0.0.1:1935/live/" + c.key) << c.name;
    EXPECT_EQ(p.records(L".ffreport"), std::vector<std::string>{"<unset>"}) << c.name;
  }
}

TEST(WindowsBlackbox, ReportFileNamedByPosition) {
  Program p;
  p.addEncoder(p.bin);
  p.config(yamlFor({"one", "two"}, "print_report: true\n"));
  Result r = p.run();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> reports = p.records(L".ffreport");
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports,
            (std::vector<std::string>{"file=ffmpeg-%t-stream1.log", "file=ffmpeg-%t-stream2.log"}));
}

// The user's own FFREPORT reaches the encoder as it is, non-ASCII included: the environment
// block is UTF-16 end to end.
TEST(WindowsBlackbox, UsersReportSettingKept) {
  Program p;
  p.addEncoder(p.bin);
  p.env = {L"FFREPORT=file=rapport-\u00e9t\u00e9-\u6620.log"};
  p.config(yamlFor({"one"}, "print_report: true\n"));
  Result r = p.run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.records(L".ffreport"),
            std::vector<std::string>{"file=rapport-\xc3\xa9t\xc3\xa9-\xe6\x98\xa0.log"});
}

TEST(WindowsBlackbox, ExitStatuses) {
  static const struct {
    const char* key;
    int64_t status;
    const char* why;  // nullptr: no message
  } cases[] = {
      {"abcdefgh-exit=0", 0, nullptr},
      {"abcdefgh-exit=3", 1, "exit status 3"},
      {"abcdefgh-exit=255", 1, "exit status 255"},
      {"abcdefgh-exit=3221225477", 1,
       "exit status 3221225477 (0xC0000005)"},  // an access violation
  };
  for (const auto& c : cases) {
    Program p;
    p.addEncoder(p.bin);
    p.config(yamlFor({c.key}));
    Result r = p.run();
    EXPECT_EQ(r.status, c.status) << c.key << ": " << r.err;
    if (!c.why) {
      EXPECT_EQ(r.err, "") << c.key;
      continue;
    }
    EXPECT_TRUE(std::regex_match(r.err, kFatalLine)) << c.key << ": " << r.err;
    EXPECT_NE(r.err.find(" FFmpeg error for stream key " + keyLabel(c.key) + ": " + c.why + "\n"),
              std::string::npos)
        << c.key << ": " << r.err;
  }
}

// A key or path with a control character, as "\t" in double quotes makes one: refused before
// any encoder starts.
TEST(WindowsBlackbox, ControlCharactersRefused) {
  static const struct {
    const char* name;
    std::string key, video, want;  // key and video as written in double quotes
  } cases[] = {
      {"tab in a key", "tab\\tkey", "in.mp4",
       "line 5, column 5: streamkeys entry holds the control character U+0009"},
      {"tab in the video path", "plain-key", "C:\\\\temp\\tnew.mp4",
       "line 2, column 18: video_file_path holds the control character U+0009"},
  };
  for (const auto& c : cases) {
    Program p;
    p.addEncoder(p.bin);
    p.config("server: rtmp://127.0.0.1:1935/live\nvideo_file_path: \"" + c.video +
             "\"\nprogress_port: 0\nstreamkeys:\n  - \"" + c.key + "\"\n");
    Result r = p.run();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(std::regex_match(r.err, kFatalLine)) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(" Error reading config file: " + c.want +
                         " (in double quotes a backslash starts an escape: write the path in "
                         "single quotes, or without quotes)\n"),
              std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_TRUE(p.records(L".args").empty()) << c.name;
  }
}

// A first run with no config.yaml, as from the zip: the message says what to copy when the
// example is there, and names the program's folder only when that is not the working folder.
TEST(WindowsBlackbox, MissingConfigSaysWhatToDo) {
  for (const auto& c : kMissingConfigCases) {
    Program p;
    p.addEncoder(p.bin);
    if (c.example) spit(p.dir.path / L"config.example.yaml", yamlFor({"abcdefgh"}));
    if (c.inProgramFolder) {
      fs::copy_file(p.exe, p.dir.path / L"multistream.exe");
      p.exe = p.dir.path / L"multistream.exe";
    }
    Result r = p.run();
    EXPECT_EQ(r.status, 1) << c.example << c.inProgramFolder;
    EXPECT_TRUE(std::regex_match(r.err, kFatalLine)) << r.err;
    ASSERT_GT(r.err.size(), 20u) << c.example << c.inProgramFolder;
    EXPECT_EQ(r.err.substr(20), missingConfigMessage(toUtf8(p.dir.path.wstring()), c))
        << c.example << c.inProgramFolder;
    EXPECT_TRUE(p.records(L".args").empty()) << c.example << c.inProgramFolder;
  }
}

// No ffmpeg on PATH: none at all, one only in the working folder, one in a relative PATH entry,
// one in a folder written with a space before it. The message names a skipped entry.
TEST(WindowsBlackbox, EncoderNotFound) {
  static const struct {
    const char* name;
    const char* note;  // after "not found in %PATH%"
  } cases[] = {
      {"missing", ""},
      {"working folder", ""},
      {"relative PATH entry", " (1 entry of PATH skipped as not a full path: \"rel\")"},
      {"space before the folder",
       " (1 entry of PATH skipped as not a full path: \" BIN\", which "
       "has spaces around it)"},
  };
  for (const auto& c : cases) {
    Program p;
    std::string name = c.name, note = c.note;
    if (name == "working folder") p.addEncoder(p.dir.path);
    if (name == "relative PATH entry") {
      fs::create_directories(p.dir.path / L"rel");
      p.addEncoder(p.dir.path / L"rel");
      p.path = L"rel;" + p.path;
    }
    if (name == "space before the folder") {
      p.addEncoder(p.bin);
      p.path = L" " + p.path;
      note.replace(note.find("BIN"), 3, toUtf8(p.bin.wstring()));
    }
    p.config(yamlFor({"abcdefgh"}));
    Result r = p.run();
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(std::regex_match(r.err, kFatalLine)) << name << ": " << r.err;
    EXPECT_NE(r.err.find(" Failed to start ffmpeg for stream key ****efgh: \"ffmpeg\": "
                         "executable file not found in %PATH%" +
                         note + "\n"),
              std::string::npos)
        << name << ": " << r.err;
    EXPECT_TRUE(p.records(L".args").empty()) << name;
  }
}

// An ffmpeg.exe whose full path is longer than Windows starts programs from: the message says
// so, rather than that the file, which is there, was not found. One just short enough runs.
TEST(WindowsBlackbox, LongPathToEncoder) {
  for (size_t want : {259u, 266u}) {
    Program p;
    // bin\ then folders of "d...", so that bin\...\ffmpeg.exe has `want` characters.
    fs::path deep = p.bin;
    size_t total = deep.wstring().size() + std::wcslen(L"\\ffmpeg.exe");
    while (total < want) {
      size_t gap = want - total;
      size_t n = std::min<size_t>(gap - 1, 100);
      // Never a gap of one left, which no folder ("\" and a name) fills: the temp folder's
      // length, which holds our process id, decides where the last folders fall.
      if (n > 1 && gap - (n + 1) == 1) --n;
      if (n == 0) n = 1;
      deep /= std::wstring(n, L'd');
      total += n + 1;
    }
    fs::create_directories(deep);
    p.addEncoder(deep);
    std::wstring exe = (deep / L"ffmpeg.exe").wstring();
    ASSERT_EQ(exe.size(), want);
    p.path = deep.wstring() + L";" + p.path;
    p.config(yamlFor({"abcdefgh"}));
    Result r = p.run();
    if (want < 260) {
      EXPECT_EQ(r.status, 0) << want << ": " << r.err;
      EXPECT_EQ(p.records(L".args").size(), 1u) << want;
      continue;
    }
    EXPECT_EQ(r.status, 1) << want;
    EXPECT_TRUE(std::regex_match(r.err, kFatalLine)) << want << ": " << r.err;
    // The extension as PATHEXT writes it.
    EXPECT_NE(r.err.find(" Failed to start ffmpeg for stream key ****efgh: " +
                         toUtf8(deep.wstring()) + "\\ffmpeg.EXE" +
                         ": path too long for Windows to start it (266 characters; at most 259 "
                         "work): put ffmpeg in a folder with a shorter path\n"),
              std::string::npos)
        << r.err;
  }
}

// PATHEXT decides which file is the encoder: a renamed copy is found through it.
TEST(WindowsBlackbox, FoundThroughPathext) {
  Program p;
  p.addEncoder(p.bin, L"ffmpeg.run");
  p.env = {L"PATHEXT=.RUN;.EXE"};
  p.config(yamlFor({"abcdefgh"}));
  // CreateProcess runs any PE file whatever its extension.
  Result r = p.run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.records(L".args").size(), 1u);
}

// A batch file named ffmpeg runs through cmd.exe, where "&" would start a second command.
TEST(WindowsBlackbox, BatchFileRefused) {
  for (const wchar_t* name : {L"ffmpeg.cmd", L"ffmpeg.bat"}) {
    Program p;
    spit(p.bin / name, "@echo ran> ran.txt\r\n");
    const std::string key = "abcd&echo pwned> pwned.txt";
    p.config(yamlFor({key}));
    Result r = p.run();
    std::string n = toUtf8(name);
    EXPECT_EQ(r.status, 1) << n;
    EXPECT_NE(r.err.find(" Failed to start ffmpeg for stream key " + keyLabel(key) + ": "),
              std::string::npos)
        << n << ": " << r.err;
    EXPECT_NE(r.err.find("not run: a .bat or .cmd runs through cmd.exe"), std::string::npos)
        << n << ": " << r.err;
    EXPECT_FALSE(fs::exists(p.dir.path / L"pwned.txt")) << n;
    EXPECT_FALSE(fs::exists(p.dir.path / L"ran.txt")) << n;
  }
}

TEST(WindowsBlackbox, ChunkedReportOnScreen) {
  Program p;
  p.addEncoder(p.bin);
  p.config(yamlFor({"stream-post"}));
  Result r = p.run();
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard output is a file: no colour, lines end with LF alone.
  EXPECT_EQ(r.out,
            "\033[H\033[2J*******post: fps: 25.00, bitrate: 8000.0kbits/s, speed: 1x\n"
            "\033[H\033[2J*******post: fps: 24.50, bitrate: 8000.0kbits/s, speed: 0.98x\n");
  EXPECT_EQ(p.records(L".response"), std::vector<std::string>{"HTTP/1.1 200 OK"});
}

// Real releases' reports (tests/data) as ffmpeg.exe writes them under Wine, each chunk in three
// writes, and the connection reset right after the answer: every record reaches the screen, the
// last one too, the other stream goes on to its end, and nothing is reported.
TEST(WindowsBlackbox, CapturedReportsResetAfterTheAnswer) {
  for (const char* file :
       {"ffmpeg-5.1.9.progress", "ffmpeg-7.1.5.progress", "ffmpeg-9.0.2.progress"}) {
    fs::path where = fromBuild(std::string(CAPTURE_DIR) + "/" + file);
    capture::Capture c;
    ASSERT_EQ(capture::readCapture(where.string(), &c).message(), "") << file;
    std::vector<std::string> lines;
    for (const std::string& rec : capture::recordsOf(c.body, capture::kKey)) {
      std::string v = rec.substr(rec.find('|') + 1);
      std::string fps = v.substr(0, v.find('|'));
      v = v.substr(fps.size() + 1);
      lines.push_back(keyLabel(capture::kKey) + ": fps: " + fps + ", bitrate: " +
                      v.substr(0, v.find('|')) + ", speed: " + v.substr(v.find('|') + 1) + "\n");
    }
    ASSERT_GE(lines.size(), 2u) << file;

    Program p;
    p.addEncoder(p.bin);
    p.env.push_back(L"FAKE_REPLAY=" + where.wstring());
    // The other stream's second half waits for the replay's end ("release").
    const std::string other = "other-post-hold";
    p.config(yamlFor({capture::kKey, other}));
    Result r = p.run();
    EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    EXPECT_EQ(r.err, "") << file;
    // The capture's line of each frame, repeats (frames drawn for the other stream) dropped.
    std::vector<std::string> shown;
    const std::string clear = "\033[H\033[2J";
    for (size_t at = 0;
         (at = r.out.find(clear + keyLabel(capture::kKey), at)) != std::string::npos;) {
      at += clear.size();
      std::string line = r.out.substr(at, r.out.find('\n', at) + 1 - at);
      if (shown.empty() || shown.back() != line) shown.push_back(line);
    }
    EXPECT_EQ(shown, lines) << file;
    EXPECT_EQ(
        r.out.substr(r.out.rfind(clear) + clear.size()),
        lines.back() + keyLabel(other) + ": fps: 24.50, bitrate: 8000.0kbits/s, speed: 0.98x\n")
        << file;
    EXPECT_EQ(p.records(L".response"),
              (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}))
        << file;
  }
}

// The pipe of an MSYS or Cygwin terminal counts as a terminal: colour on. Another pipe does not.
TEST(WindowsBlackbox, TerminalPipeGetsColour) {
  static const struct {
    const wchar_t* pipe;
    bool colour;
  } cases[] = {
      {L"msys-1888ae32e00d56aa-pty0-to-master", true},
      {L"cygwin-e022582115c10879-pty3-to-master", true},
      {L"some-other-pipe", false},
  };
  for (const auto& c : cases) {
    Program p;
    p.addEncoder(p.bin);
    p.stdoutPipe = c.pipe;
    p.config(yamlFor({"stream-post"}));
    Result r = p.run();
    std::string n = toUtf8(c.pipe);
    EXPECT_EQ(r.status, 0) << n << ": " << r.err;
    std::string colored =
        "\033[H\033[2J*******post: fps: \033[32m25.00\033[0m, bitrate: \033[33m8000.0kbits/s"
        "\033[0m, speed: \033[36m1x\033[0m\n";
    std::string plain = "\033[H\033[2J*******post: fps: 25.00, bitrate: 8000.0kbits/s, speed: 1x\n";
    EXPECT_EQ(r.out.substr(0, (c.colour ? colored : plain).size()), c.colour ? colored : plain)
        << n;
  }
}

// The fake lists the handles it inherited; a control run shows the listing sees a leaked socket.
TEST(WindowsBlackbox, EncoderInheritsOnlyStandardHandles) {
  {
    Program p;
    p.addEncoder(p.bin);
    p.config(yamlFor({"one-handles", "two-post-handles"}));
    Result r = p.run();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lists = p.records(L".handles");
    ASSERT_EQ(lists.size(), 2u);
    for (const std::string& l : lists) EXPECT_EQ(l, "") << "inherited:\n" << l;
  }
  // The control: an inheritable socket, inherited by a child started without a handle list.
  Program p;
  p.addEncoder(p.bin);
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  OwnedSocket s(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0));
  ASSERT_TRUE(s.ok());
  SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  std::wstring exe = (p.bin / L"ffmpeg.exe").wstring();
  std::wstring cmd = L"ffmpeg x/control-handles";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             p.dir.path.c_str(), &si, &pi));
  ScopedHandle process(pi.hProcess), thread(pi.hThread);
  WaitForSingleObject(process.get(), 30000);
  std::vector<std::string> lists = p.records(L".handles");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_NE(lists[0].find(std::to_string(static_cast<uintptr_t>(s.get())) + " pipe "),
            std::string::npos)
      << lists[0];
}

}  // namespace
