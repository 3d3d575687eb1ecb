// Decoding an encoder's progress report: the query of its request, its body line by line, and
// the records handed to the display one block at a time. Pure, shared by every platform.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "multistream.h"

// The first value named `name` in a raw URL query, decoded as a form query ("&" between pairs,
// "+" a space, "%XX" a byte; a pair with ";" or a bad escape is skipped), or "" when none.
std::string queryValue(std::string_view rawQuery, std::string_view name);

// Splits a request target into its path and its raw query (after the first "?", "" when none).
// Besides the usual "/path?query", the absolute form "http://host:port/path?query" that HTTP/1.1
// servers must accept: its path is what follows the authority, "/" when nothing does.
void splitTarget(std::string_view target, std::string_view* path, std::string_view* query);

// Splits a byte stream, fed in pieces of any size, into lines: LF ends a line, one CR right
// before it is dropped, and a last line without LF counts at finish(). A line longer than
// kMaxLine bytes with its line end stops the reading for good.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 65536;

  // Adds the next piece of the stream.
  void feed(std::string_view piece);
  // Moves the next complete line into *line and returns true; false when more input is needed
  // or the reading has stopped.
  bool next(std::string* line);
  // At the end of the stream: moves the last line (without LF) into *line and returns true;
  // false when there is none or the reading has stopped.
  bool finish(std::string* line);
  // True once a line was too long; nothing more comes out.
  bool stopped() const { return stopped_; }

 private:
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // bytes after start_ already known to hold no LF
  bool stopped_ = false;
};

// Gives the next piece of a request body: true with the piece (valid until the next call),
// false at the end of the body or on a read error.
using BodySource = std::function<bool(std::string_view* piece)>;

// Handles one report: reads `body` line by line into a record for the query's "stream_key" and
// sends a copy into `out` at each line beginning with "progress=continue" or "progress=end",
// waiting until it is taken. Returns at the end of the body, a read error, an over-long line,
// or a closed queue; never reports anything.
void handleProgress(std::string_view rawQuery, const BodySource& body, Chan<streamData>& out);
