// What escaped a coroutine, as the Error its starter is handed.
#include "spawn_coroutine.h"

Error escapedError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error(x.what());
  } catch (...) {
    return Error("");
  }
}
