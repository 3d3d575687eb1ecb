// The reports of real ffmpeg releases (tests/data/ffmpeg-*.progress), replayed through the
// report reader as they arrived: piece by piece, and as ffmpeg.exe writes them under Wine.
#include "progress_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progress.h"
#include "stream.h"

namespace {

std::string show(const streamData& d) {
  return d.streamKey + "|" + d.fps + "|" + d.bitrate + "|" + d.speed;
}

// Every record the reader gives for `pieces` of body, fed one at a time, then the end.
std::vector<std::string> replay(const std::string& query, const std::vector<std::string>& pieces) {
  ReportReader reader(query);
  std::vector<std::string> got;
  streamData rec;
  for (const std::string& p : pieces) {
    reader.feed(p);
    while (reader.next(&rec)) got.push_back(show(rec));
  }
  reader.endBody();
  while (reader.next(&rec)) got.push_back(show(rec));
  return got;
}

// What each release sent, as the fixtures show it: the record of its block with N/A values if it
// sent one, and the last record, that of "progress=end".
struct Release {
  const char* file;
  const char* version;  // the start of the encoder's version line
  size_t blocks;
  int naBlock;  // the index of the block with N/A values; -1: no value was N/A
  const char* naRecord;
  const char* lastRecord;
};
const Release kReleases[] = {
    {"ffmpeg-5.1.9.progress", "ffmpeg version 5.1.9", 9, -1, "",
     "progress-capture|29.33|8581.0kbits/s|0.98x"},
    {"ffmpeg-7.1.5.progress", "ffmpeg version 7.1.5", 9, 7, "progress-capture|26.27|N/A|N/A",
     "progress-capture|26.32|8559.1kbits/s|0.877x"},
    {"ffmpeg-9.0.2.progress", "ffmpeg version 9.0.2", 9, -1, "",
     "progress-capture|26.44|8567.9kbits/s|0.881x"},
};

std::string pathOf(const Release& r) { return std::string(CAPTURE_DIR) + "/" + r.file; }

// The captures were made with the program's own argument list for their key.
TEST(Capture, MadeWithTheProgramsArguments) {
  for (const Release& r : kReleases) {
    capture::Capture c;
    ASSERT_EQ(capture::readCapture(pathOf(r), &c).message(), "") << r.file;
    EXPECT_EQ(c.version.rfind(r.version, 0), 0u) << r.file << ": " << c.version;
    EXPECT_EQ(c.args, buildCmdArgs("http://localhost:PORT/progress", "sample.mp4",
                                   "rtmp://127.0.0.1:PORT/live", false, capture::kKey))
        << r.file << ": re-capture it with tests/capture_progress.py";
    EXPECT_EQ(headOf(c).substr(0, headOf(c).find("\r\n")),
              "POST /progress?stream_key=" + capture::kKey + " HTTP/1.1")
        << r.file;
    // The pieces hold the whole body, and nothing after it.
    std::string joined;
    for (const std::string& p : capture::bodyPieces(c)) joined += p;
    EXPECT_EQ(joined, c.body) << r.file;
  }
}

// Every block gives its record, values exactly as sent, N/A too, and the last block its own.
TEST(Capture, EveryBlockThroughTheReader) {
  for (const Release& r : kReleases) {
    capture::Capture c;
    ASSERT_EQ(capture::readCapture(pathOf(r), &c).message(), "") << r.file;
    std::vector<std::string> want = capture::recordsOf(c.body, capture::kKey);
    ASSERT_EQ(want.size(), r.blocks) << r.file;
    for (size_t i = 0; i < want.size(); ++i) {
      if (static_cast<int>(i) == r.naBlock) {
        EXPECT_EQ(want[i], r.naRecord) << r.file;
      } else {
        EXPECT_EQ(want[i].find("N/A"), std::string::npos) << r.file << ": block " << i;
      }
    }
    EXPECT_EQ(want.back(), r.lastRecord) << r.file;
    EXPECT_EQ(c.body.substr(c.body.rfind("progress=")), "progress=end\n") << r.file;

    std::string query = capture::rawQueryOf(c);
    EXPECT_EQ(replay(query, capture::bodyPieces(c)), want) << r.file << ": as the pieces came";
    // The writes of ffmpeg.exe, their framing taken off as the endpoint's parser does.
    capture::Capture windows = c;
    windows.pieces = capture::windowsWrites(c);
    EXPECT_GT(windows.pieces.size(), 3 * r.blocks) << r.file;
    EXPECT_EQ(replay(query, capture::bodyPieces(windows)), want) << r.file << ": Windows' writes";
    // One byte at a time: no piece boundary matters.
    std::vector<std::string> bytes;
    for (char b : c.body) bytes.emplace_back(1, b);
    EXPECT_EQ(replay(query, bytes), want) << r.file << ": byte by byte";
  }
}

}  // namespace
