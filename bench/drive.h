// Driving a target of the load benchmark: the program with K stand-in encoders, or the least
// work, under K connections that post ffmpeg-like reports, with its screen read back; and the
// three runs measured on it.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <string>
#include <vector>

#include "process.h"

// Set by a run whose frames did not all come: the exit status says so.
extern bool failed;
// Under Wine, whether the least work waits in select rather than WSAPoll.
extern bool leastWorkSelect;

// The target under load: the program (with K fake encoders) or the least-work baseline.
struct Target {
  bool program = false;
  Spawned proc;
  int port = 0;
  std::string dir;
  int startedFifo = -1, releaseFifo = -1;
  // Under Wine, the encoders' connections to our control port stand for the FIFOs: each tells
  // its encoder has started, and closing it is the encoder's release.
  int controlListener = -1;
  std::vector<int> controlConns;
  double startSeconds = 0;  // program: from its spawn to the K-th encoder's first byte
};

// The program `exe` in a run folder of its own, configured for K keys on a free port (and metrics
// at `metricsPort` unless 0), with `fake` as its ffmpeg; returns once all K encoders have started.
Target startProgram(const std::string& exe, const std::string& fake, size_t k, int metricsPort = 0);
// The least work `exe`, listening for K connections on a free port.
Target startLeastWork(const std::string& exe, size_t k);
// Closes `conns`, ends the target and its encoders, and removes its run folder.
void stop(Target& t, std::vector<int>& conns);

struct FastResult {
  double recordsPerSec = 0, cpuUsPerRecord = 0;
  double serverUsPerRecord = NAN;  // wineserver's, under Wine
  long rssKiB = 0, threads = 0;
};
// Every connection posts `perConn` blocks as fast as the target takes them; ends the target.
FastResult runFast(Target& t, size_t k, size_t perConn);

struct PaceResult {
  double cpuPercent = 0;
  double serverPercent = NAN;  // wineserver's, under Wine
  double p50Ms = NAN, p99Ms = NAN, maxMs = NAN, within50 = NAN;
  size_t records = 0;
  size_t scrapes = 0;    // answered, with scrapeMs
  double scrapeKiB = 0;  // the size of the last answer
};
// 2 blocks per second per stream, spread evenly over time, for `seconds`; ends the target. With
// `scrapeMs`, a GET /metrics of `metricsPort` every scrapeMs meanwhile, each on a new connection.
PaceResult runPace(Target& t, size_t k, double seconds, int metricsPort = 0, int scrapeMs = 0);

// A plain loop of posix_spawn of the fake encoder, K times, with the encoder's argument count
// and its standard streams on the null device; timed to the K-th encoder's first byte.
double spawnLoop(const std::string& fake, size_t k);
