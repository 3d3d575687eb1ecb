// The status display: one thread that takes records from printerChan and redraws the screen.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chan.h"
#include "multistream.h"

// Clears the screen: cursor to the top left corner, then erase.
inline constexpr std::string_view kClearScreen = "\033[H\033[2J";

// The colour rule: on unless NO_COLOR is set and non-empty, TERM is "dumb", or standard output
// is not a terminal.
bool colorAllowed(const char* noColor, const char* term, bool stdoutIsTerminal);

// Settles the colour rule once for the run from the environment and whether standard output is
// a terminal (as prepareConsole() found); main calls it before anything else but the console.
void settleColor(bool stdoutIsTerminal);

// The display draws through Screen; this whole-frame form is the tests' and benchmarks' reference
// for what Screen must draw. One frame: the clear sequence, then one line per key of `keys` that
// has a record in `dataMap`, in the order of `keys`. With `color`, fps is green (32), bitrate
// yellow (33) and speed cyan (36), each followed by the reset sequence.
std::string renderFrame(const std::vector<std::string>& keys,
                        const std::unordered_map<std::string, streamData>& dataMap, bool color);

// The screen between records: every configured line kept rendered, each key's label made once,
// so that a record re-renders only its own line(s) and a redraw is one copy of the frame.
class Screen {
 public:
  Screen(const std::vector<std::string>& keys, bool color);
  // Stores d as its key's latest record and returns true; false, changing nothing, when its key
  // is not one of `keys`.
  bool update(const streamData& d);
  // The frame renderFrame would draw for the latest record of every key stored so far; valid
  // until the next update().
  std::string_view frame() const { return frame_; }

 private:
  bool color_;
  std::vector<std::string> labels_;  // per line, in the order of `keys`
  std::vector<size_t> starts_;       // where each line begins in frame_
  std::vector<size_t> lengths_;      // 0 for a key without a record yet
  // The lines of each key: a key listed twice in `keys` has two.
  std::unordered_map<std::string, std::vector<size_t>> linesOfKey_;
  std::string frame_;
  std::string scratch_;
};

// Takes records from `ch` until it is closed: drops those of keys not in streamKeys, keeps the
// latest of each key and draws a whole frame for every record kept, which a thread of its own
// writes to `write` (standard output by default), each in one write, in order. Records go on
// being taken while a write is held up; frames waiting then give way to the newest (FrameQueue).
// Returns once the frames drawn are written.
void printer(Chan<streamData>& ch, const std::vector<std::string>& streamKeys,
             const std::function<void(std::string_view)>& write = nullptr);
