// The status display: every record kept redraws the whole screen, one line per stream.
#include "display.h"

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "console.h"
#include "frame_queue.h"

namespace {

bool useColor = false;  // settled once by settleColor()

bool nonEmpty(const char* v) { return v && *v; }

// code is the second digit of the colour number, 3x.
void appendColored(std::string* out, char code, std::string_view text, bool on) {
  if (!on) {
    *out += text;
    return;
  }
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
  if (nonEmpty(noColor)) return false;
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return stdoutIsTerminal;
}

void settleColor(bool stdoutIsTerminal) {
  useColor = colorAllowed(std::getenv("NO_COLOR"), std::getenv("TERM"), stdoutIsTerminal);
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

Screen::Screen(const std::vector<std::string>& keys, bool color)
    : color_(color),
      starts_(keys.size(), kClearScreen.size()),
      lengths_(keys.size(), 0),
      frame_(kClearScreen) {
  for (size_t i = 0; i < keys.size(); ++i) {
    labels_.push_back(keyLabel(keys[i]));
    linesOfKey_[keys[i]].push_back(i);
  }
}

bool Screen::update(const streamData& d) {
  auto it = linesOfKey_.find(d.streamKey);
  if (it == linesOfKey_.end()) return false;
  for (size_t i : it->second) {
    scratch_.clear();
    appendLine(&scratch_, labels_[i], d, color_);
    // Splice the new line over the old one; only the lines after it move.
    frame_.replace(starts_[i], lengths_[i], scratch_);
    size_t grown = scratch_.size() - lengths_[i];  // wraps when shrinking; the sums still hold
    if (grown != 0) {
      for (size_t j = i + 1; j < starts_.size(); ++j) starts_[j] += grown;
    }
    lengths_[i] = scratch_.size();
  }
  return true;
}

void printer(Chan<streamData>& ch, const std::vector<std::string>& streamKeys,
             const std::function<void(std::string_view)>& write) {
  // The colour functions look at NO_COLOR once more, when the display starts.
  const bool color = useColor && !nonEmpty(std::getenv("NO_COLOR"));
  // dataMap in the form it is drawn in: each key's latest record kept as its rendered line(s).
  Screen screen(streamKeys, color);
  auto writeFrame = [&](std::string_view frame) {
    if (write) {
      write(frame);
    } else {
      writeStdout(frame);
    }
  };
  // The screen is written on a thread of its own: a console that stops taking output (a
  // selection held in its window, Ctrl-S, a stalled remote terminal) holds that thread alone,
  // while records go on being taken, so that no report and no encoder waits for the screen.
  FrameQueue frames;
  std::thread writer;
  try {
    writer = std::thread([&] {
      for (std::string frame; frames.take(&frame);) writeFrame(frame);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the frames are written here, as they are drawn.
  }
  while (std::optional<streamData> d = ch.recv()) {
    if (!screen.update(*d)) continue;
    if (writer.joinable()) {
      frames.put(screen.frame());
    } else {
      writeFrame(screen.frame());
    }
  }
  frames.close();
  if (writer.joinable()) writer.join();
}
