// The status page's costs: the history's bytes per stream; the program's CPU at the real pace
// with pages polling /status.json as the page does, against the same run with none; and a
// probe's answer time beside a storm of idle connections and lazy readers.
//
// page_bench PROGRAM FAKE_ENCODER [--ks 256] [--pace SECONDS] [--pages 5] [--rounds 5] [--storm]
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../tests/testing.h"
#include "drive.h"
#include "health.h"
#include "history.h"
#include "metrics.h"
#include "status.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller keeps its order of runs. An even count gives the upper of the
// two middle values: of four, v[2] after sorting. The storm relies on the 0 for an empty list when
// no probe was answered.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One page: a GET /status.json?since=N once a second on a connection kept alive, N the samples
// of its last answer, as status.js asks. Counts its answers and their bytes.
struct Page {
  int port;
  // Shared by the pages of a round and owned by pageCost, which joins the threads before it goes
  // out of scope.
  std::atomic<bool>* on;
  // firstBytes is the size of the answer to since=0, which carries the history so far; later
  // answers carry only what came after `samples`.
  size_t answers = 0, bytes = 0, firstBytes = 0;

  // Runs on a thread of its own until `on` is cleared. The flag is looked at once per tick, so the
  // thread can end up to a second, plus one answer, after that.
  void run() {
    int fd = -1;
    unsigned long long samples = 0;
    // The ticks are counted from the first one, not from the last answer, so a slow answer does
    // not stretch the period: a late tick is polled at once. A failed poll also moves on to the
    // next tick through `continue`.
    for (auto next = Clock::now(); *on; next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      if (fd < 0) fd = connectTo(port);
      std::string ask = "GET /status.json?since=" + std::to_string(samples) +
                        " HTTP/1.1\r\nHost: localhost\r\n\r\n";
      std::string got = sendAll(fd, ask) ? readResponse(fd) : "";
      // A failed send and a failed read both end up here as an empty string. The connection is
      // given up and made anew at the next tick, while `samples` stays, so the next poll asks from
      // the same point.
      if (got.empty()) {
        ::close(fd);
        fd = -1;
        continue;
      }
      ++answers;
      bytes += got.size();
      if (answers == 1) firstBytes = got.size();
      // The marker is 10 characters long, so the number starts at + 10; stoull stops at the first
      // character that is not a digit. Without the marker the old count is kept.
      size_t at = got.find("\"samples\":");
      if (at != std::string::npos) samples = std::stoull(got.substr(at + 10));
    }
    if (fd >= 0) ::close(fd);
  }
};

// Measures the table and its rendering inside this process, with no program started, so the
// figures hold no socket or scheduling cost.
void historySize(size_t k) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < k; ++i) keys.push_back("live_bench_key_" + std::to_string(i));
  StreamTable t(keys);
  // Fills the history to its full length at once instead of waiting out the sample interval, so
  // that `full` is the largest answer by history.
  for (size_t s = 0; s < kHistorySamples; ++s) t.sample(Clock::now());
  RunInfo run;
  std::string full, one;
  renderStatusJson(t, run, Clock::now(), 0, kHistorySamples, 0, &full);
  renderStatusJson(t, run, Clock::now(), 0, kHistorySamples, kHistorySamples - 1, &one);
  std::printf(
      "history: %zu samples every %lld s per stream, %zu bytes per stream (the ring, kept in the "
      "stream's state: no allocation), StreamState %zu bytes in all\n",
      kHistorySamples, static_cast<long long>(kSampleInterval.count()), sizeof(History),
      sizeof(StreamState));
  // What one poll costs the loop to render, apart from the run's noise.
  constexpr int kRenders = 300;
  auto start = Clock::now();
  for (int i = 0; i < kRenders; ++i)
    renderStatusJson(t, run, Clock::now(), 0, kHistorySamples, kHistorySamples - 1, &one);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRenders;
  std::printf(
      "status.json at K = %zu: %.1f KiB with the whole history, %.1f KiB with one new "
      "sample per stream, rendered in %.0f us\n",
      k, static_cast<double>(full.size()) / 1024, static_cast<double>(one.size()) / 1024, us);
}

