// errno values as messages, for the POSIX files alone.
#pragma once

#include <string>
#include <system_error>

// "what: " and the system's text for the errno value `e`.
inline std::string errnoText(const std::string& what, int e) {
  return what + ": " + std::system_category().message(e);
}
