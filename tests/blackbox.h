// Runs the built program in a temp folder, with the fake encoder (tests/fake_ffmpeg.cpp) on PATH
// as "ffmpeg".
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_posix.h"
#include "owner.h"
#include "testing.h"

namespace blackbox {

namespace fs = std::filesystem;

// Polls `done` every 20 ms for up to 30 s; returns its last answer.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

using ::Result;
using ::yamlFor;

// A fresh folder that is removed with everything in it at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "multistream-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One run of the program in its own temp folder. `bin` (a folder of the run) holds "ffmpeg",
// a link to the fake encoder, and comes first on PATH.
struct Program {
  TempDir dir;
  fs::path bin = dir.path / "bin";
  std::string path = bin.string() + ":/usr/bin:/bin";
  std::vector<std::string> env;  // extra "NAME=value" entries
  bool terminal = false;         // standard output on a pseudo-terminal instead of a file
  // A session of its own (setsid): without a controlling terminal, or, with `terminal`, with that
  // pseudo-terminal as its controlling terminal, as a shell's job has; else the test's own.
  bool ownSession = false;
  bool closedPipe = false;  // standard output on a pipe that nobody reads
  // Standard output on a pipe of 4 KiB that the test holds open and never reads, so that a
  // write of more blocks.
  bool stuckPipe = false;
  Descriptor stuckRead;
  // Standard output on a pipe that the test reads, keeping only the last few MiB: for runs that
  // draw more than a file should hold.
  bool tailPipe = false;
  // With the tail pipe: a pipe of 4 KiB read 256 bytes at a time with this pause between reads,
  // a screen that is slow to take its frames.
  int readPauseMs = 0;
  // With the tail pipe: a pipe of 4 KiB that nobody reads until readTail() is called.
  bool holdTail = false;
  std::atomic<bool> tailHeld{true};
  bool closedStdout = false;  // started with no standard output at all
  bool closedStdin = false;   // nor standard input
  bool closedStderr = false;  // nor standard error
  // When set, the soft limit on its stack in KiB (ulimit -s): every thread it starts then asks
  // for a stack of that size.
  rlim_t stackKiB = 0;
  std::string exe = MULTISTREAM_BIN;  // the program, or a copy of it somewhere else
  // The program while it runs: killed and reaped if the test ends before it does.
  struct RunningTraits {
    using Handle = pid_t;
    static pid_t invalid() { return -1; }
    static void close(pid_t p) { ::kill(p, SIGKILL), ::waitpid(p, nullptr, 0); }
  };
  Owner<RunningTraits> running;
  std::string scraped;   // every answer of scrape(), scanned for the keys as the output is
  Descriptor ptyMaster;  // the terminal's master side, or the read end of the tail pipe
  std::thread ptyReader;
  std::string ptyOut;

  explicit Program(const char* encoder = FAKE_FFMPEG) {
    fs::create_directories(bin);
    fs::create_symlink(encoder, bin / "ffmpeg");
  }
  ~Program() {
    readTail();
    running.reset();  // before the join: the terminal's reader ends with the program
    if (ptyReader.joinable()) ptyReader.join();
    killEncoders();
  }

  void config(const std::string& yaml) { spit(dir.path / "config.yaml", yaml); }

