#include "internal/terminal/connection.hpp"

#include <atomic>
#include <limits>
#include <string>

#include "internal/base/signal.hpp"
#include "internal/base/strings.hpp"
#include "internal/terminal/message.hpp"
#include "internal/terminal/server.hpp"

namespace terminal {

namespace {

int clampDimension(int64_t v) {
  return v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(v);
}

enum class MessageOutcome {
  kHandled,    // applied, or its failure was the session's
  kBad,        // undecodable, of no known type or without its input
  kTerminate,  // the client asked to end the shell
};

struct Connection {
  ConnectionHost* host = nullptr;
  SessionInfo info;
  std::shared_ptr<PTYSession> session;
  std::shared_ptr<Conn> conn;
  base::Signal sessionClosing;     // the reading side ended or the client terminated
  base::Signal outputDone;         // the output pump ended
  std::atomic<bool> ended{false};  // lets exactly one end action run

  void detach() {
    if (ended.exchange(true)) return;
    sessionClosing.Raise();
    host->Detach(info, *session);
  }

  void terminate() {
    if (ended.exchange(true)) return;
    sessionClosing.Raise();
    host->Terminate(info, *session);
  }

  void sendMessage(const base::Result<std::string>& payload) {
    if (!payload) {
      host->Failed(info, payload.error());
      return;
    }
    base::Error err = conn->WriteFrame(kOpcodeText, *payload);
    if (err && !isExpectedConnectionClose(err)) host->Failed(info, err);
  }

  // Applies one text message.
  MessageOutcome handleMessage(std::string_view payload) {
    auto decoded = DecodeInputMessage(payload, kDecodeWebSocketPhrase);
    if (!decoded) {
      host->Failed(info, decoded.error());
      return MessageOutcome::kBad;
    }
    const InputMessage& msg = *decoded;
    if (msg.Type == kMessagePing) {
      PongMessage pong;
      pong.SessionID = info.SessionID;
      pong.TaskID = info.TaskID;
      pong.Timestamp = msg.Timestamp;
      sendMessage(EncodePongMessage(pong));
    } else if (msg.Type == kMessageInput || msg.Type == kMessagePaste) {
      auto text = InputText(msg);
      if (!text) {
        host->Failed(info, text.error());
        return MessageOutcome::kBad;
      }
      host->Failed(info, session->Write(*text));
    } else if (msg.Type == kMessageResize) {
      if (msg.Cols > 0 && msg.Rows > 0) {
        host->Failed(info, session->Resize(clampDimension(msg.Cols), clampDimension(msg.Rows)));
      }
    } else if (msg.Type == kMessageSnapshot) {
      if (auto snap = TrySnapshot(*session)) {
        const std::string& text = *snap;
        if (!text.empty()) {
          OutputMessage out;
          out.Data = text;
          out.Text = text;
          out.SessionID = info.SessionID;
          out.TaskID = info.TaskID;
          out.Snapshot = true;
          sendMessage(EncodeOutputMessage(out));
        }
      }
    } else if (msg.Type == kMessageTerminate) {
      return MessageOutcome::kTerminate;
    }
    return MessageOutcome::kHandled;
  }

  void outputPump() {
    OutputStream outputCh = session->Output();
    for (;;) {
      OutputChunk chunk;
      base::RecvStatus st = outputCh.Receive(chunk, sessionClosing);
      if (st == base::RecvStatus::kAborted) break;
      if (st == base::RecvStatus::kOk) {
        OutputMessage msg;
        msg.Data = *chunk;
        msg.Text = *chunk;
        msg.SessionID = info.SessionID;
        msg.TaskID = info.TaskID;
        auto payload = EncodeOutputMessage(msg);
        if (!payload) {
          host->Failed(info, payload.error());
          break;
        }
        if (base::Error err = conn->WriteFrame(kOpcodeText, *payload)) {
          if (!isExpectedConnectionClose(err)) host->Failed(info, err);
          break;
        }
        continue;
      }
      // The stream has ended.
      if (TryIsClosed(*session) == std::optional<bool>(false)) {
        // The shell still runs but this attachment was cut off.
        (void)conn->WriteFrame(kOpcodeClose, std::string_view());
        conn->Close();
        break;
      }
      base::Error err = session->Wait();
      if (err && !err.Is(pty::ErrClosed) && !sessionClosing.IsRaised()) host->Failed(info, err);
      break;
    }
    TryReleaseOutput(*session, outputCh);
    outputDone.Raise();
  }
};

}  // namespace

bool isExpectedConnectionClose(const base::Error& err) {
  if (!err) return false;
  if (err.Is(ErrEOF) || err.Is(ErrNetClosed)) return true;
  std::string text = base::ToLower(err.Message());
  return text.find("use of closed network connection") != std::string::npos ||
         text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

void ServeWebSocketConnection(ConnectionHost& host, const std::shared_ptr<Conn>& conn, const SessionInfo& info) {
  auto attached = host.Attach(info);
  if (!attached) {
    host.Failed(info, attached.error());
    conn->Close();
    return;
  }
  auto c = std::make_shared<Connection>();
  c->host = &host;
  c->info = info;
  c->session = std::move(attached).value();
  c->conn = conn;

  host.Started(c->info);
  if (!host.Spawn([c] { c->outputPump(); })) c->outputDone.Raise();

  int badFrames = 0;
  while (!c->outputDone.IsRaised()) {
    auto frame = readClientFrame(*conn);
    if (!frame) {
      if (!isExpectedConnectionClose(frame.error())) host.Failed(c->info, frame.error());
      break;
    }
    bool end = false;
    bool bad = false;
    switch (frame->Opcode) {
      case kOpcodeText:
        switch (c->handleMessage(frame->Payload)) {
          case MessageOutcome::kTerminate:
            c->terminate();
            end = true;
            break;
          case MessageOutcome::kBad:
            bad = true;
            break;
          case MessageOutcome::kHandled:
            break;
        }
        break;
      case kOpcodeClose:
        (void)conn->WriteFrame(kOpcodeClose, std::string_view());
        end = true;
        break;
      case kOpcodePing:
        (void)conn->WriteFrame(kOpcodePong, frame->Payload);
        break;
      default:
        host.Failed(c->info, base::NewError("unsupported websocket opcode " + std::to_string(frame->Opcode)));
        bad = true;
        break;
    }
    if (bad && ++badFrames > kMaxBadFrames) {
      // A client this far off the protocol is broken or hostile; it has had
      // its reports, now it goes.
      (void)conn->WriteFrame(kOpcodeClose, std::string_view());
      end = true;
    }
    if (end) break;
  }
  c->detach();
  conn->Close();
}

}  // namespace terminal
