// The status display: the printer, which keeps every stream's latest record as its screen line
// on the endpoint's loop, and the screen's writer, a thread of its own that writes the frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame_queue.h"
#include "multistream.h"

// Clears the screen: cursor to the top left corner, then erase.
inline constexpr std::string_view kClearScreen = "\033[H\033[2J";

// The colour rule: on unless NO_COLOR is set and non-empty, TERM is "dumb", or standard output
// is not a terminal. main settles it once and hands it to the Printer.
bool colorAllowed(const char* noColor, const char* term, bool stdoutIsTerminal);

// The printer draws line by line; this whole-frame form is the tests' and benchmarks' reference
// for what the Printer must draw. One frame: the clear sequence, then one line per key of `keys`
// that has a record in `dataMap`, in the order of `keys`. With `color`, fps is green (32),
// bitrate yellow (33) and speed cyan (36), each followed by the reset sequence.
std::string renderFrame(const std::vector<std::string>& keys,
                        const std::unordered_map<std::string, streamData>& dataMap, bool color);

// The display's state: the latest record of every configured key, kept as its rendered line(s)
// (each key's label made once), so that a record re-renders only its own line(s) and a redraw is
// one copy of the frame. Lives on the endpoint's loop and is touched by nothing else; it never
// writes, it hands each frame to `writeFrame` (the screen's writer's FrameQueue in the program).
class Printer {
 public:
  using WriteFrame = std::function<void(std::string_view frame)>;
  Printer(const std::vector<std::string>& streamKeys, bool color, WriteFrame writeFrame);

  // Stores d as its key's latest record and shows the whole frame; drops d, showing nothing,
  // when its key is not one of streamKeys.
  void print(const streamData& d);
  // A reload's new list: line i keeps what line from[i] showed, or is empty until keys[i]
  // reports; the lines of keys no longer listed leave the screen, which shows the whole frame.
  void reshape(const std::vector<std::string>& keys,
               const std::vector<std::optional<size_t>>& from);
  // The line of the 0-based `place` says that its stream waits to start again, the `restarts`th
  // time, and why its encoder ended, until its key's next record; shows the whole frame.
  void waiting(size_t place, uint64_t restarts, const std::string& reason);
  // The frame renderFrame would draw for the latest record of every key stored so far; valid
  // until the next print().
  std::string_view frame() const { return frame_; }

 private:
  // Puts scratch_ in place of line i of the frame.
  void replaceLine(size_t i);

  bool color_;
  WriteFrame writeFrame_;
  std::vector<std::string> labels_;  // per line, in the order of the keys
  std::vector<size_t> starts_;       // where each line begins in frame_
  std::vector<size_t> lengths_;      // 0 for a key without a record yet
  // The lines of each key: a key listed twice has two.
  std::unordered_map<std::string, std::vector<size_t>> linesOfKey_;
  std::string frame_;
  std::string scratch_;
};

// How long after a write began the screen's writer takes no more frames. At the real pace the
// records come far apart (512 a second at 256 streams), and a writer that took each as it came
// would be woken for each one; resting this long lets the frames drawn meanwhile go in one write
// with no wake-up, at the cost of this much more time before a block shows (the goal: 99 % within
// 50 ms). Chosen by bench/README's load figures.
inline constexpr std::chrono::milliseconds kWritePause{8};

// The screen's writer, on a thread of its own: writes the frames taken from `frames` with
// `write`, in order, all that wait in one write, and after each write calls `pause` with the
// write's start plus kWritePause before taking again, until the queue is closed and empty.
// Without `pause`, frames.pauseUntil rests until then (or less: see FrameQueue). A console
// that stops taking output holds this thread alone.
void writeFrames(
    FrameQueue& frames, const std::function<void(std::string_view)>& write,
    const std::function<void(std::chrono::steady_clock::time_point until)>& pause = nullptr);
