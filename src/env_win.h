// The process environment on Windows, for the Windows files alone (and the Windows test
// programs): a variable read as UTF-8.
#pragma once

#include <string>

// The value of the environment variable `name` as UTF-8, "" when unset; *set, when given, tells
// whether it is set at all (an empty value is).
std::string envVar(const wchar_t* name, bool* set = nullptr);
