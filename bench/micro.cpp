// Microbenchmarks of the status path's pure code (Google Benchmark), each beside its floor in
// the same run: a plain copy of the same bytes, and for a frame a copy plus one write of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "display.h"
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
  std::string line;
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

// The whole report decoding on the fixture: lines, fields and one record per block, each
// handed to a receiver thread through an asynchronous send, the next block read only once it is
// taken, as the server does.
void BM_ReportHandoff(benchmark::State& state) {
  const std::vector<std::string_view> blocks = fixtureBlocks();
  Chan<streamData> ch;
  std::thread receiver([&] {
    while (ch.recv()) {
    }
  });
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;
  for (auto _ : state) {
    ReportReader reader("stream_key=live_0001");
    streamData rec;
    for (std::string_view b : blocks) {
      reader.feed(b);
      while (reader.next(&rec)) {
        ch.asyncSend(std::move(rec), [&](bool) {
          std::lock_guard<std::mutex> lock(mu);
          taken = true;
          cv.notify_one();
        });
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return taken; });
        taken = false;
      }
    }
  }
  ch.close();
  receiver.join();
  setBytes(state, fixture().size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks.size()));
}
BENCHMARK(BM_ReportHandoff)->UseRealTime();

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

// --- The hand-off of one record from S senders to the one receiver ---

void BM_Handoff(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  Chan<streamData> ch;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&ch, s] {
      streamData d{"key" + std::to_string(s), "30.02", "7595.3kbits/s", "0.888x"};
      while (ch.send(d)) {
      }
    });
  }
  for (auto _ : state) benchmark::DoNotOptimize(ch.recv());
  ch.close();
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handoff)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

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

// The kept screen: one record re-renders its line, and the frame is ready to write.
void BM_ScreenUpdate(benchmark::State& state) {
  Streams s = makeStreams(static_cast<size_t>(state.range(0)));
  Screen screen(s.keys, true);
  for (const std::string& key : s.keys) screen.update(s.dataMap[key]);
  std::vector<streamData> records;
  for (const std::string& key : s.keys) {
    records.push_back({key, "29.61", "7803.3kbits/s", "0.99x"});
    records.push_back(s.dataMap[key]);
  }
  size_t i = 0;
  for (auto _ : state) {
    screen.update(records[i]);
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
