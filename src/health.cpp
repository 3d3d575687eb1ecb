// The streams' state from their encoders' starts and ends and their reports, and the stall rule.
#include "health.h"

#include <charconv>
#include <cstdio>

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The number at the start of `s` and what follows it, or nothing when it does not start with one.
std::optional<double> leadingNumber(std::string_view s, std::string_view* rest) {
  double v = 0;
  // An infinity or a NaN minus itself is NaN, so the v - v == 0 test below passes finite values
  // alone. The parse stops at the first character that is not part of the number, and the callers
  // judge what is left.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes "inf" and "nan" too; a report's figures are never either.
  if (ec != std::errc() || end == s.data() || !(v - v == 0)) return std::nullopt;
  *rest = s.substr(static_cast<size_t>(end - s.data()));
  return v;
}

}  // namespace

std::optional<double> reportNumber(std::string_view text) {
  std::string_view rest;
  std::optional<double> v = leadingNumber(trimmed(text), &rest);
  // "0.985x" leaves "x" and passes; "8089.6kbits/s" leaves its unit and gives nothing, as does
  // "29.97 fps".
  if (!v || !(rest.empty() || rest == "x")) return std::nullopt;
  return v;
}

std::optional<double> bitsPerSecond(std::string_view bitrate) {
  std::string_view rest;
  std::optional<double> v = leadingNumber(trimmed(bitrate), &rest);
  // The unit must follow the number directly: "8089.6kbits/s" gives 8089600, while "8089.6
  // kbits/s" leaves a leading space and gives nothing.
  if (!v || rest != "kbits/s") return std::nullopt;
  return *v * 1000;
}

