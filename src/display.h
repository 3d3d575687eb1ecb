// The status display: one thread that takes records from printerChan and redraws the screen.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "multistream.h"

// Clears the screen: cursor to the top left corner, then erase.
inline constexpr std::string_view kClearScreen = "\033[H\033[2J";

// The colour rule: on unless NO_COLOR is set and non-empty, TERM is "dumb", or standard output
// is not a terminal.
bool colorAllowed(const char* noColor, const char* term, bool stdoutIsTerminal);

// Settles the colour rule once for the run; main calls it before anything else.
void settleColor();

// One frame: the clear sequence, then one line per key of `keys` that has a record in
// `dataMap`, in the order of `keys`. With `color`, fps is green (32), bitrate yellow (33) and
// speed cyan (36), each followed by the reset sequence.
std::string renderFrame(const std::vector<std::string>& keys,
                        const std::unordered_map<std::string, streamData>& dataMap, bool color);

// Takes records from `ch` until it is closed: drops those of keys not in streamKeys, keeps the
// latest of each key and writes a whole frame to `write` (standard output by default) for
// every record kept.
void printer(Chan<streamData>& ch, const std::function<void(std::string_view)>& write = nullptr);
