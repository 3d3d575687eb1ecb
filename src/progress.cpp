// Decoding an encoder's progress report: form-decoded query values, lines of a body that
// arrives in pieces, and the records of its blocks.
#include "progress.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one name or value; false on a "%" without two hexadecimal digits.
bool unescape(std::string_view s, std::string* out) {
  // On a false return this holds what was decoded before the bad escape, so callers must not use
  // it then.
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      *out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" fails
      // since 0 + 2 reaches its size of 2.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      // Steps over the two digits; the loop's own increment passes the "%".
      i += 2;
    } else {
      *out += s[i];
    }
  }
  return true;
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Where char is signed, a byte from 0x80 up would be negative and its shift below would index
    // before the start of kHex.
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAsciiAlpha(ch) || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
        ch == '~') {
      out += ch;
    } else {
      out += '%';
      // High half first: a space, 0x20, becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::string_view rest = rawQuery;
  std::string key, value;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skipping a pair does not end the search: in "k=%zz&k=1" the first pair fails to decode and
    // the second gives "1".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The first "=" splits the pair, so "a=b=c" has the value "b=c"; a pair without one has an
    // empty value.
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (!unescape(rawKey, &key) || !unescape(rawValue, &value)) continue;
    // Names are compared after decoding, so an escaped spelling of the name matches too.
    if (key == name) return value;
  }
  return "";
}

void splitTarget(std::string_view target, std::string_view* path, std::string_view* query) {
  // The query is cut off before the scheme is looked for, so a "://" inside a query value cannot
  // make a plain path look like the absolute form.
  size_t q = target.find('?');
  std::string_view beforeQuery = target.substr(0, q);
  *query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  *path = beforeQuery;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then "://".
  size_t sep = beforeQuery.find("://");
  // From here on, each early return leaves *path as everything before the "?".
  if (sep == std::string_view::npos || sep == 0 || !isAsciiAlpha(beforeQuery[0])) return;
  for (char c : beforeQuery.substr(0, sep)) {
    if (!isAsciiAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return;
  }
  size_t slash = beforeQuery.find('/', sep + 3);
  *path = slash == std::string_view::npos ? std::string_view("/") : beforeQuery.substr(slash);
}

void LineReader::feed(std::string_view piece) {
  if (tooLong_) return;
  // What the last piece still held belongs before this one.
  if (!piece_.empty()) {
    // If cut_ has already gone out as a line, it must be emptied first, or that line would be
    // joined to the start of this one.
    if (cutTaken_) cut_.clear();
    cutTaken_ = false;
    cut_.append(piece_);
  }
  piece_ = piece;
}

bool LineReader::next(std::string_view* line) {
  if (tooLong_) return false;
  // The clearing waits until this call because the line handed out last may be a view into cut_.
  if (cutTaken_) {
    cut_.clear();
    cutTaken_ = false;
  }
  size_t lf = piece_.find('\n');
  if (lf == std::string_view::npos) {
    // Copied because the caller may reuse the piece's memory after a false return. With "fps=2"
    // and then "5\n", cut_ keeps "fps=2" and the next piece completes "fps=25".
    cut_.append(piece_);
    piece_ = {};
    // Even without its line end this line is too long: stop before buffering any more of it.
    if (cut_.size() > kMaxReportLine) tooLong_ = true;
    return false;
  }
  // The 1 counts the line feed, so 65535 bytes before it are the most that pass, a CR among them.
  if (cut_.size() + lf + 1 > kMaxReportLine) {
    tooLong_ = true;
    return false;
  }
  std::string_view whole = piece_.substr(0, lf);
  piece_.remove_prefix(lf + 1);
  if (!cut_.empty()) {
    cut_.append(whole);
    whole = cut_;
    cutTaken_ = true;
  }
  // Done after the joining, so a CR that ended one piece is still dropped when its LF opens the
  // next.
  if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
  *line = whole;
  return true;
}

bool LineReader::lastLine(std::string_view* line) {
  if (tooLong_) return false;
  if (cutTaken_) {
    cut_.clear();
    cutTaken_ = false;
  }
  cut_.append(piece_);
  piece_ = {};
  // Nothing is left when the stream ended with a line feed, so no empty extra line comes out.
  if (cut_.empty()) return false;
  if (cut_.size() > kMaxReportLine) {
    tooLong_ = true;
    return false;
  }
  std::string_view whole = cut_;
  // The next call clears cut_ because of this, so asking again returns false instead of repeating
  // the line.
  cutTaken_ = true;  // taken once
  // The end of the stream ends the last line as a line feed would.
  if (whole.back() == '\r') whole.remove_suffix(1);
  *line = whole;
  return true;
}

ReportReader::ReportReader(std::string_view rawQuery)
    : rec_{queryValue(rawQuery, "stream_key"), "", "", ""} {}

void ReportReader::feed(std::string_view piece) { lines_.feed(piece); }

// Call it after the last feed(): next() still hands out the complete lines first and turns to the
// unterminated one when they run out.
void ReportReader::endBody() { bodyEnded_ = true; }

// The record and figures are not reset between blocks, so a field that a block leaves out keeps
// its value from an earlier one.
bool ReportReader::next(streamData* rec) {
  for (;;) {
    std::string_view line;
    bool got = lines_.next(&line);
    if (!got && bodyEnded_) {
      got = lines_.lastLine(&line);
      bodyEnded_ = false;  // the last line is taken once
    }
    if (!got) return false;
    // The marker before the field update: a marker line sends the record as it stood.
    bool marker = line.starts_with("progress=continue") || line.starts_with("progress=end");
    if (marker) {
      *rec = rec_;
      blockFigures_ = figures_;
    }
    update(line);
    if (marker) return true;
  }
}

void ReportReader::update(std::string_view line) {
  size_t eq = line.find('=');
  // Exactly one "=" is required: a line with none or with two changes nothing.
  if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) return;
  std::string_view key = line.substr(0, eq);
  std::string* field = key == "fps"           ? &rec_.fps
                       : key == "bitrate"     ? &rec_.bitrate
                       : key == "speed"       ? &rec_.speed
                       : key == "frame"       ? &figures_.frame
                       : key == "drop_frames" ? &figures_.dropFrames
                       : key == "dup_frames"  ? &figures_.dupFrames
                       : key == "out_time_us" ? &figures_.outTimeUs
                       : key == "out_time_ms" ? &figures_.outTimeMs
                       : key == "out_time"    ? &figures_.outTime
                                              : nullptr;
  // Unknown keys have no field and are ignored. The text is stored untrimmed, with any spaces
  // after the "=".
  if (field) field->assign(line.substr(eq + 1));
}
