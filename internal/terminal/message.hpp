// The JSON terminal messages that every transport carries: client input,
// shell output and the reply to a ping. One message is one JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/result.hpp"

namespace terminal {

// Message types a client may send.
inline constexpr std::string_view kMessageInput = "input";
inline constexpr std::string_view kMessagePaste = "paste";
inline constexpr std::string_view kMessageResize = "resize";
inline constexpr std::string_view kMessagePing = "ping";
inline constexpr std::string_view kMessageSnapshot = "snapshot";
inline constexpr std::string_view kMessageTerminate = "terminate";
// Message types the agent sends.
inline constexpr std::string_view kMessageOutput = "output";
inline constexpr std::string_view kMessagePong = "pong";

// Decode phrases of the two transports; the JSON reader's error follows.
inline constexpr std::string_view kDecodeWebSocketPhrase = "decode terminal message";
inline constexpr std::string_view kDecodeDataChannelPhrase = "decode terminal datachannel message";

// "terminal message type is required"
extern const base::Error ErrMessageTypeRequired;
// "input data is required"
extern const base::Error ErrInputDataRequired;

// A message from a client. Every key is optional; a missing one reads as empty or zero.
struct InputMessage {
  std::string Type;
  std::string Text;
  std::string Data;  // carries the input only when Text is empty
  int64_t Cols = 0;
  int64_t Rows = 0;
  std::string SessionID;  // accepted and ignored: the connection's own identity wins
  int64_t Timestamp = 0;  // opaque, echoed in the pong
};

// Shell output, or the reply to a snapshot request.
struct OutputMessage {
  std::string Type = std::string(kMessageOutput);
  std::string Data;  // left out when empty
  std::string Text;  // always written
  std::string SessionID;
  std::string TaskID;
  bool Snapshot = false;  // written only when true
};

// The reply to a ping.
struct PongMessage {
  std::string Type = std::string(kMessagePong);
  std::string SessionID;
  std::string TaskID;
  int64_t Timestamp = 0;  // left out when zero
};

// Reads one payload into an InputMessage. Unknown keys are ignored, null reads
// as an empty message; anything else that is not an object of the right shape
// fails with the JSON reader's own error (callers add their transport's phrase).
base::Result<InputMessage> ParseInputMessage(std::string_view payload);

// ParseInputMessage with every payload read through the JSON reader's events,
// also the flat messages that ParseInputMessage reads directly; both give the
// same result for every payload.
base::Result<InputMessage> ParseInputMessageWithReader(std::string_view payload);

// ParseInputMessage, the decode error wrapped in `decodePhrase`, then the type
// checks: an empty type and a type outside the table fail with the shared texts.
base::Result<InputMessage> DecodeInputMessage(std::string_view payload, std::string_view decodePhrase);

// Empty for a known client type, else ErrMessageTypeRequired or
// "unsupported terminal message type %q".
base::Error CheckMessageType(const std::string& type);

// The text an "input" or "paste" writes: Text when set, else Data, else ErrInputDataRequired.
base::Result<std::string> InputText(const InputMessage& msg);

// The JSON text of the agent's messages, keys in their fixed order with the
// omission rules applied. Invalid UTF-8 in a text is written as U+FFFD.
base::Result<std::string> EncodeOutputMessage(const OutputMessage& msg);
base::Result<std::string> EncodePongMessage(const PongMessage& msg);

// Appends `text` as the inside of a JSON string, the way the messages above
// write every text: quote, backslash and control characters escaped (\b \t
// \n \f \r, else \u00xx), everything else as it is, and each invalid UTF-8
// sequence replaced by one U+FFFD (a sequence that breaks off early counts as
// one; the byte that broke it is read again as the start of the next).
void AppendJSONEscaped(std::string& out, std::string_view text);

}  // namespace terminal
