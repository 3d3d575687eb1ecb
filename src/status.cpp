// The metrics listener's routes and the status as JSON: the run's figures, then one object per
// stream with its state in a word and its history's newest samples.
#include "status.h"

#include <charconv>
#include <cmath>

namespace {

void appendJsonString(std::string* out, std::string_view v) {
  static const char kHex[] = "0123456789abcdef";
  *out += '"';
  for (char c : v) {
    // Unsigned before the comparison: where char is signed, a byte such as 0xC3 would be negative
    // and be escaped as a control character.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (u < 0x20 || u == 0x7f) {
      *out += "\\u00";
      *out += kHex[u >> 4];
      *out += kHex[u & 15];
    } else {
      *out += c;
    }
  }
  *out += '"';
}

// A number with `digits` significant digits at most ("29.97", "8000000", "0.985"); null for
// none, as JSON has no NaN.
void appendNumber(std::string* out, double v, int digits) {
  if (!std::isfinite(v)) {
    *out += "null";
    return;
  }
  char buf[40];
  // Whole numbers below 1e15 go out as integers, since six significant digits in general form
  // would turn 8000000 into 8e+06. The bound is tested first, which also keeps the cast within
  // int64_t.
  auto [end, ec] =
      std::abs(v) < 1e15 && v == std::floor(v)
          ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v))
          : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  out->append(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
}

void appendOptional(std::string* out, const std::optional<double>& v, int digits) {
  appendNumber(out, v ? *v : NAN, digits);
}

// The name is written unescaped, so it must need no escaping. The comma between fields is left to
// the caller.
void appendField(std::string* out, std::string_view name) {
  *out += '"';
  *out += name;
  *out += "\":";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The stream's state in one word, as the page and scripts read it.
std::string_view stateOf(const StreamState& s, Clock::time_point now, std::chrono::seconds up) {
  switch (s.phase) {
    case StreamState::Phase::kWaiting:
      return "waiting";
    case StreamState::Phase::kEnded:
      return "ended";
    case StreamState::Phase::kRestarting:
      return "restarting";
    case StreamState::Phase::kRunning:
      break;
  }
  // With a window of 10 s, an encoder started 4 s ago that has not advanced is "starting", and
  // from 10 s on "stalled". One that has advanced before gets no such grace.
  if (isUp(s, now, up)) return "moving";
  // An encoder's first output takes a moment: not moving yet is not stalled yet.
  if (!s.advanced && now - s.started < up) return "starting";
  return "stalled";
}

}  // namespace

