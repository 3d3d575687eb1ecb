// UTF-8 byte classes, for the places that count or check characters without decoding them.
#pragma once

// Whether `c` continues a character (10xxxxxx) rather than starting one.
inline bool isUtf8Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
