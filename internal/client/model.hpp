// Records of the control API: what the agent sends and what the server answers.
// Every member of an answer is optional on the wire; a missing one stays empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace client {

struct TokenPair {
  std::string UserID;        // "user_id"
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  int64_t ExpiresIn = 0;     // "expires_in"; not interpreted by the agent
};

struct Device {
  std::string DeviceID;                   // "device_id"
  std::string DeviceName;                 // "device_name"
  std::string DeviceOSType;               // "device_os_type"
  std::string AgentVersion;               // "agent_version"
  std::string OnlineStatus;               // "online_status"
  std::vector<std::string> LanAddresses;  // "lan_addresses"
  std::string AgentCertFingerprint;       // "agent_cert_fingerprint"
};

struct Session {
  std::string SessionID;       // "session_id"
  std::string DeviceID;        // "device_id"
  std::string AppDeviceID;     // "app_device_id"
  std::string Status;          // "status": "closed", "confirming", "ready", ...
  std::string LanToken;        // "lan_token"
  int64_t ExpiresIn = 0;       // "expires_in"
  bool LanTokenValid = false;  // "lan_token_valid"
};

struct SessionTimelineItem {
  std::string Event;       // "event"
  std::string SessionID;   // "session_id"
  std::string Status;      // "status"
  std::string FromStatus;  // "from_status"
  std::string ToStatus;    // "to_status"
  int64_t Timestamp = 0;   // "timestamp"
  std::string CreatedAt;   // "created_at"
  std::string Message;     // "message"
  std::string Actor;       // "actor"
};

struct SessionTimeline {
  std::vector<SessionTimelineItem> Items;  // "items"
};

struct TerminalVerifyResponse {
  std::string SessionID;       // "session_id"
  bool Verified = false;       // "verified"
  bool LanTokenValid = false;  // "lan_token_valid"
};

struct ICEServer {
  std::vector<std::string> URLs;  // "urls"
  std::string Username;           // "username"
  std::string Credential;         // "credential"
};

struct TerminalSignalingRoom {
  std::string RoomID;                             // "room_id"
  std::string TaskID;                             // "task_id"
  std::string DeviceID;                           // "device_id"
  int64_t Slot = 0;                               // "slot"
  std::string AppDeviceID;                        // "app_device_id"
  int64_t ExpiresIn = 0;                          // "expires_in"
  int64_t ExpiresAt = 0;                          // "expires_at"
  std::vector<ICEServer> ICEServers;              // "ice_servers"
  int64_t OutputRateLimitBytesPerSecond = 0;      // "output_rate_limit_bytes_per_sec"
};

struct TerminalSignalingRooms {
  std::vector<TerminalSignalingRoom> Items;  // "items"
};

// The data of a terminal lifecycle event answer: decoded, then dropped.
using TerminalLifecycleData = std::map<std::string, bool>;

struct RegisterDeviceRequest {
  std::string DeviceName;
  std::string DeviceOSType;
  std::string DeviceFingerprint;
  std::string AgentVersion;
  std::vector<std::string> LanAddresses;
  std::string AgentCertFingerprint;
};

struct CreateSessionRequest {
  std::string DeviceID;
  std::string AppDeviceID;
};

struct UpdateSessionStatusRequest {
  std::string Status;
};

struct TerminalVerifyRequest {
  std::string LanToken;
  std::string AppDeviceID;
};

struct TerminalLifecycleEventRequest {
  std::string Event;
  std::string Actor;
  std::string Message;  // left out of the body when empty
};

}  // namespace client
