// The handle list of handle_list.h.
#include "handle_list.h"

#include <algorithm>

std::vector<void*> handleList(void* in, void* out, void* err) {
  std::vector<void*> list;
  for (void* h : {in, out, err}) {
    // Equal handles keep their first place: (a, b, b) gives {a, b}, and null counts like any
    // other.
    if (std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
  }
  return list;
}