// The program's CPU at the real pace with `pages` pages polling, `rounds` pairs in turns.
void pageCost(const std::string& program, const std::string& fake, size_t k, double pace, int pages,
              int rounds) {
  std::vector<double> without, with;
  size_t answers = 0, bytes = 0, firstBytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // The run without pages gets a metrics port too, so the two runs of a pair differ only in the
    // polling.
    int port = freePort();
    Target plain = startProgram(program, fake, k, port);
    without.push_back(runPace(plain, k, pace).cpuPercent);
    port = freePort();
    Target polled = startProgram(program, fake, k, port);
    std::atomic<bool> on{true};
    // Made at its full size and never grown: the threads hold references to its elements, which a
    // reallocation would leave dangling.
    std::vector<Page> open(static_cast<size_t>(pages), Page{port, &on});
    std::vector<std::thread> threads;
    for (Page& p : open) threads.emplace_back([&p] { p.run(); });
    // Returns when the paced run is over, so the pages poll beside the whole measurement.
    with.push_back(runPace(polled, k, pace).cpuPercent);
    // Must come before the joins, which would otherwise never return. The plain counters of the
    // pages are read only after the joins, so they need no lock.
    on = false;
    for (std::thread& t : threads) t.join();
    for (const Page& p : open) {
      // The answers and bytes add up over all pages and rounds, while firstBytes keeps the last
      // page's of the last round.
      answers += p.answers;
      bytes += p.bytes;
      firstBytes = p.firstBytes;
    }
  }
  // The change printed is relative to the run without pages, not in points of a core: 2.00 without
  // and 2.10 with prints +5.0 %.
  double a = median(without), b = median(with);
  std::printf("real pace, K = %zu, %.0f s, metrics_address on, %d rounds in turns:\n", k, pace,
              rounds);
  std::printf(
      "  program CPU, %% of a core: no page %.2f, %d pages polling once a second %.2f "
      "(%+.1f %%)\n",
      a, pages, b, a > 0 ? (b - a) / a * 100 : 0);
  auto list = [](const std::vector<double>& v) {
    std::string s;
    char one[32];
    for (double x : v) {
      std::snprintf(one, sizeof one, "%s%.2f", s.empty() ? "" : " / ", x);
      s += one;
    }
    return s;
  };
  std::printf("  every run: no page %s; with pages %s\n", list(without).c_str(),
              list(with).c_str());
  std::printf("  %zu answers, %.1f KiB each on average, the first %.1f KiB\n", answers,
              answers ? static_cast<double>(bytes) / static_cast<double>(answers) / 1024 : 0.0,
              static_cast<double>(firstBytes) / 1024);
}

// What one page's poll costs the program, apart from the run's noise: its CPU over `n` polls back
// to back on one connection kept alive, each asking for the samples since the last, per poll.
void pollCost(const std::string& program, const std::string& fake, size_t k, int n) {
  // No reports are posted here, so the CPU measured is that of the polls and of whatever the
  // program does when idle.
  int port = freePort();
  Target t = startProgram(program, fake, k, port);
  int fd = connectTo(port);
  unsigned long long samples = 0;
  size_t bytes = 0;
  // Read once the program is started and the connection made, so that neither is counted.
  double before = cpuSeconds(t.proc.pid);
  for (int i = 0; i < n; ++i) {
    std::string got = sendAll(fd, "GET /status.json?since=" + std::to_string(samples) +
                                      " HTTP/1.1\r\nHost: localhost\r\n\r\n")
                          ? readResponse(fd)
                          : "";
    bytes += got.size();
    size_t at = got.find("\"samples\":");
    if (at != std::string::npos) samples = std::stoull(got.substr(at + 10));
  }
  // Taken before the close and the stop, to leave the shutdown out. For example, 0.4 s of CPU over
  // 2000 polls is 0.2 ms per poll.
  double ms = (cpuSeconds(t.proc.pid) - before) * 1000 / n;
  ::close(fd);
  std::vector<int> none;
  stop(t, none);
  // Five polls a second cost 5 * ms milliseconds in every 1000, which as a percentage is 5 * ms /
  // 10: at 0.2 ms per poll, 0.1 % of a core.
  std::printf(
      "one poll of status.json at K = %zu (streams started, no report yet): %.3f ms of "
      "the program's CPU, %.1f KiB; five pages once a second: %.2f %% of a core\n",
      k, ms, static_cast<double>(bytes) / n / 1024, 5 * ms / 10);
}

