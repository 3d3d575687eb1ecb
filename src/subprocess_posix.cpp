// Encoder processes on POSIX: our own search of PATH, posix_spawn, and waitpid once a pidfd on
// the loop says the process has ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "descriptor_posix.h"
#include "posix_error.h"
#include "subprocess.h"
#include "thread_start.h"

// posix_spawn_file_actions_addclosefrom_np (glibc 2.34), sigabbrev_np and sigdescr_np (2.32):
// Debian 12 has glibc 2.36.
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34)
#error "multistream needs glibc 2.34 or later"
#endif

extern char** environ;

PathSearch searchPath(const std::string& name, const char* path) {
  PathSearch search;
  if (!path) return search;
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      search.candidates.push_back(std::move(candidate));
    } else if (!dir.empty()) {
      size_t first = dir.find_first_not_of(" \t");
      search.skip(dir, first != std::string_view::npos && dir[first] == '/');
    }
    if (colon == std::string_view::npos) return search;
    rest.remove_prefix(colon + 1);
  }
}

std::string findExecutable(const PathSearch& search) {
  for (const std::string& candidate : search.candidates) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

namespace {

// posix_spawn attributes and file actions, destroyed however startChild leaves.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Error startChild(const std::string& name, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv, Child* child) {
  PathSearch search = searchPath(name, std::getenv("PATH"));
  std::string exe = findExecutable(search);
  if (exe.empty())
    return Error("\"" + name + "\": executable file not found in PATH" + skippedNote(search));

  SpawnSetup s;
  // Put the child in its own process group, so Ctrl-C at the console won't reach it.
  posix_spawnattr_setpgroup(&s.attr, 0);
  // We ignore SIGPIPE and may block signals; an encoder starts with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  // Our descriptors are close-on-exec already; this also covers any a library opened without it.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const std::string& e : extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return Error(errnoText(exe, rc));
  *child = Child(pid);
  return Error();
}

void releaseChild(ChildId) {}

Error waitChild(Child* child) {
  int status;
  while (::waitpid(child->get(), &status, 0) < 0) {
    if (errno != EINTR) return Error(errnoText("wait", errno));
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    const char* descr = sigdescr_np(sig);
    std::string text = "signal: ";
    text += abbrev ? "SIG" + std::string(abbrev) : std::to_string(sig);
    if (descr) text += std::string(" (") + descr + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Error("unknown wait status " + std::to_string(status));
}

// The child's id and pidfd (-1 when a thread waits instead), and whether it has been reaped.
// The waiting thread marks the end under the lock before it reaps, so that a kill never reaches
// a process id that is free to be used again.
struct ChildStop {
  pid_t pid = 0;
  int pidfd = -1;  // the wait owns it, and closes it once no kill can reach for it
  std::mutex mu;
  bool reaped = false;

  void markReaped() {
    std::lock_guard<std::mutex> lock(mu);
    reaped = true;
  }
};

Error killChild(ChildStop& stop) {
  std::lock_guard<std::mutex> lock(stop.mu);
  if (stop.reaped) return Error();
  // Through syscall(), as pidfd_open below. An ended but unreaped child keeps its id: ESRCH then
  // only says it has ended already.
  int rc = stop.pidfd >= 0
               ? static_cast<int>(::syscall(SYS_pidfd_send_signal, stop.pidfd, SIGKILL, nullptr, 0))
               : ::kill(stop.pid, SIGKILL);
  if (rc != 0 && errno != ESRCH) return Error(errnoText("kill", errno));
  return Error();
}

namespace {

// Waits on the loop for the pidfd `end` to be readable, then reaps the child. A readiness is
// looked at again before the blocking reap: Asio reuses the state of a descriptor closed in a
// handler for the next one registered, and an event already fetched for the closed one (an
// encoder's connection reset as it was killed) can then arrive on a new encoder's pidfd, which
// would have the loop wait in waitpid for a process that runs on.
void armPidfdWait(std::shared_ptr<boost::asio::posix::stream_descriptor> end,
                  std::shared_ptr<ChildStop> kill, Child child,
                  std::function<void(const Error&)> ended) {
  namespace asio = boost::asio;
  asio::posix::stream_descriptor& d = *end;
  d.async_wait(asio::posix::stream_descriptor::wait_read,
               [end = std::move(end), kill = std::move(kill), child = std::move(child),
                ended = std::move(ended)](const boost::system::error_code& ec) mutable {
                 if (!ec) {
                   pollfd p{end->native_handle(), POLLIN, 0};
                   int n;
                   while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
                   }
                   if (n == 0) {
                     return armPidfdWait(std::move(end), std::move(kill), std::move(child),
                                         std::move(ended));
                   }
                 }
                 // The child has ended: waitpid returns at once, and reaps it. The pidfd closes
                 // after this, once no kill can reach for it.
                 kill->markReaped();
                 ended(ec ? Error("wait: " + ec.message()) : waitChild(&child));
               });
}

}  // namespace

Error waitChildOn(boost::asio::io_context& loop, Child child,
                  std::function<void(const Error&)> ended, std::shared_ptr<ChildStop>* stop) {
  namespace asio = boost::asio;
  auto kill = std::make_shared<ChildStop>();
  kill->pid = child.get();
  // Readable once the child has ended (Linux 5.3 on), and close-on-exec as every pidfd is. Through
  // syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++.
  Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.get(), 0)));
  if (!pidfd.ok()) {
    // None to be had (out of descriptors, or an older kernel): a thread waits instead.
    if (Error e = startDetached(
            [&loop, kill, child = std::move(child), ended = std::move(ended)]() mutable {
              // Seen ended, not yet reaped: its id is still its own while the kill is shut out.
              siginfo_t info;
              while (::waitid(P_PID, static_cast<id_t>(kill->pid), &info, WEXITED | WNOWAIT) < 0 &&
                     errno == EINTR) {
              }
              kill->markReaped();
              Error status = waitChild(&child);
              asio::post(loop,
                         [status = std::move(status), ended = std::move(ended)] { ended(status); });
            }))
      return e;
    if (stop) *stop = std::move(kill);
    return Error();
  }
  kill->pidfd = pidfd.get();
  if (stop) *stop = kill;
  // Watched from the loop itself: epoll reports a pidfd that is already readable once, when it is
  // added, and the wait must be there by the time the loop looks.
  asio::post(loop, [&loop, pidfd = std::move(pidfd), kill, child = std::move(child),
                    ended = std::move(ended)]() mutable {
    auto end = std::make_shared<asio::posix::stream_descriptor>(loop);
    boost::system::error_code ec;
    end->assign(pidfd.get(), ec);
    if (!ec) {
      pidfd.release();  // the descriptor's now, which closes it once the wait is done
      armPidfdWait(std::move(end), std::move(kill), std::move(child), std::move(ended));
      return;
    }
    {
      // Never reaped from now on, so its id stays its own: a kill by id is safe.
      std::lock_guard<std::mutex> lock(kill->mu);
      kill->pidfd = -1;
    }
    pidfd.reset();  // once no kill can reach for it
    ended(Error("wait: " + ec.message()));
  });
  return Error();
}

std::filesystem::path programFolder() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}
