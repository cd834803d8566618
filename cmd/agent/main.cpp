// The device agent: no arguments, every setting from the environment (and,
// for a Windows service, its settings file).
#include "cmd/agent/bootstrap_retry.hpp"
#include "cmd/agent/installer.hpp"
#include "cmd/agent/service.hpp"
#include "cmd/agent/services.hpp"
#include "cmd/agent/settings.hpp"
#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/runner/bootstrap.hpp"

namespace {

int runAgent() {
  // Settings that cannot work end the agent before it logs in.
  if (base::Error err = agent::checkTerminalLocalKey(agent::terminalLocalKeyFromEnv())) base::Fatal(err.Message());
  const base::TimePoint start = base::Clock::now();
  const runner::Config cfg = agent::bootstrapConfigFromEnv();
  if (base::Error err = agent::checkControlServerTransport(cfg.ServerURL)) base::Fatal(err.Message());
  const agent::bootstrapRetryConfig retryCfg = agent::bootstrapRetryConfigFromEnv();
  runner::SessionBootstrapResult session =
      agent::bootstrapAtStartup(start, cfg, retryCfg, runner::RunSessionBootstrap);
  return agent::runTerminalServices(cfg, session);
}

}  // namespace

int main() {
  if (std::optional<int> code = agent::runInstallerCommand()) return *code;
  // First, before any thread exists, so that every thread inherits the mask.
  agent::installShutdownSignals();
  if (std::optional<int> code = agent::runAsServiceIfStarted(runAgent)) return *code;
  agent::prepareSettingsAndLog(false);
  return runAgent();
}
