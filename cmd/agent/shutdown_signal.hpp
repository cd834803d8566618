// The platform's request to end the agent: SIGINT and SIGTERM on POSIX;
// Ctrl-C, Ctrl-Break, closing the console, log-off and system shutdown on
// Windows. Each ends the agent the same orderly way.
#pragma once

#include <functional>

namespace agent {

// Runs the orderly end; `name` is the request ("SIGTERM", "CTRL_C_EVENT").
// It is expected never to return: it ends the process.
using shutdown_handler = std::function<void(const char* name)>;

// Starts watching for the first request and hands it to `onRequest` on a
// thread of its own. On POSIX this must run before any other thread exists,
// since it blocks the signals for every thread created afterwards.
void watchShutdownRequests(shutdown_handler onRequest);

// Asks for the orderly end as a platform request would, from a thread that
// must not wait for it (a Windows service's control handler). Only the first
// request counts.
void requestShutdown(const char* name);

// A write to a pipe or socket whose reader went away fails with an error
// instead of ending the process (SIGPIPE ignored; Windows has no such signal).
void ignoreBrokenPipes();

}  // namespace agent
