#include "internal/terminal/connection.hpp"
#include "internal/terminal/session_limits.hpp"

#include <array>
#include <limits>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/channel_async.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/strings.hpp"
#include "internal/pty/input_queue.hpp"
#include "internal/terminal/message.hpp"
#include "internal/terminal/output_encoding.hpp"
#include "internal/terminal/server.hpp"

namespace terminal {

namespace asio = boost::asio;

namespace {

// Output chunks, and bytes of them, that one socket write may carry: enough
// that a flood costs few system calls, few enough that a write never holds
// a viewer's strand long.
constexpr size_t kOutputBatchChunks = 16;
constexpr size_t kOutputBatchBytes = 64 * 1024;

enum class MessageOutcome {
  kHandled,    // applied, or its failure was the session's
  kBad,        // undecodable, of no known type or without its input
  kTerminate,  // the client asked to end the shell
};

// The state shared by a connection's reader and output pump; both run on the
// connection's strand, so none of it needs a lock.
struct Connection {
  ConnectionHost* host = nullptr;
  SessionInfo info;
  std::shared_ptr<PTYSession> session;
  std::shared_ptr<Conn> conn;
  base::Signal sessionClosing;  // the reading side ended or the client terminated
  bool outputDone = false;      // the output pump ended
  bool ended = false;           // lets exactly one end action run
  std::optional<asio::steady_timer> pumpEnded;  // cancelled when the output pump has ended

  asio::awaitable<void> call(std::function<void()> fn) {
    (void)co_await base::AsyncCall(
        host->Calls(),
        [&fn] {
          fn();
          return base::Error();
        },
        asio::use_awaitable);
  }

  asio::awaitable<void> failed(const base::Error& err) {
    if (!err) co_return;
    co_await call([this, &err] { host->Failed(info, err); });
  }

  asio::awaitable<void> detach() {
    if (ended) co_return;
    ended = true;
    sessionClosing.Raise();
    co_await call([this] { host->Detach(info, *session); });
  }

  asio::awaitable<void> terminate() {
    if (ended) co_return;
    ended = true;
    sessionClosing.Raise();
    co_await call([this] { host->Terminate(info, *session); });
  }

  asio::awaitable<void> sendMessage(const base::Result<std::string>& payload) {
    if (!payload) co_return co_await failed(payload.error());
    base::Error err = co_await conn->WriteFrame(kOpcodeText, *payload);
    if (err && !isExpectedConnectionClose(err)) co_await failed(err);
  }

  // Applies one text message.
  asio::awaitable<MessageOutcome> handleMessage(std::string_view payload) {
    auto decoded = DecodeInputMessage(payload, kDecodeWebSocketPhrase);
    if (!decoded) {
      co_await failed(decoded.error());
      co_return MessageOutcome::kBad;
    }
    const InputMessage& msg = *decoded;
    if (msg.Type == kMessagePing) {
      PongMessage pong;
      pong.SessionID = info.SessionID;
      pong.TaskID = info.TaskID;
      pong.Timestamp = msg.Timestamp;
      co_await sendMessage(EncodePongMessage(pong));
    } else if (msg.Type == kMessageInput || msg.Type == kMessagePaste) {
      auto text = InputText(msg);
      if (!text) {
        co_await failed(text.error());
        co_return MessageOutcome::kBad;
      }
      // The next frame is read only once the shell's input queue has taken
      // this one: input stays in order, and a flood into a shell that reads
      // nothing holds back this connection alone.
      base::Error err = co_await session->WriteInput(*text, conn->Closing());
      if (!err.Is(pty::ErrInputAbandoned)) co_await failed(err);
    } else if (msg.Type == kMessageResize) {
      // One ioctl on the terminal: it does not wait.
      if (msg.Cols > 0 && msg.Rows > 0) {
        co_await failed(session->Resize(ClampTerminalCols(msg.Cols), ClampTerminalRows(msg.Rows)));
      }
    } else if (msg.Type == kMessageSnapshot) {
      // The screen model may need a while for the picture: off the loop.
      std::optional<std::string> snap;
      (void)co_await base::AsyncCall(
          host->Calls(),
          [this, &snap] {
            snap = TrySnapshot(*session);
            return base::Error();
          },
          asio::use_awaitable);
      if (snap) {
        const std::string& text = *snap;
        if (!text.empty()) {
          OutputMessage out;
          out.Data = text;
          out.Text = text;
          out.SessionID = info.SessionID;
          out.TaskID = info.TaskID;
          out.Snapshot = true;
          co_await sendMessage(EncodeOutputMessage(out));
        }
      }
    } else if (msg.Type == kMessageTerminate) {
      co_return MessageOutcome::kTerminate;
    }
    co_return MessageOutcome::kHandled;
  }

