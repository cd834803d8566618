// The device agent: no arguments, every setting from the environment (and,
// for a Windows service, its settings file).
#include "cmd/agent/bootstrap_retry.hpp"
#include "cmd/agent/installer.hpp"
#include "cmd/agent/secrets.hpp"
#include "cmd/agent/service.hpp"
#include "cmd/agent/services.hpp"
#include "cmd/agent/settings.hpp"
#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/runner/bootstrap.hpp"
#include "internal/webrtc/shutdown.hpp"

namespace {

int runAgent() {
  const base::TimePoint start = base::Clock::now();
  const std::string localKey = agent::terminalLocalKeyFromEnv();
  const runner::Config cfg = agent::bootstrapConfigFromEnv();
  // Held in memory from here on (a re-bootstrap logs in again with the password).
  agent::hideSecretsFromShells();
  // Settings that cannot work end the agent before it logs in.
  if (base::Error err = agent::checkTerminalLocalKey(localKey)) base::Fatal(err.Message());
  if (base::Error err = agent::checkControlServerTransport(cfg.ServerURL)) base::Fatal(err.Message());
  const agent::bootstrapRetryConfig retryCfg = agent::bootstrapRetryConfigFromEnv();
  runner::SessionBootstrapResult session =
      agent::bootstrapAtStartup(start, cfg, retryCfg, runner::RunSessionBootstrap);
  return agent::runTerminalServices(cfg, session, localKey);
}

int runMain() {
  if (std::optional<int> code = agent::runInstallerCommand()) return *code;
  // First, before any thread exists, so that every thread inherits the mask.
  agent::installShutdownSignals();
  if (std::optional<int> code = agent::runAsServiceIfStarted(runAgent)) return *code;
  agent::prepareSettingsAndLog(false);
  return runAgent();
}

}  // namespace

int main() {
  const int code = runMain();
  // A DTLS timer or handshake, or a libnice task, may still be running: it
  // must end before the exit handlers free what it uses.
  webrtc::ShutdownThreads();
  return code;
}
