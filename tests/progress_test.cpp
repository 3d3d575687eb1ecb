// Decoding a report: the query, the request target, the line reader and the report reader, fed
// from strings split at awkward places.
#include "progress.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A record as one text, so that whole lists compare and print at once.
std::string show(const streamData& d) {
  return d.streamKey + "|" + d.fps + "|" + d.bitrate + "|" + d.speed;
}

TEST(QueryValue, Decoding) {
  static const struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"stream_key=abc", "abc"},
      {"", ""},
      {"other=1", ""},
      {"stream_key", ""},
      {"stream_key=", ""},
      {"a=1&stream_key=k&b=2", "k"},
      {"stream_key=first&stream_key=second", "first"},
      {"stream_key=a=b=c", "a=b=c"},
      {"stream_key=a+b", "a b"},
      {"stream_key=%41%62%2b%3D%26", "Ab+=&"},
      {"stream%5Fkey=decoded+name", "decoded name"},
      {"stream_key=%zz&stream_key=good", "good"},
      {"stream_key=bad%4&stream_key=good", "good"},
      {"stream_key=bad%&stream_key=good", "good"},
      {"stream_key=x;y&stream_key=good", "good"},
      {"a=1;stream_key=k", ""},
      {"&&stream_key=k&", "k"},
      {"STREAM_KEY=k", ""},
      {"stream_key=%E2%82%AC", "\xE2\x82\xAC"},
      {"stream_key=#frag", "#frag"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, "stream_key"), c.want) << c.query;
}

// Whatever bytes a key holds, the escaped form decodes back to it, and only as the one value.
TEST(QueryEscape, DecodesBackExactly) {
  const std::string keys[] = {
      "",
      "abc-DEF_0.9~",
      "key?name=value&x=1",
      "a+b c",
      "100%",
      "%41",
      "k#frag",
      "x;y",
      "a=b=c",
      "\x01\x7F",
      "\xE2\x82\xAC",
      "&&&",
      "stream_key=",
      std::string("nul\0in", 6),
  };
  for (const std::string& k : keys) {
    std::string escaped = queryEscape(k);
    EXPECT_EQ(escaped.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-._~%"),
              std::string::npos)
        << escaped;
    EXPECT_EQ(queryValue("stream_key=" + escaped + "&stream_key=other", "stream_key"), k) << k;
  }
}

