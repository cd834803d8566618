#include "internal/terminalbridge/bridge.hpp"

#include <string>
#include <utility>

#include "internal/base/log.hpp"
#include "internal/client/client.hpp"
#include "internal/terminal/pty_session.hpp"

namespace terminalbridge {

const base::Error ErrClientRequired = base::NewError("client is required");
const base::Error ErrAccessTokenRequired = base::NewError("access token is required");
const base::Error ErrMissingSessionAuth = base::NewError("missing session auth");
const base::Error ErrTerminalAuthRejected = base::NewError("terminal auth rejected");

namespace {

// A failed renewal of the agent's own token, told apart from the control
// server's answer about a connection (the text is the usual wrap).
class RenewalError final : public base::ErrorNode {
 public:
  explicit RenewalError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "refresh token: " + cause_.Message(); }
  base::Error Unwrap() const override { return cause_; }

 private:
  base::Error cause_;
};

// What the server's callbacks share: the copied configuration. Never changed
// after creation, so the callbacks of many connections use it without a lock.
class Bridge {
 public:
  explicit Bridge(Config cfg) : cfg_(std::move(cfg)) {}

  base::Result<std::shared_ptr<terminal::PTYSession>> newSession(const terminal::SessionInfo& info) const {
    if (cfg_.NewSession) return cfg_.NewSession(info);
    return terminal::StartPTYSession(TerminalPTYConfig(cfg_, info));
  }

  base::Error auth(const terminal::AuthRequest& req) const {
    if (req.SessionID.empty() || req.LanToken.empty()) return ErrMissingSessionAuth;
    auto verified = withToken("verify_terminal_connect", [&](const std::string& token) {
      return cfg_.Client->VerifyTerminalConnect(token, req.SessionID, req.LanToken, req.AppDeviceID);
    });
    if (!verified) return verified.error();
    if (verified->Verified && verified->LanTokenValid) return base::Error();
    return ErrTerminalAuthRejected;
  }

  // Whether an error of auth is the control server refusing the connection
  // (its session closed or gone, its token withdrawn), as opposed to not
  // answering (unreachable, a 5xx, an unreadable answer) or refusing the
  // agent's own credentials: only a refusal may close an open connection.
  bool refused(const base::Error& err) const {
    if (err.Is(ErrTerminalAuthRejected) || err.Is(ErrMissingSessionAuth)) return true;
    if (err.As<RenewalError>() != nullptr) return false;
    if (cfg_.Tokens && cfg_.Tokens->Rejected(err)) return false;
    const client::APIError* api = err.As<client::APIError>();
    return api != nullptr && api->Code >= kFirstRefusalCode && api->Code < kFirstServerFaultCode;
  }

  // Records one lifecycle event: as a task event when the connection names a
  // task, else as an event of its session. A failure goes no further than the log.
  void recordEvent(const terminal::SessionInfo& info, std::string_view event, const std::string& message) const {
    const std::string ev(event);
    const std::string actor(kEventActor);
    if (!info.TaskID.empty()) {
      base::Error err = withToken("record_terminal_task_event", [&](const std::string& token) {
        return cfg_.Client->RecordTerminalTaskEvent(token, info.TaskID, ev, actor, message);
      });
      if (err) {
        base::Logf("terminal bridge record task event failed task_id=%s event=%s err=%s", info.TaskID.c_str(),
                   ev.c_str(), err.Message().c_str());
      }
      return;
    }
    base::Error err = withToken("record_terminal_event", [&](const std::string& token) {
      return cfg_.Client->RecordTerminalEvent(token, info.SessionID, ev, actor, message);
    });
    if (err) {
      base::Logf("terminal bridge record event failed session_id=%s event=%s err=%s", info.SessionID.c_str(),
                 ev.c_str(), err.Message().c_str());
    }
  }

  void started(const terminal::SessionInfo& info) const {
    base::Logf("terminal bridge started session_id=%s task_id=%s app_device_id=%s", info.SessionID.c_str(),
               info.TaskID.c_str(), info.AppDeviceID.c_str());
  }

  void detached(const terminal::SessionInfo& info) const {
    base::Logf("terminal bridge detached session_id=%s task_id=%s", info.SessionID.c_str(), info.TaskID.c_str());
    recordEvent(info, kEventDetached, std::string());
  }

  void closed(const terminal::SessionInfo& info) const {
    base::Logf("terminal bridge closed session_id=%s task_id=%s", info.SessionID.c_str(), info.TaskID.c_str());
    recordEvent(info, kEventClosed, std::string());
  }

  void error(const terminal::SessionInfo& info, const base::Error& err) const {
    std::string text = err.Message();
    base::Logf("terminal bridge error session_id=%s task_id=%s err=%s", info.SessionID.c_str(), info.TaskID.c_str(),
               text.c_str());
    recordEvent(info, kEventError, text);
  }

 private:
  static base::Error errorOf(const base::Error& err) { return err; }
  template <class T>
  static base::Error errorOf(const base::Result<T>& r) {
    return r.ok() ? base::Error() : r.error();
  }

  // One call with the current token; when the server rejects the token, one
  // renewal and one more call, as the session calls of a bootstrap run do.
  template <class Call>
  auto withToken(const char* step, Call call) const -> decltype(call(std::string())) {
    if (!cfg_.Tokens) return call(cfg_.AccessToken);
    const std::string token = cfg_.Tokens->Current();
    auto first = call(token);
    base::Error err = errorOf(first);
    if (!err || !cfg_.Tokens->Rejected(err)) return first;
    base::Logf("agent recovery action=refresh_token step=%s", step);
    base::Result<std::string> renewed = cfg_.Tokens->Renew(token);
    if (!renewed.ok()) return base::MakeError<RenewalError>(renewed.error());
    return call(*renewed);
  }

  const Config cfg_;
};

}  // namespace

base::Result<std::unique_ptr<terminal::Server>> NewServer(const Config& cfg) {
  if (!cfg.Client) return ErrClientRequired;
  if (cfg.AccessToken.empty()) return ErrAccessTokenRequired;
  auto bridge = std::make_shared<const Bridge>(cfg);

  terminal::Config sc;
  sc.Addr = cfg.Addr.empty() ? std::string(kDefaultBridgeAddr) : cfg.Addr;
  sc.EnableLocalBrowser = cfg.EnableLocalBrowser;
  sc.LocalKey = cfg.LocalKey;
  sc.SessionRegistry = sessionRegistryOrDefault(cfg.SessionRegistry);
  sc.NewSession = [bridge](const terminal::SessionInfo& info) { return bridge->newSession(info); };
  sc.Auth = [bridge](const terminal::AuthRequest& req) { return bridge->auth(req); };
  sc.AuthRefused = [bridge](const base::Error& err) { return bridge->refused(err); };
  sc.Hooks.Started = [bridge](const terminal::SessionInfo& info) { bridge->started(info); };
  sc.Hooks.Detached = [bridge](const terminal::SessionInfo& info) { bridge->detached(info); };
  sc.Hooks.Closed = [bridge](const terminal::SessionInfo& info) { bridge->closed(info); };
  sc.Hooks.Error = [bridge](const terminal::SessionInfo& info, const base::Error& err) { bridge->error(info, err); };
  return terminal::NewServer(std::move(sc));
}

}  // namespace terminalbridge
