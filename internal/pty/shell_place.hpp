// The places of the shells this process may run at once, whatever route
// started them: a shell holds one from before its first descriptor is made
// until its process has ended and every descriptor of it is released.
#pragma once

#include <atomic>
#include <cstddef>

#include "internal/base/error.hpp"

namespace pty {

// "too many shells": Start when every place is held. Compare with Error::Is.
extern const base::Error ErrTooManyShells;

// The most shells held at once from now on; 0 restores kDefaultMaxShells.
// Shells already running keep their places when the limit falls below them.
// Returns the previous limit.
size_t setMaxShells(size_t n);
size_t maxShells();
// Places held right now: shells starting, running, or ended with descriptors
// still open.
size_t shellsHeld();

// One place, given back by Release or at destruction, whichever comes first.
// Not safe for two threads at once; moved into the state that outlives the
// start, which releases it once.
class ShellPlace {
 public:
  ShellPlace() = default;
  ShellPlace(const ShellPlace&) = delete;
  ShellPlace& operator=(const ShellPlace&) = delete;
  ShellPlace(ShellPlace&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ShellPlace& operator=(ShellPlace&& other) noexcept;
  ~ShellPlace() { Release(); }

  // Takes a place; ErrTooManyShells when none is free. Taking a second one
  // with the same object is a no-op.
  base::Error Take();
  void Release();
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace pty
