// Driving a target of the load benchmark: its run folder, the connections that post the
// reports, the screen reader, and the runs.
#include "drive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "../tests/testing.h"
#include "streams.h"

extern char** environ;

bool failed = false;
bool leastWorkSelect = false;

namespace {

constexpr std::string_view kClear = "\033[H\033[2J";

int connectRetry(int port) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackV4(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    if (Clock::now() > deadline) die("connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void sendOrDie(int fd, std::string_view s) {
  if (!sendAll(fd, s)) die("send");
}

std::string header(const std::string& key, int port) {
  return "POST /progress?stream_key=" + key +
         " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// One ffmpeg -progress block in one chunk; `seq` is its distinct bitrate value.
std::string block(uint64_t seq, uint64_t frame) {
  std::string body = "frame=" + std::to_string(frame) +
                     "\nfps=30.02\nstream_0_0_q=14.0\nbitrate=" + std::to_string(seq) +
                     "kbits/s\ntotal_size=4718592\nout_time_us=" + std::to_string(frame * 33333) +
                     "\nout_time_ms=" + std::to_string(frame * 33333) +
                     "\nout_time=00:00:04.970000\ndup_frames=0\ndrop_frames=0\nspeed=0.888x\n"
                     "progress=continue\n";
  char head[16];
  std::snprintf(head, sizeof head, "%zx\r\n", body.size());
  return head + body + "\r\n";
}

// A listening socket on a free port of 127.0.0.1; its port goes into *port.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackV4(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("control port");
  *port = ntohs(a.sin_port);
  return fd;
}

// How long the start of K encoders may take: starting 256 Wine processes on a busy machine takes
// a minute or more.
constexpr auto kStartDeadline = std::chrono::seconds(300);

// Ends the benchmark, with a message, when the program failed to start all `k` encoders: it has
// ended (its fatal report, such as a failed start, is on our standard error, which it shares), or
// the deadline has passed. The encoders that did start are released first, then the program is
// ended, so that nothing of the run is left (under Wine the atexit hook of load_bench ends our
// wineserver with whatever still runs in it).
void endIfNotStarting(Target* t, size_t started, size_t k, Clock::time_point deadline) {
  int status = 0;
  pid_t ended = ::waitpid(t->proc.pid, &status, WNOHANG);
  bool late = Clock::now() > deadline;
  if (ended == 0 && !late) return;
  char why[160];
  if (ended == t->proc.pid) {
    std::snprintf(why, sizeof why, "the program ended (%s %d) after starting %zu of %zu encoders",
                  WIFEXITED(status) ? "status" : "signal",
                  WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), started, k);
  } else {
    std::snprintf(why, sizeof why, "%zu of %zu encoders started within %lld s", started, k,
                  static_cast<long long>(kStartDeadline.count()));
  }
  std::fprintf(stderr, "load_bench: start failed: %s\n", why);
  if (winePrefix.empty()) {
    ::close(t->releaseFifo);
  } else {
    for (int c : t->controlConns) ::close(c);
  }
  if (ended == 0) {
    ::kill(t->proc.pid, SIGKILL);
    ::waitpid(t->proc.pid, &status, 0);
  }
  std::string rm = "rm -rf '" + t->dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "load_bench: %s failed\n", rm.c_str());
  std::exit(1);
}

// Waits up to 100 ms for `fd` to be readable; false when it is not.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, 100);
  return r > 0;
}

