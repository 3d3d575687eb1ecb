// The pipe names of terminal_pipe.h.
#include "terminal_pipe.h"

namespace {

// Checks a pipe name by eating it from the front: each helper moves the caller's view past what
// matched and returns false otherwise, so the calls must follow the order of the name's parts.
// Nothing is allocated; the views point into the caller's text.
bool consume(std::wstring_view* s, std::wstring_view prefix) {
  if (s->substr(0, prefix.size()) != prefix) return false;
  s->remove_prefix(prefix.size());
  return true;
}

// Consumes one or more characters for which `is` holds.
template <typename Pred>
bool consumeRun(std::wstring_view* s, Pred is) {
  size_t n = 0;
  while (n < s->size() && is((*s)[n])) ++n;
  s->remove_prefix(n);
  return n > 0;
}

}  // namespace

bool isTerminalPipeName(std::wstring_view name) {
  auto hex = [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
  };
  auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  if (!consume(&name, L"\\msys-") && !consume(&name, L"\\cygwin-")) return false;
  // The hex run stops at the "-" before "pty", so "\msys-1f-pty0-to-master" leaves exactly
  // "-to-master" for the last comparison.
  if (!consumeRun(&name, hex) || !consume(&name, L"-pty") || !consumeRun(&name, digit))
    return false;
  return name == L"-from-master" || name == L"-to-master";
}
