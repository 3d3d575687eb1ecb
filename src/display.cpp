// The status display: every record kept redraws the whole screen, one line per stream.
#include "display.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "console.h"

namespace {

bool colorRule = false;  // settled once by settleColor()

bool nonEmpty(const char* v) { return v && *v; }

void appendColored(std::string* out, int code, std::string_view text, bool on) {
  if (!on) {
    *out += text;
    return;
  }
  *out += "\033[";
  *out += std::to_string(code);
  *out += 'm';
  *out += text;
  *out += "\033[0m";
}

}  // namespace

bool colorAllowed(const char* noColor, const char* term, bool stdoutIsTerminal) {
  if (nonEmpty(noColor)) return false;
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return stdoutIsTerminal;
}

void settleColor() {
  bool terminal = prepareConsole();
  colorRule = colorAllowed(std::getenv("NO_COLOR"), std::getenv("TERM"), terminal);
}

std::string renderFrame(const std::vector<std::string>& keys,
                        const std::unordered_map<std::string, streamData>& dataMap, bool color) {
  std::string frame(kClearScreen);
  for (const std::string& key : keys) {
    auto it = dataMap.find(key);
    if (it == dataMap.end()) continue;
    const streamData& d = it->second;
    frame += keyLabel(key);
    frame += ": fps: ";
    appendColored(&frame, 32, d.fps, color);
    frame += ", bitrate: ";
    appendColored(&frame, 33, d.bitrate, color);
    frame += ", speed: ";
    appendColored(&frame, 36, d.speed, color);
    frame += '\n';
  }
  return frame;
}

void printer(Chan<streamData>& ch, const std::function<void(std::string_view)>& write) {
  // The colour functions look at NO_COLOR once more, when the display starts.
  const bool color = colorRule && !nonEmpty(std::getenv("NO_COLOR"));
  const std::unordered_set<std::string> configured(streamKeys.begin(), streamKeys.end());
  std::unordered_map<std::string, streamData> dataMap;
  while (std::optional<streamData> d = ch.recv()) {
    if (!configured.count(d->streamKey)) continue;
    std::string key = d->streamKey;
    dataMap[key] = std::move(*d);
    std::string frame = renderFrame(streamKeys, dataMap, color);
    if (write) {
      write(frame);
    } else {
      writeStdout(frame);
    }
  }
}
