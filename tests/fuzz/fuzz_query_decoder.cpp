// Fuzz target for queryValue: the input is a name, a NUL, then a raw query. Its answer must
// match a small model of form decoding written here, and must come back whole when it is
// encoded again and put in front of the query or behind it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "progress.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view name, std::string_view query) {
  std::fprintf(stderr, "queryValue: %s (name %zu bytes, query %zu bytes)\n", what, name.size(),
               query.size());
  std::abort();
}

std::optional<std::string> modelUnescape(std::string_view s) {
  std::string out;
  const std::string_view hex = "0123456789abcdef0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i] == '+' ? ' ' : s[i];
      continue;
    }
    if (s.size() - i < 3) return std::nullopt;
    size_t hi = hex.find(s[i + 1]), lo = hex.find(s[i + 2]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out += static_cast<char>((hi % 16) * 16 + lo % 16);
    i += 2;
  }
  return out;
}

// The first pair named `name`, or nullopt when there is none (told apart from an empty value).
std::optional<std::string> modelLookup(std::string_view query, std::string_view name) {
  size_t begin = 0;
  while (begin <= query.size()) {
    size_t end = query.find('&', begin);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(begin, end - begin);
    begin = end + 1;
    // An empty pair ("a=1&&b=2") names nothing, not even the empty name.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = modelUnescape(pair.substr(0, eq));
    auto value = modelUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value && *key == name) return value;
  }
  return std::nullopt;
}

// Every byte as "%XX", so that nothing in it is read as a separator.
std::string encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const char* hex = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view name = in.substr(0, nul);
  std::string_view query = nul == std::string_view::npos ? "" : in.substr(nul + 1);

  std::string got = queryValue(query, name);
  std::optional<std::string> want = modelLookup(query, name);
  if (got != want.value_or("")) fail("differs from the model", name, query);
  if (got.size() > query.size()) fail("longer than the query", name, query);

  // Encoded again, the value is found again: first in front of the query, and behind it only
  // when the query itself names no such pair.
  std::string pair = encode(name) + "=" + encode(got);
  if (queryValue(pair + "&" + std::string(query), name) != got) {
    fail("the value encoded again and put first is not found", name, query);
  }
  std::string behind = queryValue(std::string(query) + "&" + pair + "x", name);
  if (behind != (want ? got : got + "x")) fail("a pair behind the query is misread", name, query);
  return 0;
}
