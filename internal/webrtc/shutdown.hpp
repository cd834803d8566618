// The orderly end of the threads the data-channel stack runs on.
#pragma once

#include <chrono>

namespace webrtc {

// Stops the shared event loop and libnice's GLib loop and joins their threads
// (usrsctp has none: its timers run on the event loop). Called by a program
// before it returns from main: the exit handlers then free OpenSSL's, libnice's
// and usrsctp's state, and static objects, while nothing of theirs runs any
// more. Waits at most `wait` for each; false when a thread was left running.
bool ShutdownThreads(std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace webrtc
