// The device agent: no arguments, every setting from the environment.
#include "cmd/agent/bootstrap_retry.hpp"
#include "cmd/agent/services.hpp"
#include "cmd/agent/settings.hpp"
#include "internal/base/signal.hpp"
#include "internal/runner/bootstrap.hpp"

int main() {
  // First, before any thread exists, so that every thread inherits the mask.
  agent::installShutdownSignals();
  const base::TimePoint start = base::Clock::now();
  const runner::Config cfg = agent::bootstrapConfigFromEnv();
  const agent::bootstrapRetryConfig retryCfg = agent::bootstrapRetryConfigFromEnv();
  runner::SessionBootstrapResult session =
      agent::bootstrapAtStartup(start, cfg, retryCfg, runner::RunSessionBootstrap);
  return agent::runTerminalServices(cfg, session);
}