// The Wine processes that have started our Windows encoders connect to the control port: waits
// for `k` of them, for as long as starting that many Wine processes may take.
void awaitConnected(Target* t, size_t k) {
  auto deadline = Clock::now() + kStartDeadline;
  while (t->controlConns.size() < k) {
    if (!readable(t->controlListener)) {
      endIfNotStarting(t, t->controlConns.size(), k, deadline);
      continue;
    }
    int c = ::accept4(t->controlListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (c < 0) die("accept control");
    t->controlConns.push_back(c);
  }
}

std::string makeRunDir(size_t k, int port, int metricsPort, const std::string& fake, int* started,
                       int* release) {
  char tmpl[] = "/tmp/load_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  std::string dir = tmpl;
  ::mkdir((dir + "/bin").c_str(), 0755);
  if (!winePrefix.empty()) {
    std::error_code ec;
    std::filesystem::copy_file(fake, dir + "/bin/ffmpeg.exe", ec);
    if (ec) die("copy " + fake);
  } else {
    if (::symlink(fake.c_str(), (dir + "/bin/ffmpeg").c_str()) != 0) die("symlink");
    if (::mkfifo((dir + "/started").c_str(), 0600) != 0 ||
        ::mkfifo((dir + "/release").c_str(), 0600) != 0)
      die("mkfifo");
    // Read-write, so that neither we nor an encoder blocks opening them; closing `release` is
    // the encoders' end of file.
    *started = ::open((dir + "/started").c_str(), O_RDWR | O_CLOEXEC);
    *release = ::open((dir + "/release").c_str(), O_RDWR | O_CLOEXEC);
  }
  std::ofstream cfg(dir + "/config.yaml");
  cfg << "server: rtmp://127.0.0.1:1/live\nvideo_file_path: in.mp4\nprogress_port: " << port
      << "\n";
  if (metricsPort > 0) cfg << "metrics_address: 127.0.0.1:" << metricsPort << "\n";
  cfg << "streamkeys:\n";
  for (size_t i = 0; i < k; ++i) cfg << "  - " << keyOf(i) << "\n";
  return dir;
}

// The Linux encoders write a byte each into the `started` FIFO `fd` once started; `t`, the
// program that starts them, or null for our own loop of them.
void awaitStarted(int fd, size_t k, Target* t) {
  auto deadline = Clock::now() + kStartDeadline;
  char buf[512];
  size_t got = 0;
  while (got < k) {
    if (!readable(fd)) {
      if (t) endIfNotStarting(t, got, k, deadline);
      if (Clock::now() > deadline) die("the encoders did not start");
      continue;
    }
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, k - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read started");
    got += static_cast<size_t>(n);
  }
}

}  // namespace

Target startProgram(const std::string& exe, const std::string& fake, size_t k, int metricsPort) {
  Target t;
  t.program = true;
  t.port = freePort();
  t.dir = makeRunDir(k, t.port, metricsPort, fake, &t.startedFifo, &t.releaseFifo);
  auto t0 = Clock::now();
  if (!winePrefix.empty()) {
    int control = 0;
    t.controlListener = listenLoopback(&control);
    // Wine puts WINEPATH after its own folders in the Windows PATH.
    t.proc = spawnWithScreen(exe, {}, t.dir,
                             {"WINEPATH=" + windowsPath(t.dir + "/bin"),
                              "LOAD_BENCH_CONTROL_PORT=" + std::to_string(control)});
    awaitConnected(&t, k);
    if (!awaitWindowsProcess(t.proc.pid, exe)) die("no " + exe + " process under Wine");
  } else {
    t.proc = spawnWithScreen(exe, {}, t.dir, {"PATH=" + t.dir + "/bin:/usr/bin:/bin"});
    awaitStarted(t.startedFifo, k, &t);
  }
  t.startSeconds = since(t0, Clock::now());
  return t;
}

Target startLeastWork(const std::string& exe, size_t k) {
  Target t;
  t.port = freePort();
  std::vector<std::string> args{std::to_string(t.port), std::to_string(k)};
  if (!winePrefix.empty() && leastWorkSelect) args.push_back("--select");
  t.proc = spawnWithScreen(exe, args, "", {});
  if (!winePrefix.empty() && !awaitWindowsProcess(t.proc.pid, exe))
    die("no " + exe + " process under Wine");
  return t;
}

