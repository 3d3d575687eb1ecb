// Starting and measuring the processes of the load benchmark.
#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "../tests/testing.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

std::string winePrefix;

// std::exit rather than an abrupt end, so that handlers registered with atexit still run, such as
// the one that ends our wineserver.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "load_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double>(t1 - t0).count();
}

// The colon is part of the match, so a name never matches a longer one that begins with it. atol
// skips the blanks before the number and stops at the unit. A process that is gone has no file to
// read, which gives -1.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

Spawned spawnWithScreen(const std::string& exe, const std::vector<std::string>& args,
                        const std::string& dir, const std::vector<std::string>& extraEnv) {
  int p[2];
  // Close-on-exec keeps both ends out of other children; a stray copy of the write end would hide
  // the end of the output from the reader. The copy made onto descriptor 1 in the child does not
  // carry the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  // Room for a few frames of 256 lines, the same for every target.
  ::fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> all = extraEnv;
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  if (!winePrefix.empty()) {
    // No terminal for Wine to give a console of its own to: the standard streams are the pipe
    // and the null device, as for the Linux programs.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Put in front of the exe, so the command becomes `wine exe args...`, and argv[0], which is
    // what gets spawned, is looked up in PATH.
    argv.insert(argv.begin(), const_cast<char*>("wine"));
    all.insert(all.end(), {"WINEPREFIX=" + winePrefix, "WINEDLLOVERRIDES=mscoree,mshtml="});
    // Wine's traces only when asked for (WINEDEBUG=+server shows every wineserver request).
    if (!std::getenv("WINEDEBUG")) all.emplace_back("WINEDEBUG=-all");
  }
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    bool replaced = false;
    // Compares the names up to '='. An inherited variable that `all` sets again is left out, since
    // with two entries of one name it would be open which one the child sees.
    for (const std::string& x : all)
      replaced |= v.substr(0, v.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env.emplace_back(v);
  }
  env.insert(env.end(), all.begin(), all.end());
  // The pointers are taken only once `env` is complete, because a growing vector would move its
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Spawned s;
  if (posix_spawnp(&s.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    die("spawn " + exe);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  // Our copy of the write end is closed by now, so the reader sees the end of the output when the
  // target's side has closed it. The caller owns this descriptor and the child to be waited for.
  s.screen = p[0];
  return s;
}

// Expects an absolute path: /tmp/a.exe becomes Z:\tmp\a.exe.
std::string windowsPath(const std::string& unixPath) {
  std::string w = "Z:" + unixPath;
  std::replace(w.begin(), w.end(), '/', '\\');
  return w;
}

bool awaitWindowsProcess(pid_t pid, const std::string& exe) {
  // The kernel keeps only 15 characters of a process name: some_long_program.exe shows up as
  // some_long_progr, while multistream.exe just fits.
  std::string want = std::filesystem::path(exe).filename().string().substr(0, 15);
  // 6000 looks, 10 ms apart, make up the minute.
  for (int i = 0; i < 6000; ++i) {
    std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int runTool(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in order, so descriptor 1 is already the null device when it is copied to 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string prefix = "WINEPREFIX=" + winePrefix, debug = "WINEDEBUG=-all";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    // The lengths include the '=', so only these two exact names are dropped, and our own values
    // take their place below.
    if (std::strncmp(*e, "WINEPREFIX=", 11) != 0 && std::strncmp(*e, "WINEDEBUG=", 10) != 0)
      envp.push_back(*e);
  }
  envp.push_back(prefix.data());
  envp.push_back(debug.data());
  envp.push_back(nullptr);
  pid_t pid;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) die(args[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::waitpid(pid, &status, 0);
  // A tool ended by a signal gives -1, which a caller testing for 0 takes as a failure too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The wineserver of our prefix: the one whose working folder is the server folder Wine names
// after the prefix's device and inode (under /tmp/.wine-UID upstream, under a folder the prefix
// names in Debian's Wine); -1 when none runs.
pid_t findWineserver() {
  struct stat st;
  if (::stat(winePrefix.c_str(), &st) != 0) return -1;
  char dir[64];
  // Both numbers are in hexadecimal without padding: device 0x801 and inode 0x1234 give
  // server-801-1234.
  std::snprintf(dir, sizeof dir, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Only the folders named by a number are processes; this also makes sure that stol below gets
    // digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "wineserver64" in Debian's Wine.
    if (slurp(e.path() / "comm").rfind("wineserver", 0) != 0) continue;
    // A process may end meanwhile or belong to another user; the link then cannot be read, the
    // path is empty and nothing matches.
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path() / "cwd", lec).filename() == dir)
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

void ServerCpu::begin() {
  pid = winePrefix.empty() ? -1 : findWineserver();
  if (pid > 0) start = cpuSeconds(pid);
}

double ServerCpu::end() const {
  // The server is looked up again: if it ended or was replaced in between, the difference would
  // mix two processes, so there is no figure.
  if (pid <= 0 || findWineserver() != pid) return NAN;
  return cpuSeconds(pid) - start;
}