const Route* findRoute(std::string_view target) {
  // Without a "?" find gives npos, and substr then takes the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  for (const Route& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

int routeStatus(std::string_view method, std::string_view target) {
  // The path is judged before the method, so a POST to an unknown path gets 404, not 405. A 200
  // therefore implies that findRoute finds a route, which serveScrape relies on when it
  // dereferences it.
  if (!findRoute(target)) return 404;
  return method == "GET" || method == "HEAD" ? 200 : 405;
}

// The first pair with this name decides, even when its value is no count. Nothing is
// percent-decoded.
uint64_t queryCount(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The extra one skips the "&"; the minimum covers the last pair, which has none. For
    // "a=1&since=12", 4 characters go first, then the remaining 8.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    // The length test comes first so that the index below stays within the pair. The "=" test
    // keeps "since" from matching "sincere=5".
    if (pair.size() <= name.size() || pair.substr(0, name.size()) != name ||
        pair[name.size()] != '=')
      continue;
    std::string_view v = pair.substr(name.size() + 1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be digits that fit 64 bits: "12x", an empty value and an overflow all
    // give 0, which asks for the full history.
    return ec == std::errc() && end == v.data() + v.size() ? n : 0;
  }
  return 0;
}

void renderStatusJson(const StreamTable& table, const RunInfo& run, Clock::time_point now,
                      double wallNow, uint64_t samples, uint64_t since, std::string* outp) {
  std::string& out = *outp;
  out.clear();
  out += '{';
  appendField(&out, "version");
  appendJsonString(&out, run.version);
  out += ',';
  appendField(&out, "start_time");
  appendNumber(&out, run.startTime, 15);
  out += ',';
  appendField(&out, "now");
  // Milliseconds of a present-day Unix time, such as 1700000000.123, need 13 digits; fewer would
  // cut the fraction.
  appendNumber(&out, std::round(wallNow * 1000) / 1000, 16);
  out += ',';
  appendField(&out, "restart_streams");
  out += run.restartStreams ? "true," : "false,";
  appendField(&out, "history");
  out += "{\"interval_seconds\":" + std::to_string(kSampleInterval.count()) +
         ",\"length\":" + std::to_string(kHistorySamples) +
         ",\"samples\":" + std::to_string(samples) + "},";
  appendField(&out, "streams");
  out += '[';
  const std::vector<StreamState>& streams = table.streams();
  for (size_t p = 0; p < streams.size(); ++p) {
    const StreamState& s = streams[p];
    bool running = s.phase == StreamState::Phase::kRunning;
    if (p > 0) out += ',';
    // The id is the stream's number, the place its position in the table counted from 1.
    out += "{\"id\":" + std::to_string(s.number) + ",\"place\":" + std::to_string(p + 1) + ',';
    appendField(&out, "label");
    appendJsonString(&out, s.label);
    out += ',';
    appendField(&out, "state");
    appendJsonString(&out, stateOf(s, now, run.upWindow));
    out += ',';
    appendField(&out, "fps");
    // Rates are given only while the encoder runs, so that figures left from an ended one do not
    // pass for current.
    appendOptional(&out, running ? s.fps : std::nullopt, 6);
    out += ',';
    appendField(&out, "bitrate_bits_per_second");
    appendOptional(
        &out, running && s.bitrate ? std::optional<double>(std::round(*s.bitrate)) : std::nullopt,
        15);
    out += ',';
    appendField(&out, "speed");
    appendOptional(&out, running ? s.speed : std::nullopt, 6);
    out += ',';
    appendField(&out, "out_time_seconds");
    appendOptional(&out,
                   s.lastOutTime ? std::optional<double>(static_cast<double>(*s.lastOutTime) / 1e6)
                                 : std::nullopt,
                   15);
    out += ',';
    // To the tenth of a second: the page shows whole seconds, scripts need no more.
    auto tenths = [](Clock::duration d) { return std::round(seconds(d) * 10) / 10; };
    appendField(&out, "last_report_age_seconds");
    // Null until the first report, as there is no time to count from yet.
    appendNumber(&out, running && s.blocks > 0 ? tenths(now - s.lastBlock) : NAN, 15);
    out += ',';
    appendField(&out, "since_progress_seconds");
    appendNumber(&out, running ? tenths(now - s.lastAdvance) : NAN, 15);
    out += ",\"restarts\":" + std::to_string(s.restarts) + ',';
    bool over = s.phase == StreamState::Phase::kEnded || s.phase == StreamState::Phase::kRestarting;
    appendField(&out, "reason");
    if (over && !s.endReason.empty()) {
      appendJsonString(&out, s.endReason);
    } else {
      out += "null";
    }
    out += ',';
    appendField(&out, "restart_in_seconds");
    // A restart already due shows 0 instead of a negative wait.
    appendNumber(
        &out,
        s.phase == StreamState::Phase::kRestarting ? std::max(0.0, tenths(s.restartAt - now)) : NAN,
        15);
    out += ",\"frames\":" + std::to_string(s.frames) + ",\"dropped\":" + std::to_string(s.dropped) +
           ",\"duplicated\":" + std::to_string(s.duplicated) + ',';
    // The samples after the first `since` of the run's, which are the last ones this stream
    // holds (a stream holds fewer than the run took once the ring is full, or if it came later).
    uint64_t wanted = samples > since ? samples - since : 0;
    // With 100 samples taken and since=97, 3 are wanted; a history of 60 then starts at index 57.
    // A `since` at or beyond the count gives empty lists, and one far behind gives no more than
    // the stream holds.
    size_t n = static_cast<size_t>(std::min<uint64_t>(wanted, s.history.size()));
    size_t first = s.history.size() - n;
    appendField(&out, "bitrate_history");
    out += '[';
    for (size_t i = first; i < s.history.size(); ++i) {
      if (i > first) out += ',';
      float b = s.history.at(i).bitrate;
      // A sample without a figure stays in the list as null, so that both histories keep the same
      // length and index i means the same moment in each.
      appendNumber(&out, std::isfinite(b) ? std::round(b) : NAN, 15);
    }
    out += "],";
    appendField(&out, "speed_history");
    out += '[';
    for (size_t i = first; i < s.history.size(); ++i) {
      if (i > first) out += ',';
      appendNumber(&out, s.history.at(i).speed, 3);
    }
    out += "]}";
  }
  out += "]}";
}

// Made from src/page/ at build time (cmake/embed.cmake).
extern const std::string_view kPageHtml, kPageScript, kPageStyle, kPageIcon;

std::string_view staticResource(Resource r) {
  switch (r) {
    case Resource::kPage:
      return kPageHtml;
    case Resource::kScript:
      return kPageScript;
    case Resource::kStyle:
      return kPageStyle;
    case Resource::kIcon:
      return kPageIcon;
    case Resource::kStatus:
    case Resource::kMetrics:
      break;
  }
  // The status and the metrics have no fixed bytes; serveScrape renders them itself and does not
  // ask for them here.
  return {};
}
