// Plays ffmpeg for the black-box, load and console tests on both systems: records how it was
// started in ./calls/, then behaves as the controls in its stream key (the end of its last
// argument) say, or as its environment says for the load runs. doc/testing.md has the table of
// its controls.
//
// Records, each text of lines: PID.args (the arguments, one a line), PID.argv (the same, each
// ended by a NUL byte: an argument may hold a line end), PID.ffreport (FFREPORT, or "<unset>"),
// those of startRecords(), PID.handles ("handles"), PID.posting (the first block sent),
// PID.holding (waiting for ./release), PID.response (the answer's status line), PID.signal
// (POSIX: a SIGINT or SIGTERM that came while posting or holding), PID.alive (Windows: held open
// while it runs) and PID.done at its end.
#include "fake_ffmpeg.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "loopback.h"
#include "progress_capture.h"

namespace {

// The records' names: "calls/PID".
std::string me;

void record(const std::string& suffix, const std::string& text) { spit(me + suffix, text); }

bool has(const std::string& key, const char* word) { return key.find(word) != std::string::npos; }

// The number after `word` in the key ("exit=3" gives 3), or `dflt` without it.
double valueOf(const std::string& key, const char* word, double dflt) {
  size_t at = key.find(word);
  return at == std::string::npos ? dflt
                                 : std::strtod(key.c_str() + at + std::strlen(word), nullptr);
}

long envNumber(const char* name, long dflt) {
  std::optional<std::string> v = fake::environment(name);
  return v && !v->empty() ? std::atol(v->c_str()) : dflt;
}

void pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// Waits for the file ./release, five minutes at most, so that a fake left behind ends.
void waitForRelease() {
  for (int i = 0; i < 300 * 20 && !std::filesystem::exists("release"); ++i)
    pause(std::chrono::milliseconds(50));
}

// The host, port and target of "http://HOST:PORT/PATH?QUERY".
struct Url {
  std::string host, port, hostPort, target;
};
Url parse(const std::string& url) {
  Url u;
  size_t start = url.find("//");
  std::string rest = start == std::string::npos ? url : url.substr(start + 2);
  u.hostPort = rest.substr(0, rest.find('/'));
  u.target = rest.size() > u.hostPort.size() ? rest.substr(u.hostPort.size()) : "/";
  size_t colon = u.hostPort.rfind(':');
  u.host = u.hostPort.substr(0, colon);
  u.port = colon == std::string::npos ? "80" : u.hostPort.substr(colon + 1);
  return u;
}

// The answer's status line, without its line end ("" when none came).
std::string statusLine(LoopbackClient* c) {
  std::string answer = c->readResponse();
  return answer.substr(0, answer.find("\r\n"));
}

// The one writer of the chunked report, as ffmpeg's -progress sends it: the POST head on
// connecting, then each block() as one chunk, then end() with the last chunk and the answer.
class Report {
 public:
  explicit Report(const std::string& url)
      : url_(parse(url)), c_(fake::connectTo(url_.host, url_.port)) {
    ok_ = c_.ok() && c_.send("POST " + url_.target + " HTTP/1.1\r\nHost: " + url_.hostPort +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  bool ok() const { return ok_; }
  bool block(const std::string& text) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    ok_ = ok_ && c_.send(size + text + "\r\n");
    return ok_;
  }
  // The answer's status line, "<not awaited>" without `await` (as ffmpeg exits at its end), or
  // nothing when the report could not be sent.
  std::optional<std::string> end(bool await) {
    ok_ = ok_ && c_.send("0\r\n\r\n");
    if (!ok_) return std::nullopt;
    return await ? statusLine(&c_) : "<not awaited>";
  }

 private:
  Url url_;
  LoopbackClient c_;
  bool ok_ = false;
};

// "post": two blocks, the first split mid-line as a real encoder's writes may be, the last with
// CRLF line ends; non-ASCII values with "utf8"; the second block only at ./release with "hold";
// 2000 blocks more between them with "many". False when the report could not be sent.
bool postTwoBlocks(const std::string& url, const std::string& key) {
  Report r(url);
  r.block("fps=25.00\nbitrate=8000.0kb");
  r.block(has(key, "utf8") ? "its/s\nspeed=1x-\xc3\xa9t\xc3\xa9-\xe8\xa6\x96\xe9\xa0\xbb\n"
                             "progress=continue\n"
                           : "its/s\nspeed=1x\nprogress=continue\n");
  if (!r.ok()) return false;
  record(".posting", "");
  if (has(key, "hold")) {
    record(".holding", "");
    waitForRelease();
  }
  // Far more screen than a console holds while nobody reads it.
  for (int i = 0; has(key, "many") && i < 2000; ++i) {
    r.block("fps=" + std::to_string(i) + "\nbitrate=" + std::string(150, '9') +
            "kbits/s\nprogress=continue\n");
  }
  r.block("fps=24.50\r\nspeed=0.98x\r\nprogress=end\r\n");
  std::optional<std::string> answer = r.end(true);
  if (!answer) return false;
  record(".response", *answer + "\n");
  return true;
}

// "pace=X": a block every 250 ms as a real encoder at X times real time sends it, its out_time
// moving on by X times 250 ms (pace=0: reporting, its output standing still), until ./release;
// with "hang=S" no more blocks after S seconds, the connection held open until ./release. False
// when the report could not be sent.
bool postAtPace(const std::string& url, const std::string& key) {
  const double pace = valueOf(key, "pace=", 1);
  const double hangAfter = valueOf(key, "hang=", -1);
  const auto start = std::chrono::steady_clock::now();
  Report r(url);
  char block[512];
  for (long i = 1; r.ok() && !std::filesystem::exists("release"); ++i) {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (hangAfter >= 0 && elapsed >= hangAfter) {
      record(".holding", "");
      waitForRelease();
      break;
    }
    long long outUs = static_cast<long long>(i * 250000 * pace);
    std::snprintf(block, sizeof block,
                  "frame=%lld\nfps=%.2f\nbitrate=8000.0kbits/s\ntotal_size=%ld\n"
                  "out_time_us=%lld\nout_time_ms=%lld\nout_time=00:00:%02lld.%06lld\n"
                  "dup_frames=%ld\ndrop_frames=%ld\nspeed=%gx\nprogress=continue\n",
                  static_cast<long long>(outUs * 30 / 1000000), 30 * pace, i * 250000, outUs, outUs,
                  outUs / 1000000 % 60, outUs % 1000000, i / 4, i / 8, pace);
    r.block(block);
    if (i == 1) record(".posting", "");
    pause(std::chrono::milliseconds(250));
  }
  r.block("progress=end\n");
  std::optional<std::string> answer = r.end(true);
  if (!answer) return false;
  record(".response", *answer + "\n");
  return true;
}

// "late": one block, then the encoder's process ends with status 0 while a child of its own
// sends the last block 300 ms later on the same connection, so that the run has seen the
// encoder's end before that block arrives. False when that cannot be done.
bool postLastBlockLate(const std::string& url) {
  Report r(url);
  r.block("fps=25.00\nbitrate=8000.0kbits/s\nspeed=1x\nprogress=continue\n");
  if (!r.ok()) return false;
  record(".done", "");
  if (!fake::continueInChild()) return false;
  pause(std::chrono::milliseconds(300));
  r.block("fps=12.50\nbitrate=4000.0kbits/s\nspeed=0.5x\nprogress=end\n");
  r.end(false);
  fake::exitWith(0);
}

// The blocks of a report file, each ending with its progress= line.
std::vector<std::string> blocksOf(const std::string& report) {
  std::vector<std::string> blocks;
  std::istringstream in(report);
  std::string block;
  for (std::string line; std::getline(in, line);) {
    block += line + "\n";
    if (line.rfind("progress=", 0) == 0) {
      blocks.push_back(block);
      block.clear();
    }
  }
  return blocks;
}

// FAKE_REPORT: the report file's blocks, one every FAKE_BLOCK_MS (default 500), round all but
// the last for FAKE_SECONDS (default 0: once through), then the last; the answer not waited for
// with FAKE_NO_ANSWER=1. False when the report could not be sent.
bool postReportFile(const std::string& url, const std::string& file) {
  std::vector<std::string> blocks = blocksOf(slurp(file));
  if (blocks.empty()) return false;
  const auto every = std::chrono::milliseconds(envNumber("FAKE_BLOCK_MS", 500));
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(envNumber("FAKE_SECONDS", 0));
  Report r(url);
  const size_t rounds = blocks.size() - 1;
  for (size_t i = 0; rounds > 0 && r.ok(); ++i) {
    if (i >= rounds && std::chrono::steady_clock::now() >= until) break;
    r.block(blocks[i % rounds]);
    pause(every);
  }
  r.block(blocks.back());
  std::optional<std::string> answer = r.end(envNumber("FAKE_NO_ANSWER", 0) != 1);
  record(".response", answer.value_or("") + "\n");
  return answer && !answer->empty();
}

// FAKE_REPLAY with the key "progress-capture": a real release's report from tests/data as
// ffmpeg.exe writes it under Wine (each chunk in three writes, the captured head), the answer's
// status line, then a reset instead of an orderly close. False when the capture cannot be read
// or the connection fails.
bool replay(const std::string& url, const std::string& file) {
  capture::Capture c;
  if (capture::readCapture(file, &c)) return false;
  Url u = parse(url);
  LoopbackClient s(fake::connectTo(u.host, u.port));
  if (!s.ok()) return false;
  for (const std::string& w : capture::windowsWrites(c)) {
    s.send(w);
    pause(std::chrono::milliseconds(1));
  }
  record(".response", statusLine(&s) + "\n");
  s.reset();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string handles = fake::inheritedHandles();
  std::vector<std::string> args = fake::arguments(argc, argv);
  std::filesystem::create_directory("calls");
  me = "calls/" + std::to_string(fake::processId());
  std::string lines, nulls, progress;
  for (size_t i = 0; i < args.size(); ++i) {
    lines += args[i] + '\n';
    nulls += args[i] + '\0';
    if (i > 0 && args[i - 1] == "-progress") progress = args[i];
  }
  record(".argv", nulls);
  record(".ffreport", fake::environment("FFREPORT").value_or("<unset>") + "\n");
  for (const auto& [suffix, text] : fake::startRecords()) record(suffix, text);

  std::string last = args.empty() ? "" : args.back();
  std::string key = last.substr(last.rfind('/') + 1);
  if (has(key, "handles")) record(".handles", handles);
  if (has(key, "alive") && !fake::holdAliveFile(me + ".alive")) fake::exitWith(91);
  if (has(key, "post") || has(key, "hold") || has(key, "pace="))
    fake::recordSignals(me + ".signal");
  // Last of the start records: the tests take an encoder as started once it is there.
  record(".args", lines);

  double sleep = valueOf(key, "sleep=", 0);
  if (sleep > 0) pause(std::chrono::milliseconds(static_cast<long>(sleep * 1000)));
  bool ok = true;
  std::optional<std::string> report = fake::environment("FAKE_REPORT");
  std::optional<std::string> captured = fake::environment("FAKE_REPLAY");
  if (captured && key == capture::kKey) {
    ok = replay(progress, *captured);
    // The streams that hold go on once the reset is through.
    pause(std::chrono::milliseconds(300));
    spit("release", "");
  } else if (report) {
    ok = postReportFile(progress, *report);
  } else if (has(key, "late")) {
    ok = postLastBlockLate(progress);
  } else if (has(key, "pace=")) {
    ok = postAtPace(progress, key);
  } else if (has(key, "post")) {
    ok = postTwoBlocks(progress, key);
    if (ok && has(key, "many")) waitForRelease();
  } else if (has(key, "hold")) {
    record(".holding", "");
    waitForRelease();
  }
  if (envNumber("FAKE_HOLD", 0) == 1) waitForRelease();
  if (ok && has(key, "signal=KILL")) fake::endBySignal();
  unsigned long code = static_cast<unsigned long>(valueOf(key, "exit=", 0));
  if (!ok) code = 1;
  record(".done", "");
  fake::exitWith(code);
}
