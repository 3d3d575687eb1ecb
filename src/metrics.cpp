// The text exposition of a run's metrics: one family after another, each with its HELP and TYPE
// lines, one sample per stream.
#include "metrics.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace {

// A label value with the three characters the format escapes.
void appendEscaped(std::string* out, std::string_view v) {
  // Works byte by byte, which is harmless to UTF-8: the bytes of a multi-byte character are all
  // 0x80 or above, so none can match the three ASCII characters tested here.
  for (char c : v) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '"') {
      *out += "\\\"";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

// Appends `v` alone, with no space or line end. NaN fails the equality with its floor and infinity
// fails the 1e15 bound, so both take the floating-point path and never reach the integer cast,
// which would be undefined for them. Negative zero comes out as 0.
void appendNumber(std::string* out, double v) {
  char buf[32];
  // Whole numbers as integers (a counter's 1000000, not 1e+06), the rest as the shortest text
  // that reads back as the same double.
  bool whole = v == std::floor(v) && std::fabs(v) < 1e15;
  // The 1e15 bound keeps the cast well inside int64_t and every whole number below it exact in a
  // double: 1000000.0 gives 1000000, 0.25 gives 0.25.
  auto [end, ec] = whole ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v))
                         : std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so the length comes from its end pointer.
  out->append(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
}

