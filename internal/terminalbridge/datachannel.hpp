// Carries one shell session over one WebRTC data channel: the channel's text
// messages are the terminal messages, shell output goes out in chunks of at
// most 2,048 bytes, optionally paced to a byte rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/duration.hpp"
#include "internal/base/error.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/terminal/message.hpp"
#include "internal/terminal/pty_session.hpp"
#include "internal/terminalbridge/terminal_data_channel.hpp"

namespace terminalbridge {

// The largest piece of output text sent in one message.
inline constexpr size_t maxDataChannelOutputChunkBytes = 2048;
// Characters of a text shown in a debug preview before it is cut.
inline constexpr size_t kDebugPreviewCharacters = 160;

// "terminal session is required"
extern const base::Error ErrTerminalSessionRequired;

using sleep_func = std::function<void(base::Duration)>;

struct DataChannelBridgeConfig {
  // Output bytes per second; zero or less means no pacing.
  int64_t OutputRateLimitBytesPerSecond = 0;
  // The pause used for pacing. A positive rate without one pauses with a real sleep.
  sleep_func Sleep;
};

class DataChannelBridge {
 public:
  DataChannelBridge(std::shared_ptr<terminal::PTYSession> session, DataChannelBridgeConfig cfg)
      : session_(std::move(session)), cfg_(std::move(cfg)) {}

  // Serves the session over `channel` on the caller's task until the channel
  // closes, its message queue closes, the session's output ends (no error), or
  // a message, an encoding or a send fails (that error). Releases its output
  // stream on the way out; closes neither the channel nor the session.
  base::Error Serve(TerminalDataChannel& channel);

  // Serve as a coroutine on the caller's executor (a strand): no thread waits
  // while the sources are idle, the throttle pauses on a timer, and a send
  // first awaits the channel's room. Input goes into the shell's own queue
  // beside the serve loop, so output flows while it waits; the messages that
  // may block or take long (terminate, snapshot) run on `calls`. Same stop reasons, debug lines and messages as Serve.
  // `channel` and the bridge must outlive the coroutine.
  boost::asio::awaitable<base::Error> AsyncServe(TerminalDataChannel& channel, base::WorkerPool& calls);

  // "ping" and "snapshot": answered here. Returns whether the payload was one
  // of them, and an error when answering failed.
  std::pair<bool, base::Error> HandleControlMessage(TerminalDataChannel& channel, std::string_view payload);

  // Every other message: input, paste, resize, terminate.
  base::Error HandleMessage(std::string_view payload);

  // Pauses before `byteCount` bytes go out, per the configured rate.
  void throttleOutput(int64_t byteCount);

 private:
  // Sends one chunk of output in pieces of at most
  // maxDataChannelOutputChunkBytes; `wire` is the buffer a message is made in.
  base::Error forwardOutput(TerminalDataChannel& channel, const terminal::OutputChunk& chunk, std::string& wire);
  boost::asio::awaitable<base::Error> asyncForwardOutput(TerminalDataChannel& channel,
                                                         const terminal::OutputChunk& chunk, std::string& wire,
                                                         const base::Signal& done);
  // The pause before `byteCount` bytes, on a timer; cut short by `done`.
  boost::asio::awaitable<void> asyncThrottleOutput(int64_t byteCount, const base::Signal& done);
  boost::asio::awaitable<base::Error> asyncHandleInput(std::string_view payload, base::WorkerPool& calls,
                                                       const base::Signal& done);
  // HandleControlMessage for AsyncServe: the snapshot is drawn on `calls`.
  boost::asio::awaitable<std::pair<bool, base::Error>> asyncHandleControlMessage(TerminalDataChannel& channel,
                                                                                 std::string_view payload,
                                                                                 base::WorkerPool& calls);
  // Sends a snapshot's reply; nothing for none or an empty one.
  base::Error sendSnapshot(TerminalDataChannel& channel, const std::optional<std::string>& snapshot);
  // A message that decoded; HandleMessage without the decode.
  base::Error handleParsed(const terminal::InputMessage& msg);

  // The one input message on its way to the shell beside the serve loop.
  struct PendingInput {
    bool busy = false;        // the serve loop's own: a message is on its way
    base::Signal finished;    // raised once it is in (or failed)
    base::Error err;          // set before finished is raised
  };
  boost::asio::awaitable<void> handleInputBeside(std::shared_ptr<PendingInput> input, std::string message,
                                                 base::WorkerPool& calls, base::Signal leaving);
  // Gives up a waiting input and waits for its coroutine to end.
  boost::asio::awaitable<void> finishInput(PendingInput& input, const base::Signal& leaving);

  std::shared_ptr<terminal::PTYSession> session_;
  DataChannelBridgeConfig cfg_;
};

// The configuration is taken unchanged.
std::unique_ptr<DataChannelBridge> NewDataChannelBridgeWithConfig(std::shared_ptr<terminal::PTYSession> session,
                                                                  DataChannelBridgeConfig cfg);

// Consecutive slices of `text`, none longer than `largest` bytes and none
// splitting a character. An undecodable byte counts 3 (it is sent as U+FFFD).
// An empty text, a non-positive size or a short text give the text whole.
std::vector<std::string_view> splitOutputChunkViews(std::string_view text, int64_t largest);
// The same slices as copies.
std::vector<std::string> splitOutputChunks(std::string_view text, int64_t largest);

// The pause before `byteCount` bytes at `rate` bytes per second; zero for no pause.
base::Duration throttleDelay(int64_t byteCount, int64_t rate);

// A debug line, written only when AGENT_WEBRTC_DEBUG_LOGS is exactly "1" or "true".
void debugLogf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// At most 160 characters of `text` with control characters made visible,
// as a double-quoted literal.
std::string debugOutputPreview(std::string_view text);

}  // namespace terminalbridge
