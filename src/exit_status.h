// An encoder's or the program's exit status as the messages show it. Pure, built on every
// system.
#pragma once

#include <cstdint>
#include <string>

// "exit status N", with the hexadecimal form added where Windows ends a process with an
// NTSTATUS error of its own (0xC0000000 to 0xDFFFFFFF: a crash's exception code, such as
// 0xC0000005 for an access violation), e.g. "exit status 3221225477 (0xC0000005)".
std::string exitStatusText(uint32_t code);