// A probe's answer time on a new connection, in ms.
double probeMs(int port) {
  // The clock starts before the connection is made, so the time a new connection waits to be taken
  // counts as well.
  auto start = Clock::now();
  int fd = connectTo(port);
  std::string got =
      fd >= 0 && sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") ? readResponse(fd) : "";
  if (fd >= 0) ::close(fd);
  // No connection, no answer and any status but 200 all give -1, which the storm counts as not
  // answered and keeps out of the times.
  if (got.rfind("HTTP/1.1 200 OK", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The load builds up in stages on one program: nothing in `held` is closed until the end, so the
// lazy readers come on top of the idle connections.
void storm(const std::string& program, const std::string& fake) {
  int port = freePort();
  Target t = startProgram(program, fake, 2, port);
  // The probes go one after another, so they never compete with each other.
  auto probes = [&](const char* when, int n) {
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < n; ++i) {
      double m = probeMs(port);
      if (m < 0) {
        ++lost;
      } else {
        ms.push_back(m);
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %s: %d probes, median %.1f ms, slowest %.1f ms, %d not answered\n", when, n,
                median(ms), ms.empty() ? 0 : ms.back(), lost);
  };
  std::printf("probe (GET /metrics on a new connection), 2 streams:\n");
  probes("alone", 20);
  std::vector<int> held;
  for (int i = 0; i < 2000; ++i) held.push_back(connectTo(port));
  // A single probe, since only the first one meets the program while it may still be taking the
  // new connections; the 20 after a second's pause show the settled state.
  probes("beside 2000 idle connections, right after they connected", 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  probes("beside 2000 idle connections", 20);
  // Twenty requests sent in one go, whose answers are never read, so they pile up on the program's
  // side once the socket buffers are full.
  std::string asks;
  for (int i = 0; i < 20; ++i) asks += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, since the receive buffer bounds the TCP window offered when the
    // connection is made; hence a socket made by hand here. The small buffer fills early and
    // leaves more of the answers with the program.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = loopbackV4(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) sendAll(fd, asks);
    held.push_back(fd);
  }
  probes("beside them and 500 lazy readers, right after those connected", 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  probes("beside 2000 idle connections and 500 lazy readers", 20);
  for (int fd : held) ::close(fd);
  std::vector<int> none;
  stop(t, none);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: page_bench PROGRAM FAKE_ENCODER [--ks K] [--pace SECONDS] [--pages N] "
                 "[--rounds N] [--storm]\n");
    return 2;
  }
  std::string program = argv[1], fake = argv[2];
  size_t k = 256;
  double pace = 20;
  int pages = 5, rounds = 5;
  bool doStorm = false;
  // Each flag but --storm takes a value, and one at the end without it is a usage error. An
  // unknown flag is skipped together with its value.
  for (int i = 3; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--storm") {
      doStorm = true;
      continue;
    }
    if (i + 1 >= argc) return 2;
    std::string v = argv[++i];
    if (flag == "--ks") k = std::stoul(v);
    if (flag == "--pace") pace = std::stod(v);
    if (flag == "--pages") pages = std::stoi(v);
    if (flag == "--rounds") rounds = std::stoi(v);
  }
  // The storm's 2,500 connections and 256 encoders' besides.
  rlimit l{};
  // Only the soft limit is raised, up to 8192 or the hard limit if that is lower: a hard limit of
  // 4096 gives 4096. It has to happen before the first start, since the program inherits the
  // limit.
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < 8192) {
    l.rlim_cur = std::min<rlim_t>(l.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  historySize(k);
  pollCost(program, fake, k, 2000);
  if (doStorm) storm(program, fake);
  if (pace > 0 && rounds > 0) pageCost(program, fake, k, pace, pages, rounds);
  return failed ? 1 : 0;
}
