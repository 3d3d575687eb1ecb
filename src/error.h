// The one shape of a failure: what every function of ours that can fail returns.
#pragma once

#include <string>
#include <utility>

// What a function that can fail returns: nothing on success, else the reason, a text for the
// fatal line. [[nodiscard]]: a failure is never dropped unread.
//
//   if (Error e = server.listen(port)) fatal("Failed to start server: " + e.message());
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  // A failure; an empty reason becomes "unknown error", never a success.
  explicit Error(std::string why)
      : failed_(true), why_(why.empty() ? std::string("unknown error") : std::move(why)) {}

  // True when it failed.
  explicit operator bool() const { return failed_; }
  // The reason; "" on success.
  const std::string& message() const { return why_; }

 private:
  bool failed_ = false;
  std::string why_;
};
