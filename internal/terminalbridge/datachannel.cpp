#include "internal/terminalbridge/datachannel.hpp"
#include "internal/terminal/session_limits.hpp"

#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/channel_async.hpp"
#include "internal/base/log.hpp"
#include "internal/base/select.hpp"
#include "internal/base/timer.hpp"
#include "internal/base/utf8.hpp"
#include "internal/pty/input_queue.hpp"
#include "internal/terminal/message.hpp"
#include "internal/terminal/output_encoding.hpp"

namespace terminalbridge {

const base::Error ErrTerminalSessionRequired = base::NewError("terminal session is required");

namespace {

// Byte length of U+FFFD, which an undecodable byte becomes on the wire.
constexpr int64_t kReplacementCharBytes = 3;

void logStop(const char* reason, const base::Error& err = base::Error()) {
  if (err) {
    base::Logf("remote terminal p2p bridge stopping reason=%s err=%s", reason, err.Message().c_str());
  } else {
    base::Logf("remote terminal p2p bridge stopping reason=%s", reason);
  }
}


bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

void logInput(const std::string& type, const std::string& text) {
  if (!base::DebugLogsEnabled()) return;
  debugLogf("remote terminal p2p bridge input type=%s len=%zu has_cr=%s has_lf=%s preview=%s", type.c_str(),
            text.size(), contains(text, '\r') ? "true" : "false",
            contains(text, '\n') ? "true" : "false", debugOutputPreview(text).c_str());
}

void logInputWritten(const base::Error& err, size_t size) {
  if (err) {
    debugLogf("remote terminal p2p bridge input write failed err=%s", err.Message().c_str());
  } else {
    debugLogf("remote terminal p2p bridge input write ok len=%zu", size);
  }
}

// The go-style character literal of a control character, quotes included.
std::string controlCharLiteral(uint32_t c) {
  switch (c) {
    case 7: return "'\\a'";
    case 8: return "'\\b'";
    case 11: return "'\\v'";
    case 12: return "'\\f'";
    default: break;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned>(c));
  return buf;
}

// The output message of one piece of output, "data" and "text" carrying the
// same text: the pieces of an encoding joined into `wire`, whose buffer is
// kept from piece to piece.
void joinOutputMessage(const terminal::EncodedOutput& encoded, std::string& wire) {
  static const std::string tail = terminal::OutputMessageTail("", "");
  const std::array<std::string_view, 5> parts = encoded.Parts(tail);
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  wire.clear();
  wire.reserve(n);
  for (std::string_view p : parts) wire.append(p);
}

// The serve loop's three sources, and which queue is tried first next time.
struct Sources {
  base::Channel<std::string> messages;
  terminal::OutputStream output;
  base::Signal done;
  bool outputFirst = false;
};

enum class Turn { kItem, kIdle, kStop };

// Whatever is waiting is taken first, the two queues in turn so that neither
// a flood of output nor one of input holds the other back; with both empty
// the caller waits for the first of them to have something (or to close) or
// for the channel to end. A queue's close counts once it is drained, and the
// channel's end only once nothing is waiting, as the items that came before
// it are still served. kStop has logged its reason.
// While `inputBusy` (the previous input still waits for the shell to take
// it), messages are left where they are and only output is served.
Turn nextTurn(Sources& src, std::optional<std::string>& message, std::optional<terminal::OutputChunk>& chunk,
              bool inputBusy = false) {
  message.reset();
  chunk.reset();
  for (int turn = 0; turn < 2 && !message && !chunk; ++turn) {
    if ((turn == 0) == src.outputFirst) {
      chunk = src.output.TryReceive();
    } else if (!inputBusy) {
      message = src.messages.TryReceive();
    }
  }
  if (!message && !chunk) {
    // A close seen here may have followed an item the tries above missed.
    // While an input is busy only the output's end counts: the input
    // finishes first (the channel's end gives it up).
    if (!inputBusy && src.messages.IsClosed()) {
      message = src.messages.TryReceive();
      if (!message) {
        logStop("datachannel_messages_closed");
        return Turn::kStop;
      }
    } else if (src.output.IsClosed()) {
      chunk = src.output.TryReceive();
      if (!chunk) {
        logStop("pty_output_closed");
        return Turn::kStop;
      }
    } else if (!inputBusy && src.done.IsRaised()) {
      logStop("datachannel_closed");
      return Turn::kStop;
    } else {
      return Turn::kIdle;
    }
  }
  src.outputFirst = !!message;
  return Turn::kItem;
}

// Releases the session's output stream on every way out of a serve.
struct ReleaseOnExit {
  terminal::PTYSession& session;
  terminal::OutputStream stream;
  ~ReleaseOnExit() { terminal::TryReleaseOutput(session, stream); }
};

// Waits, with no thread parked, until a send on `channel` would not wait for
// room, or `done`.
boost::asio::awaitable<void> awaitSendRoom(TerminalDataChannel& channel, const base::Signal& done) {
  const base::Signal room = channel.SendRoom();
  if (room.IsRaised() || done.IsRaised()) co_return;
  std::vector<base::SelectCase> wakes = {base::Raised(room), base::Raised(done)};
  co_await base::AsyncSelect(wakes, boost::asio::use_awaitable);
}

}  // namespace

std::unique_ptr<DataChannelBridge> NewDataChannelBridgeWithConfig(std::shared_ptr<terminal::PTYSession> session,
                                                                  DataChannelBridgeConfig cfg) {
  return std::make_unique<DataChannelBridge>(std::move(session), std::move(cfg));
}

base::Error DataChannelBridge::Serve(TerminalDataChannel& channel) {
  if (!session_) return ErrTerminalSessionRequired;
  std::shared_ptr<terminal::PTYSession> session = session_;
  terminal::OutputStream output = session->Output();
  ReleaseOnExit release{*session, output};  // runs last on every way out

  // Three sources, one thread: it waits only when nextTurn finds nothing.
  Sources src{channel.Messages(), output, TryDone(channel).value_or(base::Signal::Never())};
  const std::vector<base::SelectCase> sources = {base::Readable(src.messages), base::Readable(src.output),
                                                 base::Raised(src.done)};
  std::string wire;
  std::optional<std::string> message;
  std::optional<terminal::OutputChunk> chunk;
  while (true) {
    const Turn turn = nextTurn(src, message, chunk);
    if (turn == Turn::kStop) return base::Error();
    if (turn == Turn::kIdle) {
      base::Select(sources);
      continue;
    }
    if (chunk) {
      if (base::Error err = forwardOutput(channel, *chunk, wire)) return err;
      continue;
    }
    auto [handled, err] = HandleControlMessage(channel, *message);
    if (err) {
      logStop("control_message_error", err);
      return err;
    }
    if (handled) continue;
    if (base::Error inputErr = HandleMessage(*message)) {
      logStop("input_message_error", inputErr);
      return inputErr;
    }
  }
}

boost::asio::awaitable<base::Error> DataChannelBridge::AsyncServe(TerminalDataChannel& channel,
                                                                  base::WorkerPool& calls) {
  if (!session_) co_return ErrTerminalSessionRequired;
  // Everything that lives across a co_await is made here, outside the loop:
  // GCC 12 mishandles temporaries and loop locals kept across a suspension.
  std::shared_ptr<terminal::PTYSession> session = session_;
  terminal::OutputStream output = session->Output();
  ReleaseOnExit release{*session, output};
  Sources src{channel.Messages(), output, TryDone(channel).value_or(base::Signal::Never())};
  const std::vector<base::SelectCase> sources = {base::Readable(src.messages), base::Readable(src.output),
                                                 base::Raised(src.done)};
  // Input the shell has no room for waits beside the loop, not in it: the
  // output keeps flowing meanwhile, or a shell that echoes what it reads
  // (cat, a pasted line) would stop reading once its output stalled, and
  // the paste would wait for it for good. The next message is taken only
  // once that input is in, so input stays in order and a flood is held back.
  auto input = std::make_shared<PendingInput>();
  std::vector<base::SelectCase> whileInput;
  base::Signal leaving;  // raised on every way out: a waiting input is given up
  const uint64_t doneSub = src.done.Subscribe([leaving]() mutable { leaving.Raise(); });
  struct LeaveOnExit {
    base::Signal& leaving;
    const base::Signal& done;
    uint64_t sub;
    ~LeaveOnExit() {
      leaving.Raise();
      if (sub != 0) done.Unsubscribe(sub);
    }
  } leave{leaving, src.done, doneSub};
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  std::string wire;
  std::optional<std::string> message;
  std::optional<terminal::OutputChunk> chunk;
  std::pair<bool, base::Error> control;
  base::Error err;
  while (true) {
    if (input->busy && input->finished.IsRaised()) {
      input->busy = false;
      if (input->err) {
        logStop("input_message_error", input->err);
        co_return input->err;
      }
    }
    const Turn turn = nextTurn(src, message, chunk, input->busy);
    if (turn == Turn::kStop) {
      co_await finishInput(*input, leaving);
      co_return base::Error();
    }
    if (turn == Turn::kIdle) {
      if (input->busy) {
        whileInput = {base::Readable(src.output), base::Raised(input->finished)};
        co_await base::AsyncSelect(whileInput, boost::asio::use_awaitable);
      } else {
        co_await base::AsyncSelect(sources, boost::asio::use_awaitable);
      }
      continue;
    }
    if (chunk) {
      err = co_await asyncForwardOutput(channel, *chunk, wire, src.done);
      if (err) {
        co_await finishInput(*input, leaving);
        co_return err;
      }
      continue;
    }
    // A ping's pong or a snapshot may be sent below: its room first.
    co_await awaitSendRoom(channel, src.done);
    control = co_await asyncHandleControlMessage(channel, *message, calls);
    if (control.second) {
      logStop("control_message_error", control.second);
      co_return control.second;
    }
    if (control.first) continue;
    input->busy = true;
    input->finished = base::Signal();
    input->err = base::Error();
    boost::asio::co_spawn(ex, handleInputBeside(input, std::move(*message), calls, leaving), boost::asio::detached);
  }
}

boost::asio::awaitable<void> DataChannelBridge::handleInputBeside(std::shared_ptr<PendingInput> input,
                                                                  std::string message, base::WorkerPool& calls,
                                                                  base::Signal leaving) {
  input->err = co_await asyncHandleInput(message, calls, leaving);
  input->finished.Raise();
}

boost::asio::awaitable<void> DataChannelBridge::finishInput(PendingInput& input, const base::Signal& leaving) {
  if (!input.busy) co_return;
  // The bridge and the call pool must outlive the input's coroutine.
  base::Signal raise = leaving;
  raise.Raise();
  co_await base::AsyncWait(input.finished, boost::asio::use_awaitable);
  input.busy = false;
}

boost::asio::awaitable<base::Error> DataChannelBridge::asyncForwardOutput(TerminalDataChannel& channel,
                                                                          const terminal::OutputChunk& chunk,
                                                                          std::string& wire,
                                                                          const base::Signal& done) {
  const std::string_view text = chunk ? std::string_view(*chunk) : std::string_view();
  if (base::DebugLogsEnabled()) {
    debugLogf("remote terminal p2p bridge output len=%zu preview=%s", text.size(), debugOutputPreview(text).c_str());
  }
  std::vector<std::string_view> pieces;
  if (text.size() > maxDataChannelOutputChunkBytes) {
    pieces = splitOutputChunkViews(text, maxDataChannelOutputChunkBytes);
  } else {
    pieces.push_back(text);
  }
  base::Error err;
  for (size_t i = 0; i < pieces.size(); ++i) {
    co_await asyncThrottleOutput(static_cast<int64_t>(pieces[i].size()), done);
    co_await awaitSendRoom(channel, done);
    // One piece is the chunk itself: its encoding is the one that the
    // session's WebSocket viewers share, made once for all of them.
    if (pieces.size() == 1) {
      joinOutputMessage(*terminal::SharedEncodedOutput(chunk), wire);
    } else {
      joinOutputMessage(terminal::EncodedOutput(pieces[i]), wire);
    }
    err = channel.SendText(wire);
    if (err) {
      logStop("output_send_error", err);
      co_return err;
    }
  }
  co_return base::Error();
}

boost::asio::awaitable<void> DataChannelBridge::asyncThrottleOutput(int64_t byteCount, const base::Signal& done) {
  const base::Duration pause = throttleDelay(byteCount, cfg_.OutputRateLimitBytesPerSecond);
  if (pause <= base::Duration::zero()) co_return;
  if (cfg_.Sleep) {
    // A configured pause is the caller's: here it must not block.
    cfg_.Sleep(pause);
    co_return;
  }
  base::Timer timer = base::Timer::After(pause);
  // The channel's end cuts the pause short: the send after it fails at once.
  std::vector<base::SelectCase> wakes = {base::Raised(timer.Fired()), base::Raised(done)};
  co_await base::AsyncSelect(wakes, boost::asio::use_awaitable);
  timer.Stop();
}

boost::asio::awaitable<base::Error> DataChannelBridge::asyncHandleInput(std::string_view payload,
                                                                        base::WorkerPool& calls,
                                                                        const base::Signal& done) {
  base::Result<terminal::InputMessage> parsed = terminal::ParseInputMessage(payload);
  // A payload that does not decode is HandleMessage's to report.
  if (!parsed.ok()) co_return HandleMessage(payload);
  const terminal::InputMessage msg = std::move(*parsed);
  if (msg.Type == terminal::kMessageTerminate) {
    // Ending the shell may wait for it: off the loop.
    std::function<base::Error()> call = [this, &msg] { return handleParsed(msg); };
    co_return co_await base::AsyncCall(calls, call, boost::asio::use_awaitable);
  }
  // Resize (one ioctl) and the types we do not know: at once.
  if (msg.Type != terminal::kMessageInput && msg.Type != terminal::kMessagePaste) co_return handleParsed(msg);

  base::Result<std::string> text = terminal::InputText(msg);
  if (!text.ok()) co_return text.error();
  logInput(msg.Type, *text);
  // The next message is taken only once the shell's input queue has taken
  // this one: input stays in order, and a flood into a shell that reads
  // nothing holds back this channel alone.
  base::Error err = co_await session_->WriteInput(*text, done);
  // The channel has ended while its input waited: nothing is left to report to.
  if (err.Is(pty::ErrInputAbandoned)) err = base::Error();
  logInputWritten(err, text->size());
  co_return err;
}

base::Error DataChannelBridge::forwardOutput(TerminalDataChannel& channel, const terminal::OutputChunk& chunk,
                                             std::string& wire) {
  const std::string_view text = chunk ? std::string_view(*chunk) : std::string_view();
  if (base::DebugLogsEnabled()) {
    debugLogf("remote terminal p2p bridge output len=%zu preview=%s", text.size(), debugOutputPreview(text).c_str());
  }
  auto send = [&](const terminal::EncodedOutput& encoded) -> base::Error {
    joinOutputMessage(encoded, wire);
    if (base::Error err = channel.SendText(wire)) {
      logStop("output_send_error", err);
      return err;
    }
    return base::Error();
  };
  if (text.size() <= maxDataChannelOutputChunkBytes) {
    // One piece, the chunk itself: its encoding is the one that the
    // session's WebSocket viewers share, made once for all of them.
    throttleOutput(static_cast<int64_t>(text.size()));
    return send(*terminal::SharedEncodedOutput(chunk));
  }
  for (std::string_view piece : splitOutputChunkViews(text, maxDataChannelOutputChunkBytes)) {
    throttleOutput(static_cast<int64_t>(piece.size()));
    if (base::Error err = send(terminal::EncodedOutput(piece))) return err;
  }
  return base::Error();
}

std::pair<bool, base::Error> DataChannelBridge::HandleControlMessage(TerminalDataChannel& channel,
                                                                     std::string_view payload) {
  base::Result<terminal::InputMessage> parsed = terminal::ParseInputMessage(payload);
  // A payload that does not decode is HandleMessage's to report.
  if (!parsed.ok()) return {false, base::Error()};
  const terminal::InputMessage& msg = *parsed;
  if (msg.Type == terminal::kMessagePing) {
    terminal::PongMessage pong;
    pong.Timestamp = msg.Timestamp;
    base::Result<std::string> encoded = terminal::EncodePongMessage(pong);
    if (!encoded.ok()) return {true, encoded.error()};
    if (base::Error err = channel.SendText(*encoded)) return {true, err};
    debugLogf("remote terminal p2p bridge pong sent timestamp=%lld", static_cast<long long>(msg.Timestamp));
    return {true, base::Error()};
  }
  if (msg.Type == terminal::kMessageSnapshot) {
    std::optional<std::string> snapshot;
    if (session_) snapshot = terminal::TrySnapshot(*session_);
    return {true, sendSnapshot(channel, snapshot)};
  }
  return {false, base::Error()};
}

boost::asio::awaitable<std::pair<bool, base::Error>> DataChannelBridge::asyncHandleControlMessage(
    TerminalDataChannel& channel, std::string_view payload, base::WorkerPool& calls) {
  // Only a snapshot request waits; the rest is answered as Serve does.
  if (payload.find(terminal::kMessageSnapshot) == std::string_view::npos) {
    co_return HandleControlMessage(channel, payload);
  }
  base::Result<terminal::InputMessage> parsed = terminal::ParseInputMessage(payload);
  if (!parsed.ok() || parsed->Type != terminal::kMessageSnapshot) co_return HandleControlMessage(channel, payload);
  // The screen model may need a while for the picture: off the loop.
  std::optional<std::string> snapshot;
  std::function<base::Error()> call = [this, &snapshot] {
    if (session_) snapshot = terminal::TrySnapshot(*session_);
    return base::Error();
  };
  (void)co_await base::AsyncCall(calls, call, boost::asio::use_awaitable);
  co_return std::pair<bool, base::Error>{true, sendSnapshot(channel, snapshot)};
}

base::Error DataChannelBridge::sendSnapshot(TerminalDataChannel& channel, const std::optional<std::string>& snapshot) {
  if (!snapshot || snapshot->empty()) return base::Error();
  terminal::OutputMessage out;
  out.Data = *snapshot;
  out.Text = *snapshot;
  out.Snapshot = true;
  base::Result<std::string> encoded = terminal::EncodeOutputMessage(out);
  if (!encoded.ok()) return encoded.error();
  if (base::Error err = channel.SendText(*encoded)) return err;
  debugLogf("remote terminal p2p bridge snapshot sent len=%zu", snapshot->size());
  return base::Error();
}

base::Error DataChannelBridge::HandleMessage(std::string_view payload) {
  if (!session_) return ErrTerminalSessionRequired;
  base::Result<terminal::InputMessage> parsed = terminal::ParseInputMessage(payload);
  if (!parsed.ok()) return base::Wrap(terminal::kDecodeDataChannelPhrase, parsed.error());
  return handleParsed(*parsed);
}

base::Error DataChannelBridge::handleParsed(const terminal::InputMessage& msg) {
  if (msg.Type.empty()) return terminal::ErrMessageTypeRequired;
  if (msg.Type == terminal::kMessageInput || msg.Type == terminal::kMessagePaste) {
    base::Result<std::string> text = terminal::InputText(msg);
    if (!text.ok()) return text.error();
    logInput(msg.Type, *text);
    base::Error err = session_->Write(*text);
    logInputWritten(err, text->size());
    return err;
  }
  if (msg.Type == terminal::kMessageResize) {
    // A terminal that cannot take the new size (a pseudo console without
    // resizing, Wine's) still runs the shell: the room goes on at the old
    // size, as the WebSocket route does, instead of ending at the app's
    // first message and reconnecting forever.
    if (msg.Cols > 0 && msg.Rows > 0) {
      const int cols = terminal::ClampTerminalCols(msg.Cols);
      const int rows = terminal::ClampTerminalRows(msg.Rows);
      if (base::Error err = session_->Resize(cols, rows)) {
        base::Logf("remote terminal p2p resize failed cols=%lld rows=%lld err=%s", static_cast<long long>(msg.Cols),
                   static_cast<long long>(msg.Rows), err.Message().c_str());
      }
    }
    return base::Error();
  }
  if (msg.Type == terminal::kMessageTerminate) return session_->Close();
  return base::NewError("unsupported terminal message type " + base::Quote(msg.Type));
}

base::Duration throttleDelay(int64_t byteCount, int64_t rate) {
  if (rate <= 0 || byteCount <= 0) return base::Duration::zero();
  __int128 ns = static_cast<__int128>(byteCount) * 1000000000 / rate;
  if (ns > static_cast<__int128>(INT64_MAX)) ns = INT64_MAX;
  return base::Duration(static_cast<int64_t>(ns));
}

void DataChannelBridge::throttleOutput(int64_t byteCount) {
  base::Duration pause = throttleDelay(byteCount, cfg_.OutputRateLimitBytesPerSecond);
  if (pause <= base::Duration::zero()) return;
  if (cfg_.Sleep) {
    cfg_.Sleep(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

std::vector<std::string_view> splitOutputChunkViews(std::string_view text, int64_t largest) {
  if (text.empty() || largest <= 0 || static_cast<int64_t>(text.size()) <= largest) return {text};
  std::vector<std::string_view> chunks;
  size_t start = 0;  // first byte of the current chunk
  int64_t count = 0; // the current chunk's size as sent
  size_t i = 0;
  while (i < text.size()) {
    uint32_t rune = 0;
    size_t n = base::DecodeRune(text.substr(i), rune);
    int64_t weight = static_cast<int64_t>(n);
    if (n == 0) {
      n = 1;
      weight = kReplacementCharBytes;
    }
    if (i > start && count + weight > largest) {
      chunks.push_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    count += weight;
    i += n;
  }
  chunks.push_back(text.substr(start));
  return chunks;
}

std::vector<std::string> splitOutputChunks(std::string_view text, int64_t largest) {
  std::vector<std::string> out;
  for (std::string_view piece : splitOutputChunkViews(text, largest)) out.emplace_back(piece);
  return out;
}

void debugLogf(const char* fmt, ...) {
  if (!base::DebugLogsEnabled()) return;
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string line;
  if (n > 0) {
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), fmt, ap);
    line.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  base::LogLine(line);
}

std::string debugOutputPreview(std::string_view text) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (chars == kDebugPreviewCharacters) {
      out += "...";
      break;
    }
    uint32_t c = 0;
    size_t n = base::DecodeRune(text.substr(i), c);
    if (n == 0) {
      n = 1;
      c = 0xFFFD;
    }
    i += n;
    chars++;
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1b: out += "\\x1b"; continue;
      default: break;
    }
    if (c < 32 || c == 127) {
      out += controlCharLiteral(c);
      continue;
    }
    base::AppendRune(out, c);
  }
  return base::Quote(out);
}

}  // namespace terminalbridge
