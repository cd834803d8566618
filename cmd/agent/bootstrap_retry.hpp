// The start-up bootstrap under a retry loop with exponential back-off; also
// used again when the room poll loop needs fresh credentials.
#pragma once

#include <functional>
#include <utility>

#include "cmd/agent/settings.hpp"
#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/base/signal.hpp"
#include "internal/runner/bootstrap.hpp"

namespace agent {

// One attempt: a complete, fresh bootstrap run.
using sessionBootstrapRunner = std::function<base::Result<runner::SessionBootstrapResult>(const runner::Config&)>;

// The first wait and the bound actually used: zero or less gives the defaults,
// and a first wait above the bound raises the bound to it.
std::pair<base::Duration, base::Duration> effectiveBackoff(const bootstrapRetryConfig& retryCfg);

// Runs `run` until it succeeds, waiting between failed attempts (doubling up to
// the bound). Ends early only when MaxAttempts is reached (the last error) or
// `ctx` ends during a wait (the context's error); a running attempt is never
// interrupted.
base::Result<runner::SessionBootstrapResult> runSessionBootstrapWithRetry(const base::Context& ctx,
                                                                         const runner::Config& cfg,
                                                                         const sessionBootstrapRunner& run,
                                                                         const bootstrapRetryConfig& retryCfg);

// The entry's start-up bootstrap: retries RunSessionBootstrap without limit,
// then writes the completion line with the time since `start`. On failure
// (only possible with a limit) writes the failure line and a fatal line.
runner::SessionBootstrapResult bootstrapAtStartup(base::TimePoint start, const runner::Config& cfg,
                                                  const bootstrapRetryConfig& retryCfg,
                                                  const sessionBootstrapRunner& run);

}  // namespace agent