  // Starts the program with standard output and error into files of the folder.
  void start() {
    int ptySlave = -1;
    if (terminal) {
      termios raw{};
      cfmakeraw(&raw);  // bytes as written: no "\n" to "\r\n"
      int master;
      if (::openpty(&master, &ptySlave, nullptr, &raw, nullptr) != 0) return;
      ptyMaster.reset(master);
    }
    int pipeEnds[2] = {-1, -1};
    if (tailPipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return;
      ptyMaster.reset(ends[0]);
      ptySlave = ends[1];
      if (readPauseMs > 0 || holdTail) ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    }
    if (closedPipe || stuckPipe) {
      if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
      if (closedPipe) ::close(pipeEnds[0]);
      if (stuckPipe) {
        stuckRead.reset(pipeEnds[0]);
        ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
      }
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path.c_str()) != 0) _exit(127);
      if (ownSession) {
        ::setsid();
        if (terminal && ::ioctl(ptySlave, TIOCSCTTY, 0) != 0) _exit(127);
      }
      int out = terminal || tailPipe      ? ptySlave
                : closedPipe || stuckPipe ? pipeEnds[1]
                                          : ::open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (closedStdout) {
        ::close(1);
      } else {
        ::dup2(out, 1);
      }
      if (closedStderr) {
        ::close(2);
      } else {
        ::dup2(err, 2);
      }
      if (closedStdin) ::close(0);
      if (stackKiB) {
        rlimit limit{};
        ::getrlimit(RLIMIT_STACK, &limit);
        limit.rlim_cur = stackKiB * 1024;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
          limit.rlim_max = limit.rlim_cur;
        if (::setrlimit(RLIMIT_STACK, &limit) != 0) _exit(127);
      }
      ::setenv("PATH", path.c_str(), 1);
      ::unsetenv("FFREPORT");
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execl(exe.c_str(), "multistream", static_cast<char*>(nullptr));
      _exit(127);
    }
    running.reset(pid);
    if (closedPipe || stuckPipe) ::close(pipeEnds[1]);
    if (terminal || tailPipe) {
      ::close(ptySlave);
      // Reads until the program's end closes the terminal's last writer (EIO).
      ptyReader = std::thread([this] {
        while (holdTail && tailHeld) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char buf[4096];
        size_t size = readPauseMs > 0 ? 256 : sizeof buf;
        ssize_t n;
        while ((n = ::read(ptyMaster.get(), buf, size)) > 0 || (n < 0 && errno == EINTR)) {
          if (n > 0) ptyOut.append(buf, static_cast<size_t>(n));
          if (readPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(readPauseMs));
          if (ptyOut.size() > (8u << 20)) ptyOut.erase(0, ptyOut.size() - (4u << 20));
        }
        ptyMaster.reset();
      });
    }
  }

  // With holdTail: the tail pipe is read from now on.
  void readTail() { tailHeld = false; }

  // Waits for the program to end; kills it and returns status -1 if it has not within `limit`.
  Result wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    Result r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (::waitpid(running.get(), &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        running.reset();
        st = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    running.release();  // reaped
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (ptyReader.joinable()) ptyReader.join();
    r.out = terminal || tailPipe ? ptyOut : slurp(dir.path / "stdout");
    r.err = slurp(dir.path / "stderr");
    // Whatever a test runs, the program never gives a key away.
    for (const std::string& secret : leakedSecrets(r, slurp(dir.path / "config.yaml"), scraped))
      ADD_FAILURE() << "the program wrote \"" << secret << "\" of a key";
    return r;
  }

  Result run() {
    start();
    return wait();
  }

  // The whole answer (head and body) to `request` on a fresh connection to the metrics port,
  // "" when nothing answers there.
  std::string scrape(int port, const std::string& request = "GET /metrics HTTP/1.1\r\n") {
    LoopbackClient c(port);
    if (!c.ok()) return "";
    std::string got;
    if (c.send(request + "Host: localhost\r\n\r\n")) got = c.readResponse();
    scraped += got;
    return got;
  }

  // What each fake encoder was started with, one list of arguments per encoder.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> all;
    for (pid_t p : encoderPids()) {
      std::vector<std::string> args;
      std::istringstream in(callFile(p, ".args"));
      for (std::string line; std::getline(in, line);) args.push_back(line);
      all.push_back(args);
    }
    return all;
  }

  // What encoder `pid` wrote into ./calls/PID`ext`.
  std::string callFile(pid_t pid, const char* ext) const {
    return slurp(dir.path / "calls" / (std::to_string(pid) + ext));
  }

  // The port of the progress target that encoder `pid` was given ("-progress
  // http://localhost:PORT/progress?stream_key=KEY"), of the first encoder found when pid is -1,
  // or -1 when there is none yet.
  int progressPort(pid_t pid = -1) const {
    for (pid_t p : pid < 0 ? encoderPids() : std::vector<pid_t>{pid}) {
      std::istringstream in(callFile(p, ".args"));
      std::string prev;
      for (std::string a; std::getline(in, a); prev = a) {
        if (prev == "-progress") return std::atoi(a.c_str() + std::strlen("http://localhost:"));
      }
    }
    return -1;
  }

  std::vector<pid_t> encoderPids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path / "calls", ec)) {
      if (e.path().extension() == ".args") pids.push_back(std::stoi(e.path().stem().string()));
    }
    return pids;
  }

  bool encoderFinished(pid_t p) const {
    return fs::exists(dir.path / "calls" / (std::to_string(p) + ".done"));
  }

  void killEncoders() const {
    for (pid_t p : encoderPids()) {
      if (!encoderFinished(p)) ::kill(-p, SIGKILL);  // its own process group
    }
  }
};

}  // namespace blackbox
