// Decoding an encoder's progress report: the query of its request, its body line by line, and
// its records, one per block. Pure, shared by every platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "multistream.h"

// The first value named `name` in a raw URL query, decoded as a form query ("&" between pairs,
// "+" a space, "%XX" a byte; a pair with ";" or a bad escape is skipped), or "" when none.
std::string queryValue(std::string_view rawQuery, std::string_view name);

// `value` escaped for a query: every byte but the unreserved A-Z a-z 0-9 - . _ ~ as "%XX", so
// queryValue gives it back exactly, whatever "&", "+", "%", "#", spaces or other bytes it holds.
std::string queryEscape(std::string_view value);

// Splits a request target into its path and its raw query (after the first "?", "" when none).
// Besides the usual "/path?query", the absolute form "http://host:port/path?query" that HTTP/1.1
// servers must accept: its path is what follows the authority, "/" when nothing does.
void splitTarget(std::string_view target, std::string_view* path, std::string_view* query);

// Splits a byte stream, fed in pieces of any size, into lines: LF ends a line, one CR right
// before it is dropped, and a last line without LF counts through lastLine(). A line longer than
// kMaxReportLine bytes with its line end stops the reading for good: a report is ffmpeg's lines of
// a few dozen bytes, and one that is not is answered 400. (The supervisor's LineSplitter, which
// passes on the program's standard error, cuts a long line into pieces instead: there every
// byte is a person's to read, and nothing is to be refused.)
// The lines are views, most of them into the piece itself: only a line that a piece's end cuts
// is copied, so a body costs no copy of its own on the way to its records.
class LineReader {
 public:
  // The longest line of a report, with its line end, that is read.
  static constexpr size_t kMaxReportLine = 65536;

  // Adds the next piece of the stream, which must stay as it is until next() has returned false.
  void feed(std::string_view piece);
  // Points *line at the next complete line and returns true; false when more input is needed or
  // the reading has stopped. The line is valid until the next call of any of these.
  bool next(std::string_view* line);
  // At the end of the stream: points *line at the last line (without LF) and returns true; false
  // when there is none or the reading has stopped.
  bool lastLine(std::string_view* line);
  // True once a line was too long; nothing more comes out.
  bool lineTooLong() const { return tooLong_; }

 private:
  std::string_view piece_;  // what the piece fed last still holds after the lines taken
  std::string cut_;         // the start of a line that earlier pieces ended before its LF
  bool cutTaken_ = false;   // cut_ went out as a line: cleared at the next call
  bool tooLong_ = false;
};

// The figures of one block beyond the display's: what the stall rule and the metrics read, as
// texts exactly as sent ("N/A" too), empty when the report has not sent them.
struct BlockFigures {
  std::string frame;
  std::string dropFrames;
  std::string dupFrames;
  std::string outTimeUs;
  std::string outTimeMs;  // microseconds too, despite its name
  std::string outTime;    // "HH:MM:SS.micro"
};

// Decodes one report as its body arrives, pushed in pieces: the record of the query's
// "stream_key", its fields set by the lines, and a copy of it at each line beginning with
// "progress=continue" or "progress=end". The caller hands each record on before it asks for the
// next one, and feeds more body only once next() has none left.
class ReportReader {
 public:
  explicit ReportReader(std::string_view rawQuery);

  // Adds the next piece of the body, which must stay as it is until next() has returned false.
  void feed(std::string_view piece);
  // Marks the end of the body, so that its last line, without LF, still counts.
  void endBody();
  // Moves the next record into *rec and returns true; false when more body is needed, after the
  // end of the body, or once the reading has stopped.
  bool next(streamData* rec);
  // The figures of the block whose record next() handed out last.
  const BlockFigures& figures() const { return blockFigures_; }
  // True once a line was too long: nothing more comes out, and the rest of the body is not read.
  bool lineTooLong() const { return lines_.lineTooLong(); }

 private:
  // The field update of one line.
  void update(std::string_view line);

  streamData rec_;
  BlockFigures figures_;       // as the lines so far set them
  BlockFigures blockFigures_;  // as they stood at the last marker
  LineReader lines_;
  bool bodyEnded_ = false;
};
