#include "internal/pty/shell_place.hpp"

#include "internal/pty/constants.hpp"

namespace pty {

const base::Error ErrTooManyShells = base::NewError("too many shells");

namespace {

std::atomic<size_t> limit{kDefaultMaxShells};
std::atomic<size_t> held{0};

}  // namespace

size_t setMaxShells(size_t n) { return limit.exchange(n == 0 ? kDefaultMaxShells : n); }
size_t maxShells() { return limit.load(); }
size_t shellsHeld() { return held.load(); }

ShellPlace& ShellPlace::operator=(ShellPlace&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

base::Error ShellPlace::Take() {
  if (held_) return base::Error();
  // Compared and taken in one step: simultaneous starts never overshoot.
  size_t now = held.load();
  do {
    if (now >= limit.load()) return ErrTooManyShells;
  } while (!held.compare_exchange_weak(now, now + 1));
  held_ = true;
  return base::Error();
}

void ShellPlace::Release() {
  if (!held_) return;
  held_ = false;
  held.fetch_sub(1);
}

}  // namespace pty
