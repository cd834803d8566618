#include "internal/pty/session.hpp"

namespace pty {

const base::Error ErrClosed = base::NewError("pty session closed");

int defaultDimension(int value, int fallback) { return value > 0 ? value : fallback; }

boost::asio::awaitable<base::Error> Session::WriteInput(std::string_view data, base::Signal abort) {
  (void)abort;
  co_return Write(data);
}

}  // namespace pty