// The format wants these two lines ahead of the family's samples. `help` is copied unescaped, so
// it must hold no line break or backslash.
void appendFamily(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// `labels` goes in as it is: either empty or a complete, already escaped {...} group.
void appendSample(std::string* out, const char* name, std::string_view labels, double v) {
  *out += name;
  *out += labels;
  *out += ' ';
  appendNumber(out, v);
  *out += '\n';
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One family per stream: its value for a stream, or nothing to leave that stream out.
struct StreamFamily {
  const char* name;
  const char* type;
  const char* help;
  // A plain function pointer, so the lambdas below can capture nothing; whatever a value depends
  // on must come through these three parameters.
  std::optional<double> (*value)(const StreamState& s, Clock::time_point now, const RunInfo& run);
};

bool running(const StreamState& s) { return s.phase == StreamState::Phase::kRunning; }

// A live gauge: only while the encoder runs and its latest block had the figure.
std::optional<double> live(const StreamState& s, const std::optional<double>& v) {
  return running(s) ? v : std::nullopt;
}

// The order here fixes both the order of the output and the layout of prefixes_. The constructor
// and render both walk this array, so a new entry needs no change in either.
const StreamFamily kStreamFamilies[] = {
    {"multistream_stream_up", "gauge",
     "1 while the stream's encoder runs and its output time moved forward recently, else 0.",
     [](const StreamState& s, Clock::time_point now, const RunInfo& run) -> std::optional<double> {
       // Both outcomes are a value, so a stream that is down still has its sample, a 0, rather
       // than vanishing from the scrape.
       return isUp(s, now, run.upWindow) ? 1 : 0;
     }},
    {"multistream_stream_fps", "gauge", "Frames per second, as the encoder last reported.",
     [](const StreamState& s, Clock::time_point, const RunInfo&) { return live(s, s.fps); }},
    {"multistream_stream_bitrate_bytes_per_second", "gauge",
     "Output bitrate in bytes per second (ffmpeg's kbits/s times 125), as last reported.",
     [](const StreamState& s, Clock::time_point, const RunInfo&) {
       // The division turns bits into bytes; the help's 125 is 1000 / 8. A bitrate of 2500000
       // shows as 312500.
       return live(s, s.bitrate ? std::optional<double>(*s.bitrate / 8) : std::nullopt);
     }},
    {"multistream_stream_speed_ratio", "gauge",
     "Encoding speed as a ratio to real time (1 is real time), as last reported.",
     [](const StreamState& s, Clock::time_point, const RunInfo&) { return live(s, s.speed); }},
    {"multistream_stream_out_time_seconds", "gauge", "Output time the encoder has reached.",
     [](const StreamState& s, Clock::time_point, const RunInfo&) -> std::optional<double> {
       // Does not go through live(), so the last time reached stays visible after the encoder
       // ends. Microseconds become seconds: 12500000 gives 12.5.
       if (!s.lastOutTime) return std::nullopt;
       return static_cast<double>(*s.lastOutTime) / 1e6;
     }},
    {"multistream_stream_frames_total", "counter", "Frames encoded, as last reported.",
     [](const StreamState& s, Clock::time_point, const RunInfo&) -> std::optional<double> {
       return static_cast<double>(s.frames);
     }},
    {"multistream_stream_dropped_frames_total", "counter", "Frames dropped, as last reported.",
     [](const StreamState& s, Clock::time_point, const RunInfo&) -> std::optional<double> {
       return static_cast<double>(s.dropped);
     }},
    {"multistream_stream_duplicated_frames_total", "counter",
     "Frames duplicated, as last reported.",
     [](const StreamState& s, Clock::time_point, const RunInfo&) -> std::optional<double> {
       return static_cast<double>(s.duplicated);
     }},
    {"multistream_stream_blocks_total", "counter", "Progress blocks received from the encoder.",
     [](const StreamState& s, Clock::time_point, const RunInfo&) -> std::optional<double> {
       return static_cast<double>(s.blocks);
     }},
    {"multistream_stream_last_block_age_seconds", "gauge",
     "Seconds since the encoder's last progress block, or since its start before the first.",
     [](const StreamState& s, Clock::time_point now, const RunInfo&) -> std::optional<double> {
       // Without this the age of an ended stream would go on growing. Rounding example: 1.23456 s
       // becomes 1234.56, then 1235, then 1.235.
       if (!running(s)) return std::nullopt;
       // To the millisecond: more digits would only lengthen every scrape.
       return std::round(seconds(now - (s.blocks > 0 ? s.lastBlock : s.started)) * 1000) / 1000;
     }},
};

// Shown only when the run starts its streams again, so that a run without it scrapes as ever.
const StreamFamily kRestartFamilies[] = {
    {"multistream_stream_restarts_total", "counter",
     "Times the stream's encoder was started again after it ended.",
     [](const StreamState& s, Clock::time_point, const RunInfo&) -> std::optional<double> {
       return static_cast<double>(s.restarts);
     }},
};

}  // namespace

// Lays the prefixes out flat, with the restart family last: with 2 streams, family f at place p
// sits at index f * 2 + p. The restart prefixes are made even if render never shows them, since
// the choice is only known there.
MetricsText::MetricsText(const StreamTable& table) {
  const std::vector<StreamState>& streams = table.streams();
  prefixes_.reserve((std::size(kStreamFamilies) + std::size(kRestartFamilies)) * streams.size());
  auto addPrefixes = [&](const auto& families) {
    for (const StreamFamily& f : families) {
      for (size_t p = 0; p < streams.size(); ++p) {
        std::string l = std::string(f.name) + "{key=\"";
        appendEscaped(&l, streams[p].label);
        // The number keeps two streams with the same masked key apart as separate series. The
        // closing space lets the value follow directly.
        l += "\",stream=\"" + std::to_string(streams[p].number) + "\"} ";
        prefixes_.push_back(std::move(l));
      }
    }
  };
  addPrefixes(kStreamFamilies);
  addPrefixes(kRestartFamilies);
}

// `table` must have as many places, in the same order, as the one at construction: the prefixes
// are matched by position alone, so another count would pair values with wrong labels or read past
// the end.
void MetricsText::render(const StreamTable& table, const RunInfo& run, Clock::time_point now,
                         std::string* outp) const {
  const std::vector<StreamState>& streams = table.streams();
  std::string& out = *outp;
  out.clear();
  // Only an estimate to avoid regrowing, about 100 bytes a sample; a longer text still fits, as
  // the string grows.
  out.reserve(1024 + prefixes_.size() * 100);
  appendFamily(&out, "multistream_build_info", "gauge", "The program's version, as a label.");
  out += "multistream_build_info{version=\"";
  appendEscaped(&out, run.version);
  out += "\"} 1\n";
  appendFamily(&out, "multistream_start_time_seconds", "gauge",
               "Start of the run, in seconds since the Unix epoch.");
  appendSample(&out, "multistream_start_time_seconds", "", run.startTime);
  appendFamily(&out, "multistream_streams_configured", "gauge",
               "Streams configured in config.yaml, a key listed twice counted twice.");
  appendSample(&out, "multistream_streams_configured", "", static_cast<double>(streams.size()));
  if (run.reloads) {
    appendFamily(&out, "multistream_reloads_total", "counter",
                 "Reloads of config.yaml taken while the run went on.");
    appendSample(&out, "multistream_reloads_total", "", static_cast<double>(run.reloadsTaken));
    appendFamily(&out, "multistream_reload_failures_total", "counter",
                 "Saves of config.yaml refused (the run went on as it was).");
    appendSample(&out, "multistream_reload_failures_total", "",
                 static_cast<double>(run.reloadsRefused));
  }
  // One pointer runs through all families and is not reset between them, so it must follow the
  // constructor's order exactly.
  const std::string* prefix = prefixes_.data();
  auto appendFamilies = [&](const auto& families) {
    for (const StreamFamily& f : families) {
      appendFamily(&out, f.name, f.type, f.help);
      // The prefix advances in the loop header, so a stream without a value still uses up its
      // place and the next one keeps its own labels.
      for (size_t p = 0; p < streams.size(); ++p, ++prefix) {
        // Tests whether there is a value, not whether it is zero: a counter at 0 is written.
        if (std::optional<double> v = f.value(streams[p], now, run)) {
          out += *prefix;
          appendNumber(&out, *v);
          out += '\n';
        }
      }
    }
  };
  appendFamilies(kStreamFamilies);
  // Must stay after the other families, as its prefixes come last; skipping it then just leaves
  // them unread.
  if (run.restartStreams) appendFamilies(kRestartFamilies);
}