  asio::awaitable<void> outputPump() {
    OutputStream outputCh = session->Output();
    // Each chunk is escaped once for every viewer of the session; this one
    // adds only its ids.
    const std::string tail = OutputMessageTail(info.SessionID, info.TaskID);
    std::vector<std::shared_ptr<const EncodedOutput>> encoded;
    std::vector<std::array<std::string_view, 5>> frames;
    for (;;) {
      OutputChunk chunk;
      base::RecvStatus st = co_await base::AsyncReceive(outputCh, chunk, sessionClosing);
      if (st == base::RecvStatus::kAborted) break;
      if (st == base::RecvStatus::kOk) {
        // Whatever else is already queued goes out in the same write: one
        // message per chunk still, but one system call for all of them.
        encoded.clear();
        frames.clear();
        size_t bytes = chunk->size();
        encoded.push_back(SharedEncodedOutput(chunk));
        while (encoded.size() < kOutputBatchChunks && bytes < kOutputBatchBytes) {
          std::optional<OutputChunk> more = outputCh.TryReceive();
          if (!more) break;
          bytes += (*more)->size();
          encoded.push_back(SharedEncodedOutput(*more));
        }
        for (const auto& e : encoded) frames.push_back(e->Parts(tail));
        if (base::Error err = co_await conn->WriteTextFrames(frames)) {
          if (!isExpectedConnectionClose(err)) co_await failed(err);
          break;
        }
        continue;
      }
      // The stream has ended.
      if (TryIsClosed(*session) == std::optional<bool>(false)) {
        // The shell still runs but this attachment was cut off.
        (void)co_await conn->WriteFrame(kOpcodeClose, std::string_view());
        conn->Close();
        break;
      }
      // The shell is ending; its exit status may still be on its way.
      base::Error err = co_await base::AsyncCall(
          host->Calls(), [this] { return session->Wait(); }, asio::use_awaitable);
      if (err && !err.Is(pty::ErrClosed) && !sessionClosing.IsRaised()) co_await failed(err);
      break;
    }
    TryReleaseOutput(*session, outputCh);
    outputDone = true;
    pumpEnded->cancel();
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

asio::awaitable<void> ReportConnectionError(ConnectionHost& host, const SessionInfo& info, const base::Error& err) {
  if (!err) co_return;
  (void)co_await base::AsyncCall(
      host.Calls(),
      [&] {
        host.Failed(info, err);
        return base::Error();
      },
      asio::use_awaitable);
}

asio::awaitable<void> ServeWebSocketConnection(ConnectionHost& host, std::shared_ptr<Conn> conn, SessionInfo info) {
  auto c = std::make_shared<Connection>();
  c->host = &host;
  c->info = std::move(info);
  c->conn = conn;
  c->pumpEnded.emplace(conn->strand(), asio::steady_timer::time_point::max());

  // Attaching may start a shell, and the hooks may ask the control server.
  base::Error attachErr = co_await base::AsyncCall(
      host.Calls(),
      [&] {
        auto attached = host.Attach(c->info);
        if (!attached) {
          host.Failed(c->info, attached.error());
          return attached.error();
        }
        c->session = std::move(attached).value();
        host.Started(c->info);
        return base::Error();
      },
      asio::use_awaitable);
  if (attachErr) {
    // The client learns why (a full process, a shell that would not start)
    // rather than seeing the connection drop, and so does not retry blindly.
    const std::string payload = closePayload(kCloseInternalError, attachErr.Message());
    (void)co_await conn->WriteFrame(kOpcodeClose, payload);
    conn->Close();
    co_return;
  }

  asio::co_spawn(conn->strand(), c->outputPump(), asio::detached);

  int badFrames = 0;
  while (!c->outputDone) {
    auto frame = co_await conn->ReadFrame();
    if (!frame) {
      if (!isExpectedConnectionClose(frame.error())) co_await c->failed(frame.error());
      break;
    }
    bool end = false;
    bool bad = false;
    switch (frame->Opcode) {
      case kOpcodeText:
        switch (co_await c->handleMessage(frame->Payload)) {
          case MessageOutcome::kTerminate:
            co_await c->terminate();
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
        (void)co_await conn->WriteFrame(kOpcodeClose, std::string_view());
        end = true;
        break;
      case kOpcodePing:
        (void)co_await conn->WriteFrame(kOpcodePong, frame->Payload);
        break;
      default:
        co_await c->failed(base::NewError("unsupported websocket opcode " + std::to_string(frame->Opcode)));
        bad = true;
        break;
    }
    if (bad && ++badFrames > kMaxBadFrames) {
      // A client this far off the protocol is broken or hostile; it has had
      // its reports, now it goes.
      (void)co_await conn->WriteFrame(kOpcodeClose, std::string_view());
      end = true;
    }
    if (end) break;
  }
  co_await c->detach();
  conn->Close();
  // The connection counts as open until its output pump has let go of it too.
  while (!c->outputDone) {
    boost::system::error_code ignored;
    co_await c->pumpEnded->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace terminal