TEST(SplitTarget, OriginAndAbsoluteForm) {
  static const struct {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/progress?stream_key=k", "/progress", "stream_key=k"},
      {"/progress", "/progress", ""},
      {"/progress?", "/progress", ""},
      {"/a?b?c", "/a", "b?c"},
      {"http://localhost:8080/progress?stream_key=k", "/progress", "stream_key=k"},
      {"HTTP://127.0.0.1/progress", "/progress", ""},
      {"http://[::1]:9/progress/?x=1", "/progress/", "x=1"},
      {"http://localhost:8080", "/", ""},
      {"http://localhost:8080?stream_key=k", "/", "stream_key=k"},
      {"svn+ssh://h/progress", "/progress", ""},
      // Not a scheme: the target stays a path, which no route matches.
      {"/x://y/progress", "/x://y/progress", ""},
      {"1http://h/progress", "1http://h/progress", ""},
      {"://h/progress", "://h/progress", ""},
      {"*", "*", ""},
      {"/progress?next=http://h/other", "/progress", "next=http://h/other"},
  };
  for (const auto& c : cases) {
    std::string_view path, query;
    splitTarget(c.target, &path, &query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

// Feeds `input` to a LineReader in the given pieces and returns its lines, with "<stop>" at the
// end when the reading stopped.
std::vector<std::string> readLines(const std::vector<std::string_view>& pieces) {
  LineReader r;
  std::vector<std::string> lines;
  std::string_view line;
  for (std::string_view p : pieces) {
    r.feed(p);
    while (r.next(&line)) lines.emplace_back(line);
  }
  if (r.lastLine(&line)) lines.emplace_back(line);
  if (r.lineTooLong()) lines.push_back("<stop>");
  return lines;
}

TEST(LineReader, EverySplit) {
  const size_t max = LineReader::kMaxReportLine;
  static const struct {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"one line", "fps=30\n", {"fps=30"}},
      {"last line without LF", "a\nb", {"a", "b"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"only one CR dropped", "a\r\r\n", {"a\r"}},
      {"CR inside kept", "a\rb\n", {"a\rb"}},
      {"CR ends the last line", "a\nb\r", {"a", "b"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"longest line", std::string(max - 1, 'x') + "\nok\n", {std::string(max - 1, 'x'), "ok"}},
      {"longest CRLF line",
       std::string(max - 2, 'x') + "\r\nok\n",
       {std::string(max - 2, 'x'), "ok"}},
      {"one byte too long", "a\n" + std::string(max, 'x') + "\nlost\n", {"a", "<stop>"}},
      {"CRLF one byte too long", "a\n" + std::string(max - 1, 'x') + "\r\nlost\n", {"a", "<stop>"}},
      {"longest last line", std::string(max, 'x'), {std::string(max, 'x')}},
      {"last line too long", std::string(max + 1, 'x'), {"<stop>"}},
      {"70000 bytes", "a\n" + std::string(70000, 'x') + "\nfps=1\n", {"a", "<stop>"}},
  };
  for (const auto& c : cases) {
    std::string_view in = c.input;
    EXPECT_EQ(readLines({in}), c.want) << c.name << ", whole";
    // Each split in two, and, for the short inputs, byte by byte.
    size_t step = in.size() > 1000 ? 997 : 1;
    for (size_t i = 0; i <= in.size(); i += step) {
      EXPECT_EQ(readLines({in.substr(0, i), in.substr(i)}), c.want) << c.name << ", split at " << i;
    }
    if (in.size() < 1000) {
      std::vector<std::string_view> bytes;
      for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
      EXPECT_EQ(readLines(bytes), c.want) << c.name << ", byte by byte";
    }
  }
}

// The body is not copied on its way to the records: a line that one piece holds whole is that
// piece's own bytes; only a line that a piece's end cuts is put together elsewhere.
TEST(LineReader, WholeLinesAreThePiecesOwn) {
  const std::string first = "fps=30\nbitrate=1k", second = "bits/s\nspeed=1x\n";
  LineReader r;
  std::string_view line;
  r.feed(first);
  ASSERT_TRUE(r.next(&line));
  EXPECT_EQ(line, "fps=30");
  EXPECT_EQ(line.data(), first.data());
  EXPECT_FALSE(r.next(&line));
  r.feed(second);
  ASSERT_TRUE(r.next(&line));
  EXPECT_EQ(line, "bitrate=1kbits/s");
  ASSERT_TRUE(r.next(&line));
  EXPECT_EQ(line, "speed=1x");
  EXPECT_EQ(line.data(), second.data() + second.find("speed"));
  EXPECT_FALSE(r.next(&line));
}

// Runs a ReportReader on `body`, fed in the given pieces, taking every record a piece gives
// before the next is fed; returns the records.
std::vector<std::string> handle(std::string_view query, const std::vector<std::string>& body) {
  ReportReader reader(query);
  std::vector<std::string> got;
  streamData rec;
  for (const std::string& piece : body) {
    reader.feed(piece);
    while (reader.next(&rec)) got.push_back(show(rec));
    if (reader.lineTooLong()) return got;
  }
  reader.endBody();
  while (reader.next(&rec)) got.push_back(show(rec));
  return got;
}

TEST(ReportReader, Blocks) {
  static const struct {
    const char* name;
    const char* query;
    std::vector<std::string> body;
    std::vector<std::string> want;
  } cases[] = {
      {"empty body", "stream_key=k", {}, {}},
      {"one block",
       "stream_key=k",
       {"fps=30\nbitrate=8000kbits/s\nspeed=1x\nprogress=continue\n"},
       {"k|30|8000kbits/s|1x"}},
      {"end sends the same again",
       "stream_key=k",
       {"fps=30\nbitrate=8000kbits/s\nspeed=1x\nprogress=continue\nprogress=end\n"},
       {"k|30|8000kbits/s|1x", "k|30|8000kbits/s|1x"}},
      {"values of any length, as sent",
       "stream_key=k",
       {"fps=119.88\nbitrate=12345.6kbits/s\nspeed=0.999x\nprogress=continue\n"},
       {"k|119.88|12345.6kbits/s|0.999x"}},
      {"values carried to the next block",
       "stream_key=k",
       {"fps=30\nspeed=1x\nprogress=continue\nfps=31\nprogress=continue\n"},
       {"k|30||1x", "k|31||1x"}},
      {"a marker line changes no field",
       "stream_key=k",
       {"fps=1\nprogress=continue\n"
        "progress=end\n"},
       {"k|1||", "k|1||"}},
      {"marker prefix",
       "stream_key=k",
       {"fps=2\nprogress=endless\nprogress=continued\n"},
       {"k|2||", "k|2||"}},
      {"marker must start the line", "stream_key=k", {"fps=2\n progress=end\nxprogress=end\n"}, {}},
      {"lines that change nothing",
       "stream_key=k",
       {"fps=1\nfps=1=2\nFPS=30\n fps=30\nfps =30\nfps\nframe=9\nprogress=end\n"},
       {"k|1||"}},
      {"empty value", "stream_key=k", {"fps=1\nfps=\nprogress=end\n"}, {"k|||"}},
      {"values as sent",
       "stream_key=k",
       {"speed= 1.01x \r\nbitrate=N/A\r\nprogress=end\r\n"},
       {"k||N/A| 1.01x "}},
      {"no stream_key", "other=1", {"fps=5\nprogress=end\n"}, {"|5||"}},
      {"decoded key", "stream_key=a+b%21", {"progress=end\n"}, {"a b!|||"}},
      {"pieces across lines",
       "stream_key=k",
       {"fp", "s=2", "5\npro", "gress=co", "ntinue"},
       {"k|25||"}},
      {"last line without LF", "stream_key=k", {"fps=3\nprogress=end"}, {"k|3||"}},
      {"over-long line ends the reading",
       "stream_key=k",
       {"fps=1\nprogress=continue\n", std::string(70000, 'x') + "\n", "fps=2\nprogress=continue\n"},
       {"k|1||"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle(c.query, c.body), c.want) << c.name;
  }
}

// A record is handed on before the reader reads on: records come one per next(), and what
// follows a marker is not read into the record before it is taken.
TEST(ReportReader, OneRecordAtATime) {
  ReportReader reader("stream_key=k");
  reader.feed("fps=1\nprogress=continue\nfps=2\nprogress=continue\nfps=3\n");
  streamData rec;
  ASSERT_TRUE(reader.next(&rec));
  EXPECT_EQ(show(rec), "k|1||");
  ASSERT_TRUE(reader.next(&rec));
  EXPECT_EQ(show(rec), "k|2||");
  EXPECT_FALSE(reader.next(&rec)) << "no marker yet";
  reader.feed("progress=end");
  EXPECT_FALSE(reader.next(&rec)) << "the marker line has no line end yet";
  reader.endBody();
  ASSERT_TRUE(reader.next(&rec));
  EXPECT_EQ(show(rec), "k|3||");
  EXPECT_FALSE(reader.next(&rec)) << "after the end";
}

// The figures beyond the display's, each block's as they stood at its marker, carried to the next
// block as the display's are.
TEST(ReportReader, Figures) {
  ReportReader reader("stream_key=k");
  reader.feed(
      "frame=12\ndrop_frames=1\ndup_frames=2\nout_time_us=810667\nout_time_ms=810667\n"
      "out_time=00:00:00.810667\nprogress=continue\nframe=23\nout_time_us=N/A\n"
      "progress=continue\n");
  auto show = [](const BlockFigures& f) {
    return f.frame + "|" + f.dropFrames + "|" + f.dupFrames + "|" + f.outTimeUs + "|" +
           f.outTimeMs + "|" + f.outTime;
  };
  streamData rec;
  ASSERT_TRUE(reader.next(&rec));
  EXPECT_EQ(show(reader.figures()), "12|1|2|810667|810667|00:00:00.810667");
  ASSERT_TRUE(reader.next(&rec));
  EXPECT_EQ(show(reader.figures()), "23|1|2|N/A|810667|00:00:00.810667");
}

}  // namespace
