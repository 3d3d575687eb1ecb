// One owner for every kind of system handle: a process, a file, a pipe, a socket, a descriptor.
// A kind is a traits struct that names its handle type, its invalid value and its close.
#pragma once

#include <utility>

// Owns one handle and closes it when it goes, unless release() has handed it on. Move-only: a
// move leaves the source holding the invalid value, and a move-assign closes what it held first.
//
//   struct DescriptorTraits {
//     using Handle = int;
//     static constexpr int invalid() { return -1; }
//     static void close(int fd) { ::close(fd); }
//   };
//   using Descriptor = Owner<DescriptorTraits>;
template <typename Traits>
class Owner {
 public:
  using Handle = typename Traits::Handle;

  Owner() = default;
  explicit Owner(Handle h) : h_(h) {}
  Owner(Owner&& other) noexcept : h_(other.release()) {}
  Owner& operator=(Owner&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { reset(); }

  bool ok() const { return h_ != Traits::invalid(); }
  // The handle, still owned.
  Handle get() const { return h_; }
  // Hands the handle on, to be closed by its new owner or kept for the rest of the run.
  Handle release() { return std::exchange(h_, Traits::invalid()); }
  // Closes what is held and holds `h` instead.
  void reset(Handle h = Traits::invalid()) {
    Handle old = std::exchange(h_, h);
    if (old != Traits::invalid()) Traits::close(old);
  }

 private:
  Handle h_ = Traits::invalid();
};