void stop(Target& t, std::vector<int>& conns) {
  for (int fd : conns) ::close(fd);
  conns.clear();
  if (t.program) {
    // Every fake encoder reads its end and exits 0; so does the program.
    if (winePrefix.empty()) {
      ::close(t.releaseFifo);
    } else {
      for (int c : t.controlConns) ::close(c);
      ::close(t.controlListener);
    }
  } else if (winePrefix.empty()) {
    ::kill(t.proc.pid, SIGTERM);
  }
  // Under Wine the least work ends by itself once its K connections have, as a signal that
  // kills it in the middle of a wait can bring wineserver 8.0 down with it.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  int status;
  while (::waitpid(t.proc.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(t.proc.pid, SIGKILL);
      ::waitpid(t.proc.pid, &status, 0);
      std::fprintf(stderr, "load_bench: the target did not end; killed\n");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(t.proc.screen);
  if (t.program) {
    if (winePrefix.empty()) ::close(t.startedFifo);
    std::string rm = "rm -rf '" + t.dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "load_bench: %s failed\n", rm.c_str());
  }
}

namespace {

// Reads the target's screen until `want` frames have come or `stop` is set. With `sent`, it also
// reads each line's bitrate (the block's sequence number) and times the first appearance of each
// against its send time.
struct ScreenReader {
  ScreenReader(int screen, uint64_t frames) : fd(screen), want(frames) {}
  int fd;
  uint64_t want;
  const std::vector<std::atomic<int64_t>>* sent = nullptr;  // send time (ns) per sequence
  std::vector<int64_t> latencyNs;                           // -1: not seen
  // For the program, whose screen skips the frames it cannot write in time: the sequence
  // numbers of every stream's last block (1: not yet on the screen, 2: seen); the run is done
  // once all of them have been on the screen, instead of once `want` frames came.
  std::vector<char> isFinal;
  size_t finalsWanted = 0;
  std::atomic<size_t> finalsSeen{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> stop{false};
  Clock::time_point last;

  bool done() const { return finalsWanted > 0 ? finalsSeen >= finalsWanted : frames >= want; }

  void run() {
    std::vector<char> buf(1 << 20);
    std::string partial;
    if (sent) latencyNs.assign(sent->size(), -1);
    size_t carry = 0;
    while (!stop && !done()) {
      ssize_t n = ::read(fd, buf.data() + carry, buf.size() - carry);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      auto now = Clock::now();
      std::string_view data(buf.data(), carry + static_cast<size_t>(n));
      if (!sent && isFinal.empty()) {
        // Counting only: a clear sequence cut by this read's end is kept for the next.
        uint64_t f = 0;
        for (size_t at = data.find(kClear); at != std::string_view::npos;
             at = data.find(kClear, at + kClear.size()))
          ++f;
        carry = std::min(data.size(), kClear.size() - 1);
        std::memmove(buf.data(), data.data() + data.size() - carry, carry);
        if (f) {
          frames += f;
          last = now;
        }
        continue;
      }
      size_t lineEnd = data.rfind('\n');
      if (lineEnd == std::string_view::npos) {
        carry = data.size();
        continue;
      }
      parseLines(data.substr(0, lineEnd + 1), now);
      carry = data.size() - lineEnd - 1;
      std::memmove(buf.data(), data.data() + lineEnd + 1, carry);
    }
  }

  void parseLines(std::string_view text, Clock::time_point now) {
    int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
      if (line.substr(0, kClear.size()) == kClear) {
        ++frames;
        last = now;
      }
      size_t b = line.find(", bitrate: ");
      if (b == std::string_view::npos) continue;
      uint64_t seq = std::strtoull(line.data() + b + 11, nullptr, 10);
      if (seq < isFinal.size() && isFinal[seq] == 1) {
        isFinal[seq] = 2;
        ++finalsSeen;
        last = now;
      }
      if (sent && seq < latencyNs.size() && latencyNs[seq] < 0) {
        int64_t s = (*sent)[seq].load(std::memory_order_relaxed);
        if (s > 0) latencyNs[seq] = nowNs - s;
      }
    }
  }
};

}  // namespace

FastResult runFast(Target& t, size_t k, size_t perConn) {
  std::vector<int> conns;
  std::vector<std::string> streams(k);
  uint64_t seq = 1;
  for (size_t c = 0; c < k; ++c) {
    conns.push_back(connectRetry(t.port));
    streams[c] = header(keyOf(c), t.port);
    for (size_t j = 0; j < perConn; ++j) streams[c] += block(seq++, j);
  }
  ScreenReader reader(t.proc.screen, k * perConn);
  if (t.program) {
    reader.isFinal.assign(seq, 0);
    for (size_t c = 0; c < k; ++c) reader.isFinal[(c + 1) * perConn] = 1;
    reader.finalsWanted = k;
  }
  ServerCpu server;
  server.begin();
  double cpu0 = cpuSeconds(t.proc.pid);
  auto t0 = Clock::now();
  std::thread rt([&] { reader.run(); });

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<size_t> off(k, 0);
  for (size_t c = 0; c < k; ++c) {
    ::fcntl(conns[c], F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[c], &ev);
  }
  size_t open = k;
  epoll_event evs[256];
  while (open > 0) {
    int n = ::epoll_wait(ep, evs, 256, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      size_t c = evs[i].data.u64;
      ssize_t w =
          ::send(conns[c], streams[c].data() + off[c], streams[c].size() - off[c], MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w < 0) die("send");
      off[c] += static_cast<size_t>(w);
      if (off[c] == streams[c].size()) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, conns[c], nullptr);
        --open;
      }
    }
  }
  ::close(ep);
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!reader.done() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reader.stop = true;
  double cpu1 = cpuSeconds(t.proc.pid);
  double serverSeconds = server.end();
  FastResult r;
  r.rssKiB = statusField(t.proc.pid, "VmRSS");
  r.threads = statusField(t.proc.pid, "Threads");
  bool done = reader.done();
  stop(t, conns);  // ends the reader's read if it still waits
  rt.join();
  if (!done) {
    failed = true;
    if (reader.finalsWanted > 0) {
      std::fprintf(stderr, "load_bench: only %zu of %zu streams' last blocks came\n",
                   reader.finalsSeen.load(), reader.finalsWanted);
    } else {
      std::fprintf(stderr, "load_bench: only %llu of %llu frames came\n",
                   static_cast<unsigned long long>(reader.frames.load()),
                   static_cast<unsigned long long>(reader.want));
    }
    return r;
  }
  if (t.program) {
    std::fprintf(stderr, "load_bench: K = %zu: %llu frames on the screen for %llu records\n", k,
                 static_cast<unsigned long long>(reader.frames.load()),
                 static_cast<unsigned long long>(reader.want));
  }
  double n = static_cast<double>(reader.want);
  r.recordsPerSec = n / since(t0, reader.last);
  r.cpuUsPerRecord = (cpu1 - cpu0) * 1e6 / n;
  r.serverUsPerRecord = serverSeconds * 1e6 / n;
  return r;
}

