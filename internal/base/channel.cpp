#include "internal/base/channel.hpp"

namespace base {

const Error ErrChannelClosed = NewError("send on closed channel");

}  // namespace base
