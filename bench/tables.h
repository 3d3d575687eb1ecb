// The load benchmark's tables, each written once: its columns, some measured on one system only
// (RSS per stream and threads on Linux, wineserver's CPU under Wine), and a row per K as its
// results come.
#pragma once

#include <cstddef>

#include "drive.h"

// The table of the runs as fast as taken: its title and head, then a row per K. `rss1` is the
// program's RSS at K = 1 (-1 when not measured), for the memory each further stream takes.
void printFastHead(bool wine, size_t records);
void printFastRow(bool wine, size_t k, const FastResult& program, const FastResult& leastWork,
                  long rss1);

// The table of the runs at the real pace, `seconds` long.
void printPaceHead(bool wine, double seconds);
void printPaceRow(bool wine, size_t k, const PaceResult& program, const PaceResult& leastWork);

// The table of the program's CPU at the real pace without and with a scrape of its metrics every
// `scrapeMs`, the medians of `rounds` runs each, taken in turns.
void printScrapeTable(size_t k, int rounds, int scrapeMs, double seconds, double withoutPercent,
                      double withPercent, size_t scrapes, double answerKiB);

// The table of K encoders' start, the medians of `rounds` against the spawn loop's.
void printStartTable(size_t k, int rounds, double programMs, double loopMs);
