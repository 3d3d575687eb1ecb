// The status display: every record kept redraws the whole screen, one line per stream.
#include "display.h"

#include <cstring>

namespace {

bool nonEmpty(const char* v) { return v && *v; }

// code is the second digit of the colour number, 3x.
void appendColored(std::string* out, char code, std::string_view text, bool on) {
  if (!on) {
    *out += text;
    return;
  }
  // The array has no terminating zero, so append needs its length, 5 bytes; code '2' gives
  // ESC[32m.
  const char start[] = {'\033', '[', '3', code, 'm'};
  out->append(start, sizeof start);
  *out += text;
  *out += "\033[0m";
}

void appendLine(std::string* out, std::string_view label, const streamData& d, bool color) {
  *out += label;
  *out += ": fps: ";
  appendColored(out, '2', d.fps, color);
  *out += ", bitrate: ";
  appendColored(out, '3', d.bitrate, color);
  *out += ", speed: ";
  appendColored(out, '6', d.speed, color);
  *out += '\n';
}

}  // namespace

bool colorAllowed(const char* noColor, const char* term, bool stdoutIsTerminal) {
  // A null or empty NO_COLOR and a null TERM leave the choice to stdoutIsTerminal.
  if (nonEmpty(noColor)) return false;
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return stdoutIsTerminal;
}

std::string renderFrame(const std::vector<std::string>& keys,
                        const std::unordered_map<std::string, streamData>& dataMap, bool color) {
  std::string frame(kClearScreen);
  for (const std::string& key : keys) {
    auto it = dataMap.find(key);
    if (it == dataMap.end()) continue;
    appendLine(&frame, keyLabel(key), it->second, color);
  }
  return frame;
}

// Lines without a record take no room: all start just past the 7 bytes of kClearScreen with length
// 0, and move as earlier lines fill in.
Printer::Printer(const std::vector<std::string>& streamKeys, bool color, WriteFrame writeFrame)
    : color_(color),
      writeFrame_(std::move(writeFrame)),
      starts_(streamKeys.size(), kClearScreen.size()),
      lengths_(streamKeys.size(), 0),
      frame_(kClearScreen) {
  for (size_t i = 0; i < streamKeys.size(); ++i) {
    labels_.push_back(keyLabel(streamKeys[i]));
    linesOfKey_[streamKeys[i]].push_back(i);
  }
}

void Printer::print(const streamData& d) {
  auto it = linesOfKey_.find(d.streamKey);
  if (it == linesOfKey_.end()) return;
  for (size_t i : it->second) {
    scratch_.clear();
    appendLine(&scratch_, labels_[i], d, color_);
    replaceLine(i);
  }
  writeFrame_(frame_);
}

// `from` needs an entry for each of `keys`; a place past the old lines counts as none. The new
// state is built in locals because the copying still reads the old frame_, starts_ and lengths_.
void Printer::reshape(const std::vector<std::string>& keys,
                      const std::vector<std::optional<size_t>>& from) {
  std::string frame(kClearScreen);
  std::vector<std::string> labels;
  std::vector<size_t> starts, lengths;
  std::unordered_map<std::string, std::vector<size_t>> linesOfKey;
  for (size_t i = 0; i < keys.size(); ++i) {
    labels.push_back(keyLabel(keys[i]));
    linesOfKey[keys[i]].push_back(i);
    starts.push_back(frame.size());
    size_t length = 0;
    if (from[i] && *from[i] < starts_.size()) {
      length = lengths_[*from[i]];
      frame.append(frame_, starts_[*from[i]], length);
    }
    lengths.push_back(length);
  }
  labels_ = std::move(labels);
  starts_ = std::move(starts);
  lengths_ = std::move(lengths);
  linesOfKey_ = std::move(linesOfKey);
  frame_ = std::move(frame);
  writeFrame_(frame_);
}

// Changes this one line even if its key is listed twice, while the key's next print() overwrites
// both.
void Printer::waiting(size_t place, uint64_t restarts, const std::string& reason) {
  if (place >= labels_.size()) return;
  scratch_ = labels_[place] + ": waiting to start again (restart " + std::to_string(restarts) +
             "): " + reason + "\n";
  replaceLine(place);
  writeFrame_(frame_);
}

// Keeps starts_ and lengths_ matching frame_: later starts move by the change in length, those of
// empty lines too, so that their first text lands in order.
void Printer::replaceLine(size_t i) {
  // Splice the new line over the old one; only the lines after it move.
  frame_.replace(starts_[i], lengths_[i], scratch_);
  // From 60 to 50 bytes, grown is -10 modulo the range of size_t, and adding it to a start of 67
  // gives 57.
  size_t grown = scratch_.size() - lengths_[i];  // wraps when shrinking; the sums still hold
  if (grown != 0) {
    for (size_t j = i + 1; j < starts_.size(); ++j) starts_[j] += grown;
  }
  lengths_[i] = scratch_.size();
}

void writeFrames(FrameQueue& frames, const std::function<void(std::string_view)>& write,
                 const std::function<void(std::chrono::steady_clock::time_point until)>& pause) {
  for (std::string waiting; frames.take(&waiting);) {
    // Taken before the write, so that its time counts towards the pause: a write of 3 ms leaves 5
    // of the 8, and one of 8 or more leaves none.
    auto until = std::chrono::steady_clock::now() + kWritePause;
    write(waiting);
    if (pause) {
      pause(until);
    } else {
      frames.pauseUntil(until);
    }
  }
}
