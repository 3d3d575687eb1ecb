// Text between UTF-8, the program's own, and UTF-16, Windows' own. Pure functions, built on
// every system so that the Linux tests check them too.
#pragma once

#include <string>
#include <string_view>

// UTF-8 to UTF-16 (one wchar_t per UTF-16 unit); a byte that does not belong to a well-formed
// sequence becomes U+FFFD.
std::wstring toUtf16(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view utf16);
