// The load benchmark's tables as Markdown, on standard output, flushed row by row so that a long
// run shows what it has.
#include "tables.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// The format must take exactly one double, since v is the only argument passed. Ratios rely on the
// two special cases here: 0/0 arrives as NaN and prints "n/a", while a nonzero value over 0
// arrives as infinity and prints "lost".
std::string fmt(const char* f, double v) {
  if (std::isnan(v)) return "n/a";
  if (std::isinf(v)) return "lost";
  char b[64];
  // Text beyond 63 characters is cut off rather than written past b.
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// A column: its head on Linux and under Wine (nullptr: not in that system's table) and its cell.
template <class Row>
struct Column {
  // A head also decides whether its column exists in that system's table, so head and row must
  // both test the same pointer.
  const char* linux;
  const char* wine;
  // A plain function pointer, so a cell's lambda can capture nothing: whatever it needs has to be
  // in Row.
  std::string (*cell)(const Row&);
};

// N is deduced from the array, so a column added to a table needs no count changed elsewhere.
template <class Row, size_t N>
void printHead(const Column<Row> (&columns)[N], bool wine) {
  // Both lines grow in the same pass, one "---|" per column shown, which keeps the Markdown rule
  // as wide as the head.
  std::string head = "|", rule = "|";
  for (const Column<Row>& c : columns) {
    const char* name = wine ? c.wine : c.linux;
    if (!name) continue;
    head += std::string(" ") + name + " |";
    rule += "---|";
  }
  std::printf("%s\n%s\n", head.c_str(), rule.c_str());
  std::fflush(stdout);
}

template <class Row, size_t N>
void printRow(const Column<Row> (&columns)[N], bool wine, const Row& row) {
  std::string line = "|";
  for (const Column<Row>& c : columns) {
    // Skips exactly the columns printHead skips; otherwise the cells would shift under the wrong
    // heads.
    if (!(wine ? c.wine : c.linux)) continue;
    line += " " + c.cell(row) + " |";
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Holds references to the caller's results, so it is built for a single printRow call and not
// kept.
struct FastRow {
  size_t k;
  const FastResult& p;  // the program's run
  const FastResult& b;  // the least work's
  long rss1;
};

const Column<FastRow> kFast[] = {
    {"K", "K", [](const FastRow& r) { return std::to_string(r.k); }},
    {"ratio to least work", "ratio to least work",
     [](const FastRow& r) { return fmt("%.3f", r.p.recordsPerSec / r.b.recordsPerSec); }},
    {"program records/s", "exe records/s",
     [](const FastRow& r) { return fmt("%.0f", r.p.recordsPerSec); }},
    {"least work records/s", "least work records/s",
     [](const FastRow& r) { return fmt("%.0f", r.b.recordsPerSec); }},
    {"program CPU µs/record", "exe CPU µs/record",
     [](const FastRow& r) { return fmt("%.1f", r.p.cpuUsPerRecord); }},
    {nullptr, "wineserver µs/record, exe's run",
     [](const FastRow& r) { return fmt("%.1f", r.p.serverUsPerRecord); }},
    {nullptr, "least work CPU µs/record",
     [](const FastRow& r) { return fmt("%.1f", r.b.cpuUsPerRecord); }},
    {nullptr, "wineserver µs/record, least work's run",
     [](const FastRow& r) { return fmt("%.1f", r.b.serverUsPerRecord); }},
    {"RSS", "exe RSS",
     [](const FastRow& r) { return fmt("%.1f MiB", static_cast<double>(r.p.rssKiB) / 1024); }},
    {"RSS KiB/stream over K=1", nullptr,
     [](const FastRow& r) {
       // With K at 1 there is no further stream to divide by, and at 0 the unsigned k - 1 would
       // wrap. Both returns must be std::string for the lambda's type to be deduced.
       if (r.k <= 1 || r.rss1 <= 0) return std::string("-");
       // For example, 10240 KiB at K = 1 and 12288 KiB at K = 11 give 2048 / 10, printed as
       // "204.8".
       return fmt("%.1f", static_cast<double>(r.p.rssKiB - r.rss1) / static_cast<double>(r.k - 1));
     }},
    {"threads/stream", nullptr,
     [](const FastRow& r) {
       return fmt("%.2f", static_cast<double>(r.p.threads) / static_cast<double>(r.k));
     }},
};

struct PaceRow {
  size_t k;
  const PaceResult& p;
  const PaceResult& b;
};

// The records/s column is computed from K, not measured: two blocks a second per stream, so K = 50
// shows 100.
const Column<PaceRow> kPace[] = {
    {"K", "K", [](const PaceRow& r) { return std::to_string(r.k); }},
    {"program CPU, % of a core", "exe CPU, % of a core",
     [](const PaceRow& r) { return fmt("%.2f", r.p.cpuPercent); }},
    {"least work CPU, % of a core", "least work CPU",
     [](const PaceRow& r) { return fmt("%.2f", r.b.cpuPercent); }},
    {nullptr, "exe / least work",
     [](const PaceRow& r) { return fmt("%.2f", r.p.cpuPercent / r.b.cpuPercent); }},
    {nullptr, "wineserver, exe's run",
     [](const PaceRow& r) { return fmt("%.2f", r.p.serverPercent); }},
    {nullptr, "wineserver, least work's run",
     [](const PaceRow& r) { return fmt("%.2f", r.b.serverPercent); }},
    {"records/s", nullptr, [](const PaceRow& r) { return std::to_string(2 * r.k); }},
    {"within 50 ms", "within 50 ms", [](const PaceRow& r) { return fmt("%.4f", r.p.within50); }},
    {"p50 ms", "p50 ms", [](const PaceRow& r) { return fmt("%.2f", r.p.p50Ms); }},
    {"p99 ms", "p99 ms", [](const PaceRow& r) { return fmt("%.2f", r.p.p99Ms); }},
    {"max ms", "max ms", [](const PaceRow& r) { return fmt("%.2f", r.p.maxMs); }},
};

}  // namespace

// The title ends in an empty line to set it apart from the table, and printHead's flush sends it
// out too.
void printFastHead(bool wine, size_t records) {
  if (wine) {
    std::printf(
        "Under Wine, as fast as taken (%zu records per run, screen into a pipe; least work in "
        "%s):\n\n",
        records, leastWorkSelect ? "select" : "WSAPoll");
  } else {
    std::printf("As fast as taken (%zu records per run, screen into a pipe):\n\n", records);
  }
  printHead(kFast, wine);
}

void printFastRow(bool wine, size_t k, const FastResult& program, const FastResult& leastWork,
                  long rss1) {
  // The temporary row lasts until printRow returns, as long as its references are needed.
  printRow(kFast, wine, FastRow{k, program, leastWork, rss1});
}

void printPaceHead(bool wine, double seconds) {
  std::printf(
      "\n%s the real pace (2 blocks/s/stream for %.0f s; latency: block sent to its line on the "
      "screen):\n\n",
      wine ? "Under Wine, at" : "At", seconds);
  printHead(kPace, wine);
}

void printPaceRow(bool wine, size_t k, const PaceResult& program, const PaceResult& leastWork) {
  printRow(kPace, wine, PaceRow{k, program, leastWork});
}

// Takes finished medians and prints the whole table at once. The ratio is with scrapes over
// without: 2.00 and 2.10 per cent give 1.050.
void printScrapeTable(size_t k, int rounds, int scrapeMs, double seconds, double withoutPercent,
                      double withPercent, size_t scrapes, double answerKiB) {
  std::printf(
      "\nScrapes of the metrics every %d ms at the real pace (K = %zu, %.0f s; median of %d):\n\n",
      scrapeMs, k, seconds, rounds);
  // These heads are themselves the format string, so a per cent sign is doubled, unlike in kPace,
  // whose heads are printed through %s.
  std::printf(
      "| program CPU, %% of a core | with scrapes | ratio | scrapes answered | answer KiB |\n"
      "|---|---|---|---|---|\n");
  std::printf("| %.2f | %.2f | %.3f | %zu | %.0f |\n", withoutPercent, withPercent,
              withPercent / withoutPercent, scrapes, answerKiB);
}

void printStartTable(size_t k, int rounds, double programMs, double loopMs) {
  std::printf("\nStarting %zu encoders (to the last one's first byte; median of %d):\n\n", k,
              rounds);
  std::printf("| ratio to the spawn loop | program ms | posix_spawn loop ms |\n|---|---|---|\n");
  // Above 1 the program is slower than the loop: 150 ms against 100 ms gives 1.50.
  std::printf("| %.2f | %.1f | %.1f |\n", programMs / loopMs, programMs, loopMs);
}