std::optional<uint64_t> reportCount(std::string_view text) {
  text = trimmed(text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits must reach the end of the text, so "12.5" is refused. A minus sign and a number
  // past 64 bits fail in from_chars itself.
  if (ec != std::errc() || text.empty() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> outTimeMicros(const BlockFigures& f) {
  for (const std::string* t : {&f.outTimeUs, &f.outTimeMs}) {
    std::string_view s = trimmed(*t);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A field that is empty, "N/A" or only partly a number is passed over, and the next form gets
    // its turn.
    if (ec == std::errc() && !s.empty() && end == s.data() + s.size()) return v;
  }
  // "HH:MM:SS.ffffff", with a "-" before it while the output time is still negative.
  std::string_view s = trimmed(f.outTime);
  // The sign is taken off first and put back on the total: hours of "-00" would parse as plain 0
  // and lose it.
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parts[i]);
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    s.remove_prefix(static_cast<size_t>(end - s.data()));
    if (i < 2) {
      if (s.empty() || s.front() != ':') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  int64_t micros = 0;
  if (!s.empty()) {
    // The point and at most six digits; a seventh would be finer than a microsecond, and its scale
    // would be 0.
    if (s.front() != '.' || s.size() > 7) return std::nullopt;
    // The first digit is worth 100000 microseconds and each later one a tenth of that: ".25" gives
    // 200000 + 50000.
    int64_t scale = 100000;
    for (char c : s.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      micros += (c - '0') * scale;
      scale /= 10;
    }
  }
  // "00:01:02.5" gives ((0 * 60 + 1) * 60 + 2) * 1000000 + 500000 = 62500000.
  int64_t total = ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * 1000000 + micros;
  return negative ? -total : total;
}

std::string outTimeText(int64_t micros) {
  const char* sign = micros < 0 ? "-" : "";
  // Negated as unsigned, since the lowest int64_t has no positive counterpart and negating it
  // signed would overflow.
  uint64_t m = micros < 0 ? 0 - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  // Cut off, not rounded: 62509999 gives 6250 hundredths, shown as "00:01:02.50".
  uint64_t centis = m / 10000, seconds = centis / 100;
  char out[48];
  std::snprintf(out, sizeof out, "%s%02llu:%02llu:%02llu.%02llu", sign,
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60),
                static_cast<unsigned long long>(centis % 100));
  return out;
}

bool isStalled(const StreamState& s, Clock::time_point now, std::chrono::seconds window) {
  // Exactly `window` already counts as stalled, and isUp needs strictly less, so no stream is both
  // at once.
  return s.phase == StreamState::Phase::kRunning && now - s.lastAdvance >= window;
}

bool isUp(const StreamState& s, Clock::time_point now, std::chrono::seconds window) {
  return s.phase == StreamState::Phase::kRunning && s.advanced && now - s.lastAdvance < window;
}

History::Sample sampleOf(const StreamState& s, Clock::time_point now) {
  if (s.phase != StreamState::Phase::kRunning) return {};
  // The window here is one sample's interval, far stricter than a stall needs to be: an advance
  // two seconds old already gives zeros.
  if (!isUp(s, now, kSampleInterval)) return {0, 0};
  // A figure the latest block lacked becomes NaN, which keeps it apart from the zero of a stream
  // that stands still.
  return {s.bitrate ? static_cast<float>(*s.bitrate) : NAN,
          s.speed ? static_cast<float>(*s.speed) : NAN};
}

StreamTable::StreamTable(const std::vector<std::string>& keys) {
  streams_.reserve(keys.size());
  for (const std::string& k : keys) {
    StreamState s;
    s.key = k;
    s.label = keyLabel(k);
    // Taken before the push, so numbers run from 1 while places run from 0.
    s.number = streams_.size() + 1;
    streams_.push_back(std::move(s));
  }
}

void StreamTable::encoderStarted(size_t place, Clock::time_point now) {
  if (place >= streams_.size()) return;
  StreamState& s = streams_[place];
  s.phase = StreamState::Phase::kRunning;
  // Setting lastAdvance gives the new encoder a full window before it can stall. The counters,
  // history and `report` stay, as a report may have begun before its encoder's start was told.
  s.started = s.lastAdvance = now;
  s.advanced = false;
  // Another encoder: its first out_time counts as moving forward, whatever the last one's was.
  s.outTime.reset();
}

// Call this after encoderEnded, not before: that sets kEnded and would overwrite kRestarting, and
// it alone hands on a report still open.
void StreamTable::restartPlanned(size_t place, const std::string& reason, Clock::time_point at) {
  if (place >= streams_.size()) return;
  StreamState& s = streams_[place];
  s.phase = StreamState::Phase::kRestarting;
  ++s.restarts;
  s.endReason = reason;
  s.restartAt = at;
}

void StreamTable::encoderEnded(size_t place) {
  if (place >= streams_.size()) return;
  StreamState& s = streams_[place];
  s.phase = StreamState::Phase::kEnded;
  if (s.report < 0) return;
  for (size_t q = 0; q < streams_.size(); ++q) {
    StreamState& other = streams_[q];
    if (q == place || other.key != s.key || other.phase != StreamState::Phase::kRunning ||
        other.report >= 0)
      continue;
    // The report takes its out_time along, so that its next block is compared with its own last
    // one. Its id stays the same and only its place changes, so the caller goes on using the id it
    // holds. When no place can take it, it stays here until reportEnded.
    other.report = s.report;
    other.outTime = s.outTime;
    reports_[s.report] = q;
    s.report = -1;
    return;
  }
}

int StreamTable::reportBegan(const std::string& key) {
  // The first running place of the key that no report feeds; else the first that none feeds (an
  // encoder whose start is still on its way to us); else the key's first place.
  std::optional<size_t> pick;
  // One worse than the worst rank, so the key's first place is always picked at first; rank 0
  // cannot be bettered and ends the search.
  int best = 3;
  for (size_t p = 0; p < streams_.size() && best > 0; ++p) {
    const StreamState& s = streams_[p];
    if (s.key != key) continue;
    int rank = s.report >= 0 ? 2 : s.phase == StreamState::Phase::kRunning ? 0 : 1;
    // Strictly less, so the earliest of equals wins: ranks 2, 1, 1 pick the second place.
    if (rank < best) {
      best = rank;
      pick = p;
    }
  }
  if (!pick) return -1;
  int id = nextReport_++;
  reports_[id] = *pick;
  // The kept out_time stays: a report reopened by the same encoder at the same out_time has not
  // moved on (encoderStarted clears it for another encoder).
  streams_[*pick].report = id;
  return id;
}

void StreamTable::block(int id, const streamData& rec, const BlockFigures& f,
                        Clock::time_point now) {
  auto it = reports_.find(id);
  if (it == reports_.end()) return;
  StreamState& s = streams_[it->second];
  ++s.blocks;
  s.lastBlock = now;
  // These three show the latest block alone and become empty on "N/A"; the counts below keep their
  // last good value instead.
  s.fps = reportNumber(rec.fps);
  s.bitrate = bitsPerSecond(rec.bitrate);
  s.speed = reportNumber(rec.speed);
  if (std::optional<uint64_t> n = reportCount(f.frame)) s.frames = *n;
  if (std::optional<uint64_t> n = reportCount(f.dropFrames)) s.dropped = *n;
  if (std::optional<uint64_t> n = reportCount(f.dupFrames)) s.duplicated = *n;
  if (std::optional<int64_t> t = outTimeMicros(f)) {
    // The comparison is with the previous block, not the highest seen: after 5 s, a block at 3 s
    // is no advance, but one at 4 s after it is.
    if (!s.outTime || *t > *s.outTime) {
      s.lastAdvance = now;
      s.advanced = true;
    }
    s.outTime = s.lastOutTime = t;
  }
}

void StreamTable::sample(Clock::time_point now) {
  for (StreamState& s : streams_) s.history.add(sampleOf(s, now));
}

void StreamTable::reportEnded(int id) {
  auto it = reports_.find(id);
  if (it == reports_.end()) return;
  StreamState& s = streams_[it->second];
  // A newer report may have taken over the place meanwhile; the end of an older one must not
  // detach it.
  if (s.report == id) s.report = -1;
  reports_.erase(it);
}

// `from` and `numbers` need an entry for each key, and no old place may appear twice in `from`,
// because its state is moved out.
void StreamTable::reshape(const std::vector<std::string>& keys,
                          const std::vector<std::optional<size_t>>& from,
                          const std::vector<size_t>& numbers) {
  std::vector<StreamState> next(keys.size());
  std::vector<std::optional<size_t>> movedTo(streams_.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (from[i] && *from[i] < streams_.size()) {
      next[i] = std::move(streams_[*from[i]]);
      // Remembers where each old place went, so that the open reports can follow it below.
      movedTo[*from[i]] = i;
    } else {
      next[i].key = keys[i];
      next[i].label = keyLabel(keys[i]);
    }
    next[i].number = numbers[i];
  }
  for (auto it = reports_.begin(); it != reports_.end();) {
    // A report of a dropped place is erased; block() and reportEnded() then ignore its id.
    if (std::optional<size_t> to = movedTo[it->second]) {
      it->second = *to;
      ++it;
    } else {
      it = reports_.erase(it);
    }
  }
  streams_ = std::move(next);
}

std::optional<size_t> StreamTable::firstStalled(Clock::time_point now,
                                                std::chrono::seconds window) const {
  for (size_t p = 0; p < streams_.size(); ++p) {
    if (isStalled(streams_[p], now, window)) return p;
  }
  return std::nullopt;
}

std::string StreamTable::stallReason(size_t place, Clock::time_point now,
                                     std::chrono::seconds window) const {
  // `place` is not checked here, so it must be a valid one, such as firstStalled returns.
  const StreamState& s = streams_[place];
  std::string m = "no progress for " + std::to_string(window.count()) + " s";
  if (s.blocks == 0) return m + " (no report since it started)";
  auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - s.lastBlock).count();
  return m + " (out_time " + (s.lastOutTime ? outTimeText(*s.lastOutTime) : "N/A") +
         ", last report " + std::to_string(ago) + " s ago)";
}
