// The load benchmark: the built program and the job's least work (bench/least_work) under the
// same load generator and the same screen reader, in one run. K connections post ffmpeg-like
// chunked reports as fast as they are taken, then at the real pace (2 blocks/s/stream, a
// distinct value per block, timed from its send to its line on the screen); it also times
// starting K encoders against a plain posix_spawn loop of the same fake encoder.
// With --wine PREFIX, the three are Windows programs (multistream.exe, bench/least_work_win and
// bench/fake_encoder_win), run under Wine in that prefix; the CPU of wineserver is measured
// beside each target's own.
//   load_bench PROGRAM LEAST_WORK FAKE_ENCODER [--ks 1,16,256] [--records N] [--pace S]
//              [--scrape MS] [--wine PREFIX [--select]]
// With --scrape, the largest K also runs at the real pace with metrics on and a scrape every MS
// milliseconds, in turns with runs without, for the metrics' cost.
// This file is the order of the runs; drive.h drives a target and measures the runs on it,
// process.h starts and measures processes (under Wine too), tables.h writes the tables.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/testing.h"
#include "drive.h"
#include "process.h"
#include "tables.h"

namespace {

constexpr int kStartRounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s PROGRAM LEAST_WORK FAKE_ENCODER [--ks 1,16,256] [--records N] "
                 "[--pace SECONDS] [--scrape MS] [--wine PREFIX [--select]]\n",
                 argv[0]);
    return 2;
  }
  // Absolute, since the program starts in a run folder of its own.
  auto absolute = [](const char* path) {
    char* r = ::realpath(path, nullptr);
    if (!r) die(path);
    std::string s = r;
    std::free(r);
    return s;
  };
  std::string program = absolute(argv[1]), leastWork = absolute(argv[2]), fake = absolute(argv[3]);
  std::vector<size_t> ks{1, 16, 256};
  size_t records = 30000;
  double pace = 10;
  int scrapeMs = 0;
  for (int i = 4; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--select") {
      leastWorkSelect = true;
      continue;
    }
    if (i + 1 == argc) break;
    std::string v = argv[++i];
    if (flag == "--ks") {
      ks.clear();
      std::stringstream s(v);
      for (std::string part; std::getline(s, part, ',');) ks.push_back(std::stoul(part));
    } else if (flag == "--records") {
      records = std::stoul(v);
    } else if (flag == "--pace") {
      pace = std::stod(v);
    } else if (flag == "--scrape") {
      scrapeMs = std::stoi(v);
    } else if (flag == "--wine") {
      winePrefix = absolute(v.c_str());
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const bool wine = !winePrefix.empty();
  bool ownServer = false;
  if (wine) {
    // One wineserver for the whole run, its session's own processes (services.exe,
    // explorer.exe, winedevice.exe...) started by a first Wine process and settled before
    // anything is measured, so that no run pays for them and every run has the same company.
    ownServer = findWineserver() < 0;
    if (ownServer && runTool({"wineserver", "-p"}) != 0) die("wineserver -p");
    // However the run ends, at its end or by a failure on the way, the server we made
    // persistent ends, and with it the session's processes and whatever else still runs in it.
    if (ownServer) std::atexit([] { runTool({"wineserver", "-k"}); });
    runTool({"wine", leastWork, "0", "0"});
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  printFastHead(wine, records);
  long rss1 = -1;
  for (size_t k : ks) {
    size_t perConn = std::max<size_t>(1, records / k);
    Target p = startProgram(program, fake, k);
    FastResult pr = runFast(p, k, perConn);
    Target b = startLeastWork(leastWork, k);
    FastResult br = runFast(b, k, perConn);
    if (k == 1) rss1 = pr.rssKiB;
    printFastRow(wine, k, pr, br, rss1);
  }

  if (pace > 0) {
    printPaceHead(wine, pace);
    for (size_t k : ks) {
      Target p = startProgram(program, fake, k);
      PaceResult pr = runPace(p, k, pace);
      Target b = startLeastWork(leastWork, k);
      PaceResult br = runPace(b, k, pace);
      printPaceRow(wine, k, pr, br);
    }
  }

  if (scrapeMs > 0 && pace > 0) {
    // The machine's other load drifts over a run: pairs taken in turns, then the medians.
    constexpr int kScrapeRounds = 5;
    size_t k = ks.back();
    std::vector<double> without, with;
    size_t scrapes = 0;
    double answerKiB = 0;
    for (int round = 0; round < kScrapeRounds; ++round) {
      Target plain = startProgram(program, fake, k);
      without.push_back(runPace(plain, k, pace).cpuPercent);
      int metricsPort = freePort();
      Target scraped = startProgram(program, fake, k, metricsPort);
      PaceResult r = runPace(scraped, k, pace, metricsPort, scrapeMs);
      with.push_back(r.cpuPercent);
      scrapes = r.scrapes;
      answerKiB = r.scrapeKiB;
    }
    // The scrapes' own cost, apart from the run's noise: a burst of them on a program whose
    // streams have each sent a block.
    int metricsPort = freePort();
    Target burst = startProgram(program, fake, k, metricsPort);
    double msPerScrape = scrapeCost(burst, k, metricsPort, 1000, &answerKiB);
    printScrapeTable(k, kScrapeRounds, scrapeMs, pace, median(without), median(with), scrapes,
                     answerKiB, msPerScrape);
  }

  if (wine) {
    // No start times under Wine: Wine's own start of each encoder would be most of them.
    return failed ? 1 : 0;
  }

  // One start is at the mercy of whatever else the machine does: the median of a few, taken in
  // turns with the loop.
  size_t kMax = ks.back();
  std::vector<double> programStarts, loops;
  for (int round = 0; round < kStartRounds; ++round) {
    Target p = startProgram(program, fake, kMax);
    programStarts.push_back(p.startSeconds);
    std::vector<int> none;
    stop(p, none);
    loops.push_back(spawnLoop(fake, kMax));
  }
  printStartTable(kMax, kStartRounds, median(programStarts) * 1e3, median(loops) * 1e3);
  return failed ? 1 : 0;
}
