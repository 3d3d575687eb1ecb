// Which handles a Windows child inherits through its start's handle list. Pure, built on every
// system (a HANDLE is a void*).
#pragma once

#include <vector>

// The list for a child whose standard streams are `in`, `out` and `err`: each of the three once,
// in that order. Windows refuses a start that lists one handle twice, and standard output and
// error are often one; a standard error of its own (the supervisor's pipe) must be listed, or
// real Windows gives the child no standard error at all.
std::vector<void*> handleList(void* in, void* out, void* err);
