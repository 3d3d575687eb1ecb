// Windows error codes as messages, for the Windows files alone.
#pragma once

#include <string>
#include <string_view>

// "what: " and the system's text for the Windows (or Winsock) error `code`, in UTF-8.
std::string windowsError(std::string_view what, unsigned long code);
