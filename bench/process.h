// Starting and measuring the processes of the load benchmark: a target spawned with its screen
// on a pipe, as a Linux program or a Windows one under Wine, and what a process and wineserver
// cost while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// Under Wine: the prefix the Windows programs run in ("" for the Linux programs).
extern std::string winePrefix;

// Prints what failed, with errno's text, and ends the benchmark with status 1.
[[noreturn]] void die(const std::string& what);

double since(Clock::time_point t0, Clock::time_point t1);

// A field of /proc/PID/status as a number ("VmRSS" in KiB, "Threads"); -1 when it is not there.
long statusField(pid_t pid, const std::string& name);

struct Spawned {
  pid_t pid = -1;
  int screen = -1;  // read end of the target's standard output
};

// Starts `exe` with `args` in `dir` (ours when empty), the environment plus `extraEnv`, and its
// standard output on a pipe whose read end it returns; under Wine through wine in our prefix.
Spawned spawnWithScreen(const std::string& exe, const std::vector<std::string>& args,
                        const std::string& dir, const std::vector<std::string>& extraEnv);

// The Windows path of a Linux one, through Wine's drive Z:, the root.
std::string windowsPath(const std::string& unixPath);

// Under Wine, the Windows process is the process wine was started as, renamed after the exe once
// it runs; its CPU is that process's. Waits until the exe runs, so that none of Wine's start is
// counted, and returns false if it does not within a minute.
bool awaitWindowsProcess(pid_t pid, const std::string& exe);

// Runs `args` (wineserver, or wine and an exe) in our prefix with its output on the null device
// (Wine's session processes started by it inherit that, rather than our own output), and returns
// its exit status.
int runTool(const std::vector<std::string>& args);

// The wineserver of our prefix; -1 when none runs.
pid_t findWineserver();

// Wineserver's CPU over a measurement: from begin() to end(); NAN when no one server ran
// throughout (Linux programs, or a server that went and came back).
struct ServerCpu {
  pid_t pid = -1;
  double start = 0;
  void begin();
  double end() const;
};
