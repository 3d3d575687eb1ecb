// Fuzz target for parseConfig: the input is a config.yaml. It must give a record or an error,
// and a record written out again as YAML must read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"
#include "utf8.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& err) {
  std::fprintf(stderr, "parseConfig: %s (%s)\n", what, err.c_str());
  std::abort();
}

// Appends the next UTF-8 character of s at *i as a code point to *cp; false on bytes that are
// not strict UTF-8 (overlong forms, surrogates, beyond U+10FFFF).
bool nextCodePoint(std::string_view s, size_t* i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  size_t n = c < 0x80                ? 0
             : c >= 0xC2 && c < 0xE0 ? 1
             : c >= 0xE0 && c < 0xF0 ? 2
             : c >= 0xF0 && c < 0xF5 ? 3
                                     : 9;
  if (n == 9 || s.size() - *i <= n) return false;
  uint32_t v = n == 0 ? c : c & (0x3F >> n);
  for (size_t k = 1; k <= n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[*i + k]);
    if (!isUtf8Continuation(d)) return false;
    v = v << 6 | (d & 0x3F);
  }
  static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (v < kSmallest[n] || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
  *i += n + 1;
  *cp = v;
  return true;
}

// A YAML double-quoted scalar holding `s`, everything but printable ASCII escaped; false when
// s is not UTF-8, which no such scalar can hold.
bool quote(std::string_view s, std::string* out) {
  *out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    if (!nextCodePoint(s, &i, &cp)) return false;
    if (cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\\') {
      *out += static_cast<char>(cp);
    } else {
      char esc[16];
      std::snprintf(esc, sizeof esc, "\\U%08X", static_cast<unsigned>(cp));
      *out += esc;
    }
  }
  *out += '"';
  return true;
}

// Every field of the record, so that a setting read wrongly shows as a difference.
bool writeYaml(const Config& c, std::string* out) {
  *out = "server: ";
  if (!quote(c.Server, out)) return false;
  *out += "\nstreamkeys: [";
  for (const std::string& key : c.StreamKeys) {
    if (!quote(key, out)) return false;
    *out += ", ";
  }
  *out += "]\nvideo_file_path: ";
  if (!quote(c.VideoFilePath, out)) return false;
  *out += "\nprogress_url: ";
  if (!quote(c.ProgressURL, out)) return false;
  *out += "\nprogress_port: " + std::to_string(c.ProgressPort);
  auto flag = [&](const char* name, bool on) {
    *out += std::string("\n") + name + (on ? ": true" : ": false");
  };
  flag("print_report", c.PrintReport);
  *out += "\nstall_seconds: " + std::to_string(c.StallSeconds);
  if (c.Metrics) {
    // An IPv6 host goes in brackets, loopback (no host) as the port alone.
    const std::string& host = c.Metrics->host;
    bool v6 = host.find(':') != std::string::npos;
    *out += "\nmetrics_address: ";
    if (!quote((v6 ? "[" + host + "]" : host) + ":" + std::to_string(c.Metrics->port), out))
      return false;
  }
  flag("reload", c.Reload);
  flag("restart_streams", c.RestartStreams);
  *out += "\n";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config untouched;
  untouched.Server = "untouched";
  Config got = untouched;
  if (Error e = parseConfig(text, &got)) {
    if (e.message().empty()) fail("an error without a message", e.message());
    if (got != untouched) fail("the record changed on an error", e.message());
    return 0;
  }
  std::string yaml;
  if (!writeYaml(got, &yaml)) return 0;
  Config again;
  if (Error e = parseConfig(yaml, &again))
    fail("the record written out again does not read", e.message());
  if (got != again) fail("the record written out again reads differently", "");
  return 0;
}
