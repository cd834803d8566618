// Lets GoogleTest print an error's text in failure messages.
#pragma once

#include <ostream>

#include "internal/base/error.hpp"

namespace base {

inline void PrintTo(const Error& e, std::ostream* os) { *os << (e ? "error(\"" + e.Message() + "\")" : "no error"); }

}  // namespace base