namespace {

// A scraper as Prometheus is one: each GET /metrics on the connection of the last, kept alive,
// a new one only when that has closed.
struct Scraper {
  int port;
  int fd = -1;
  ~Scraper() {
    if (fd >= 0) ::close(fd);
  }
  // The bytes of the answer, head and body; 0 when none came.
  size_t scrape() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd < 0) fd = connectRetry(port);
      if (sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
        std::string answer = readResponse(fd);
        if (!answer.empty()) return answer.size();
      }
      ::close(fd);
      fd = -1;
    }
    return 0;
  }
};

}  // namespace

PaceResult runPace(Target& t, size_t k, double seconds, int metricsPort, int scrapeMs) {
  const size_t total = static_cast<size_t>(2.0 * static_cast<double>(k) * seconds);
  std::vector<int> conns;
  for (size_t c = 0; c < k; ++c) {
    conns.push_back(connectRetry(t.port));
    sendOrDie(conns[c], header(keyOf(c), t.port));
  }
  std::vector<std::atomic<int64_t>> sent(total);
  ScreenReader reader(t.proc.screen, total);
  if (t.program) reader.sent = &sent;
  std::thread rt([&] { reader.run(); });
  // Prepared beforehand, so that the sender only sleeps and sends.
  std::vector<std::string> blocks;
  for (size_t n = 0; n < total; ++n) blocks.push_back(block(n, n / k));
  const double interval = 0.5 / static_cast<double>(k);
  ServerCpu server;
  server.begin();
  double cpu0 = cpuSeconds(t.proc.pid);
  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  auto t0 = Clock::now();
  std::atomic<bool> scraping{scrapeMs > 0};
  size_t scrapes = 0, lastBytes = 0;
  std::thread scraper([&] {
    Scraper client{metricsPort};
    for (auto next = Clock::now(); scraping; next += std::chrono::milliseconds(scrapeMs)) {
      std::this_thread::sleep_until(next);
      if (size_t n = client.scrape()) {
        ++scrapes;
        lastBytes = n;
      }
    }
  });
  for (size_t n = 0; n < total; ++n) {
    double at = static_cast<double>(n) * interval;
    timespec due = start;
    due.tv_sec += static_cast<time_t>(at);
    due.tv_nsec += static_cast<long>((at - std::floor(at)) * 1e9);
    if (due.tv_nsec >= 1000000000L) {
      due.tv_sec += 1;
      due.tv_nsec -= 1000000000L;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    sent[n].store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count(),
        std::memory_order_relaxed);
    sendOrDie(conns[n % k], blocks[n]);
  }
  auto tEnd = Clock::now();
  double cpu1 = cpuSeconds(t.proc.pid);
  double serverSeconds = server.end();
  scraping = false;
  scraper.join();
  auto deadline = tEnd + std::chrono::seconds(5);
  while (!reader.done() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reader.stop = true;
  stop(t, conns);
  rt.join();
  PaceResult r;
  r.records = total;
  r.scrapes = scrapes;
  r.scrapeKiB = static_cast<double>(lastBytes) / 1024;
  r.cpuPercent = (cpu1 - cpu0) * 100.0 / since(t0, tEnd);
  r.serverPercent = serverSeconds * 100.0 / since(t0, tEnd);
  if (t.program) {
    std::vector<double> ms;
    size_t within = 0;
    for (int64_t ns : reader.latencyNs) {
      double v = ns < 0 ? INFINITY : static_cast<double>(ns) / 1e6;
      ms.push_back(v);
      within += v <= 50.0;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
      return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
    };
    r.p50Ms = at(0.50);
    r.p99Ms = at(0.99);
    r.maxMs = ms.back();
    r.within50 = static_cast<double>(within) / static_cast<double>(ms.size());
  }
  return r;
}

double scrapeCost(Target& t, size_t k, int metricsPort, int n, double* answerKiB) {
  std::vector<int> conns;
  for (size_t c = 0; c < k; ++c) {
    conns.push_back(connectRetry(t.port));
    sendOrDie(conns[c], header(keyOf(c), t.port) + block(c, 1));
  }
  Scraper client{metricsPort};
  // Every stream's block in the answer first, so that it is as long as a running one's.
  size_t bytes = 0;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    bytes = client.scrape();
    if (bytes > 150 * k) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double cpu0 = cpuSeconds(t.proc.pid);
  for (int i = 0; i < n; ++i) bytes = client.scrape();
  double cpu1 = cpuSeconds(t.proc.pid);
  *answerKiB = static_cast<double>(bytes) / 1024;
  stop(t, conns);
  return (cpu1 - cpu0) * 1e3 / n;
}

double spawnLoop(const std::string& fake, size_t k) {
  int started, release;
  std::string dir = makeRunDir(0, 0, 0, fake, &started, &release);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> args(45, "-x");
  std::vector<char*> argv{const_cast<char*>("ffmpeg")};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<pid_t> pids(k);
  auto t0 = Clock::now();
  for (size_t i = 0; i < k; ++i) {
    if (posix_spawn(&pids[i], fake.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      die("spawn fake encoder");
  }
  awaitStarted(started, k, nullptr);
  double s = since(t0, Clock::now());
  ::close(release);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  ::close(started);
  posix_spawn_file_actions_destroy(&fa);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "load_bench: %s failed\n", rm.c_str());
  return s;
}
