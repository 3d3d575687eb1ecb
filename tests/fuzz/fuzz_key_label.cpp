// Fuzz target for keyLabel: any bytes as a stream key. The label must be "*" for every masked
// character followed by the part's own last characters, so no byte of the masked part shows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "multistream.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view key, const std::string& label) {
  std::fprintf(stderr, "keyLabel: %s (key %zu bytes, label %zu bytes)\n", what, key.size(),
               label.size());
  std::abort();
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view key(reinterpret_cast<const char*>(data), size);
  std::string label = keyLabel(key);

  size_t q = 0;
  while (q < key.size() && key[q] != '?') ++q;
  std::string_view part = key.substr(0, q);

  // Where each character of the part begins: at its first byte, and at every byte that is not a
  // UTF-8 continuation byte.
  std::vector<size_t> starts;
  for (size_t i = 0; i < part.size(); ++i) {
    if (i == 0 || !continuation(part[i])) starts.push_back(i);
  }
  size_t chars = starts.size();
  size_t masked = chars > 4 ? chars - 4 : chars;
  size_t keptFrom = chars > 4 ? starts[chars - 4] : part.size();
  std::string_view kept = part.substr(keptFrom);

  if (label.size() != masked + kept.size()) fail("wrong length in bytes", key, label);
  for (size_t i = 0; i < masked; ++i) {
    if (label[i] != '*') fail("a masked character is not \"*\"", key, label);
  }
  if (std::string_view(label).substr(masked) != kept) {
    fail("the shown end is not the part's last characters", key, label);
  }

  size_t labelChars = 0;
  for (size_t i = 0; i < label.size(); ++i) labelChars += i == 0 || !continuation(label[i]);
  if (labelChars != chars) fail("not as many characters as the part", key, label);
  return 0;
}
