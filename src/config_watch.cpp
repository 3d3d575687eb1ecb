// The rules of the watch of config.yaml that both systems share: which names of the folder are
// the file's, the quiet time after a burst, and when a hang-up is a reload.
#include "config_watch.h"

std::vector<std::string> watchedNames(std::string_view name, std::string_view linkTarget) {
  std::vector<std::string> names{std::string(name)};
  if (linkTarget.empty() || linkTarget.front() == '/' || linkTarget.front() == '\\') return names;
  size_t slash = linkTarget.find_first_of("/\\");
  if (slash != std::string_view::npos && slash > 0) {
    std::string first(linkTarget.substr(0, slash));
    if (first != "." && first != name) names.push_back(first);
  }
  return names;
}

void Debounce::poke() {
  // A new expiry cancels the wait before it, whose handler then sees operation_aborted.
  timer_.expires_after(quiet_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) fire_();
  });
}

bool hangupReloads(bool hasControllingTerminal) { return !hasControllingTerminal; }
