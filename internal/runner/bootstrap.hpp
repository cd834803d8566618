// One bootstrap run: log in, register this machine, send a heartbeat, create
// and confirm a device session (recreating it once when the server reports it
// closed), optionally advance it to ready and read its timeline.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/result.hpp"
#include "internal/client/model.hpp"
#include "internal/runner/agent_client.hpp"

namespace runner {

// The input of a run; one per process, read from the environment at start and
// reused by every later run.
struct Config {
  std::string ServerURL;
  std::string Account;
  std::string Password;
  std::string DeviceName;
  std::string DeviceOSType;
  std::string DeviceFingerprint;
  std::string AgentVersion;
  std::string LanAddress;
  std::string AgentCertFingerprint;
  std::string AppDeviceID;
  bool AdvanceSessionStatus = false;    // move the session to "confirming", then "ready"
  bool DisableSessionTimeline = false;  // skip reading the timeline
};

struct SessionBootstrapResult {
  std::string AccessToken;               // current at the end of the run, after any refresh
  std::string RefreshToken;              // its partner, for renewals after the run; never logged
  std::string DeviceID;                  // as assigned by the registration
  client::Session CreatedSession;        // the (last) creation's answer
  client::Session SessionDetail;         // the "ready" update's answer, else the last read
  client::SessionTimeline Timeline;      // empty when the timeline is disabled
  int64_t TimelineItemCount = 0;
};

// The client type the agent logs in with.
inline constexpr const char* kAgentClientType = "agent";
// The one status that makes a run recreate its session.
inline constexpr const char* kClosedStatus = "closed";

// A run over a new control API client on cfg.ServerURL.
base::Result<SessionBootstrapResult> RunSessionBootstrap(const Config& cfg);

// A run over any implementation of the operations.
base::Result<SessionBootstrapResult> runSessionBootstrapWithClient(const Config& cfg, agentClient& c);

}  // namespace runner
