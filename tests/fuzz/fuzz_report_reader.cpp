// Fuzz target for the report reader (LineReader and ReportReader): the input is a report body.
// What they give must match a small model of the report format written here, whether the body
// comes whole or in pieces cut at random points.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "multistream.h"
#include "progress.h"

namespace {

constexpr size_t kMaxReportLine = 65536;  // with its line end, as the format allows

[[noreturn]] void fail(const char* what, size_t inputSize) {
  std::fprintf(stderr, "report reader: %s (input %zu bytes)\n", what, inputSize);
  std::abort();
}

struct Lines {
  std::vector<std::string> lines;
  bool stopped = false;
};

// LF ends a line, and so does the end of the body; one CR before either is not part of it.
Lines modelLines(std::string_view body) {
  Lines out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t lf = body.find('\n', pos);
    size_t len = (lf == std::string_view::npos ? body.size() : lf + 1) - pos;
    if (len > kMaxReportLine) {
      out.stopped = true;
      break;
    }
    std::string_view line = body.substr(pos, lf == std::string_view::npos ? len : len - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.emplace_back(line);
    pos += len;
  }
  return out;
}

bool sameRecord(const streamData& a, const streamData& b) {
  return a.streamKey == b.streamKey && a.fps == b.fps && a.bitrate == b.bitrate &&
         a.speed == b.speed;
}

std::vector<streamData> modelRecords(const Lines& lines) {
  std::vector<streamData> out;
  streamData rec{"k", "", "", ""};
  for (const std::string& line : lines.lines) {
    if (line.rfind("progress=continue", 0) == 0 || line.rfind("progress=end", 0) == 0) {
      out.push_back(rec);
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string* field = key == "fps"       ? &rec.fps
                         : key == "bitrate" ? &rec.bitrate
                         : key == "speed"   ? &rec.speed
                                            : nullptr;
    if (field) *field = line.substr(eq + 1);
  }
  return out;
}

// Cuts `body` into pieces of random sizes, empty ones included, the same cuts for the same input.
std::vector<std::string_view> cut(std::string_view body) {
  std::minstd_rand rng(static_cast<uint32_t>(std::hash<std::string_view>()(body)));
  static const size_t kLargest[] = {1, 3, 64, 4096, 70000};
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t largest = kLargest[rng() % std::size(kLargest)];
    size_t n = std::min<size_t>(rng() % (largest + 1), body.size() - pos);
    pieces.push_back(body.substr(pos, n));
    pos += n;
  }
  return pieces;
}

// The records of a ReportReader fed `pieces`, each record taken before the reader reads on.
std::vector<streamData> handle(const std::vector<std::string_view>& pieces) {
  ReportReader reader("stream_key=k");
  std::vector<streamData> got;
  streamData rec;
  for (std::string_view piece : pieces) {
    reader.feed(piece);
    while (reader.next(&rec)) got.push_back(rec);
    if (reader.lineTooLong()) return got;
  }
  reader.endBody();
  while (reader.next(&rec)) got.push_back(rec);
  return got;
}

void expectRecords(const std::vector<streamData>& got, const std::vector<streamData>& want,
                   const char* how, size_t inputSize) {
  if (got.size() != want.size()) {
    std::fprintf(stderr, "%s: %zu records, want %zu\n", how, got.size(), want.size());
    fail("not one record per marker line", inputSize);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (!sameRecord(got[i], want[i])) {
      std::fprintf(stderr, "%s: record %zu differs\n", how, i);
      fail("a record's values are not those of the lines before it", inputSize);
    }
  }
}

// The body with a line of about the longest size allowed put in at a random line start: the
// line just fits, just does not, or just does not with its CR. Its bytes come from the body.
std::string stretch(std::string_view body) {
  std::minstd_rand rng(static_cast<uint32_t>(std::hash<std::string_view>()(body)) ^ 0x5bd1e995u);
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') starts.push_back(i + 1);
  }
  size_t at = starts[rng() % starts.size()];
  std::string filler;
  for (char c : body) {
    if (c != '\n') filler += c;
  }
  if (filler.empty()) filler = "a";
  std::string line;
  // With its LF: kMaxReportLine - 1 to kMaxReportLine + 2.
  size_t len = kMaxReportLine - 2 + rng() % 4;
  while (line.size() < len) line += filler[line.size() % filler.size()];
  std::string out(body.substr(0, at));
  out += line;
  out += '\n';
  out += body.substr(at);
  return out;
}

void check(std::string_view body, bool whole) {
  Lines want = modelLines(body);
  std::vector<std::string_view> pieces = cut(body);

  LineReader reader;
  Lines got;
  std::string_view line;
  for (std::string_view piece : pieces) {
    reader.feed(piece);
    while (reader.next(&line)) got.lines.emplace_back(line);
  }
  if (reader.lastLine(&line)) got.lines.emplace_back(line);
  got.stopped = reader.lineTooLong();
  size_t size = body.size();
  if (got.stopped != want.stopped) fail("an over-long line is not where the reading stops", size);
  if (got.lines != want.lines) fail("LineReader's lines differ from the model's", size);

  std::vector<streamData> records = modelRecords(want);
  if (whole) expectRecords(handle({body}), records, "body whole", size);
  expectRecords(handle(pieces), records, "body in pieces", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  check(body, true);
  check(stretch(body), false);
  return 0;
}
