// The streams of the load benchmark: the keys load_bench configures and posts under, and the
// screen the least-work programs draw for them, the frame the program itself would draw.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "display.h"

inline std::string keyOf(size_t i) { return "bench_" + std::to_string(i) + "_abcdefgh"; }

// The frame for K streams, each with a typical record, colour off.
inline std::string leastWorkScreen(size_t k) {
  std::vector<std::string> keys;
  std::unordered_map<std::string, streamData> dataMap;
  for (size_t i = 0; i < k; ++i) {
    std::string key = keyOf(i);
    keys.push_back(key);
    dataMap[key] = {key, "30.02", "7595.3kbits/s", "0.888x"};
  }
  return renderFrame(keys, dataMap, false);
}
