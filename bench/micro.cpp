// Microbenchmarks of the status path's pure code (Google Benchmark), each beside its floor in
// the same run: a plain copy of the same bytes, and for a frame a copy plus one write of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "display.h"
#include "frame_queue.h"
#include "multistream.h"
#include "progress.h"

namespace {

std::string readFixture() {
  std::ifstream in(MULTISTREAM_SOURCE_DIR "/tests/data/ffmpeg_progress.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().empty()) {
    std::fprintf(stderr, "micro: the progress fixture is missing\n");
    std::exit(1);
  }
  return s.str();
}

const std::string& fixture() {
  static const std::string f = readFixture();
  return f;
}

// The fixture cut after every block end, as ffmpeg writes one block per chunk.
std::vector<std::string_view> fixtureBlocks() {
  std::vector<std::string_view> blocks;
  std::string_view rest = fixture();
  while (!rest.empty()) {
    size_t end = rest.find("\nprogress=");
    end = end == std::string_view::npos ? rest.size() : rest.find('\n', end + 1);
    end = end == std::string_view::npos ? rest.size() : end + 1;
    blocks.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return blocks;
}

void setBytes(benchmark::State& state, size_t perIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perIteration));
}

// --- Reading a report ---

void BM_ReadReport(benchmark::State& state) {
  const std::vector<std::string_view> blocks = fixtureBlocks();
  std::string_view line;
  for (auto _ : state) {
    LineReader r;
    size_t markers = 0;
    for (std::string_view b : blocks) {
      r.feed(b);
      while (r.next(&line)) markers += line.rfind("progress=", 0) == 0;
    }
    benchmark::DoNotOptimize(markers);
  }
  setBytes(state, fixture().size());
  state.counters["blocks"] = static_cast<double>(blocks.size());
}
BENCHMARK(BM_ReadReport);

// What the loop does per report on the fixture: lines, fields and one record per block, each
// printed (its line re-rendered into the kept frame, the frame queued for the screen's writer).
void BM_ReportToScreen(benchmark::State& state) {
  const std::vector<std::string_view> blocks = fixtureBlocks();
  const std::vector<std::string> keys = {"live_0001"};
  FrameQueue frames;
  Printer printer(keys, true, [&](std::string_view f) { frames.put(f); });
  std::string frame;
  for (auto _ : state) {
    ReportReader reader("stream_key=live_0001");
    streamData rec;
    for (std::string_view b : blocks) {
      reader.feed(b);
      while (reader.next(&rec)) {
        printer.print(rec);
        frames.take(&frame);  // as the writer would; frames waiting would grow otherwise
      }
    }
  }
  setBytes(state, fixture().size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks.size()));
}
BENCHMARK(BM_ReportToScreen);

void BM_ReadReportFloorCopy(benchmark::State& state) {
  const std::string& f = fixture();
  std::string copy(f.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), f.data(), f.size());
    benchmark::ClobberMemory();
  }
  setBytes(state, f.size());
}
BENCHMARK(BM_ReadReportFloorCopy);

// --- Query decoding ---

constexpr std::string_view kQuery = "stream_key=live_abcdefghij%3Fbandwidth%3D1&other=x+y";

void BM_QueryValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(queryValue(kQuery, "stream_key"));
  setBytes(state, kQuery.size());
}
BENCHMARK(BM_QueryValue);

void BM_QueryValueFloorCopy(benchmark::State& state) {
  std::string copy(kQuery.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), kQuery.data(), kQuery.size());
    benchmark::ClobberMemory();
  }
  setBytes(state, kQuery.size());
}
BENCHMARK(BM_QueryValueFloorCopy);

// --- Rendering a frame of K streams ---

struct Streams {
  std::vector<std::string> keys;
  std::unordered_map<std::string, streamData> dataMap;
};

Streams makeStreams(size_t k) {
  Streams s;
  for (size_t i = 0; i < k; ++i) {
    char key[48];
    std::snprintf(key, sizeof key, "live_%06zu_abcdefgh", i);
    s.keys.push_back(key);
    s.dataMap[key] = {key, "30.02", "7595.3kbits/s", "0.888x"};
  }
  return s;
}

// The frame as the display drew it before it kept its lines: every line formatted again.
void BM_RenderFrame(benchmark::State& state) {
  Streams s = makeStreams(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = renderFrame(s.keys, s.dataMap, true);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  setBytes(state, bytes);
}
BENCHMARK(BM_RenderFrame)->Arg(1)->Arg(16)->Arg(256);

// The printer: one record re-renders its line, and the frame is ready to write.
void BM_ScreenUpdate(benchmark::State& state) {
  Streams s = makeStreams(static_cast<size_t>(state.range(0)));
  Printer screen(s.keys, true, [](std::string_view f) { benchmark::DoNotOptimize(f.data()); });
  for (const std::string& key : s.keys) screen.print(s.dataMap[key]);
  std::vector<streamData> records;
  for (const std::string& key : s.keys) {
    records.push_back({key, "29.61", "7803.3kbits/s", "0.99x"});
    records.push_back(s.dataMap[key]);
  }
  size_t i = 0;
  for (auto _ : state) {
    screen.print(records[i]);
    i = i + 1 == records.size() ? 0 : i + 1;
    benchmark::DoNotOptimize(screen.frame().data());
  }
  setBytes(state, screen.frame().size());
}
BENCHMARK(BM_ScreenUpdate)->Arg(1)->Arg(16)->Arg(256);

void BM_RenderFrameFloorCopy(benchmark::State& state) {
  Streams s = makeStreams(static_cast<size_t>(state.range(0)));
  const std::string frame = renderFrame(s.keys, s.dataMap, true);
  std::string copy(frame.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
  }
  setBytes(state, frame.size());
}
BENCHMARK(BM_RenderFrameFloorCopy)->Arg(1)->Arg(16)->Arg(256);

int devNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void BM_RenderFrameFloorCopyWrite(benchmark::State& state) {
  Streams s = makeStreams(static_cast<size_t>(state.range(0)));
  const std::string frame = renderFrame(s.keys, s.dataMap, true);
  std::string copy(frame.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(::write(devNull(), copy.data(), copy.size()));
  }
  setBytes(state, frame.size());
}
BENCHMARK(BM_RenderFrameFloorCopyWrite)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
