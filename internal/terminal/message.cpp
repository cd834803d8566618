#include "internal/terminal/message.hpp"

#include <array>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/duration.hpp"

namespace terminal {

const base::Error ErrMessageTypeRequired = base::NewError("terminal message type is required");
const base::Error ErrInputDataRequired = base::NewError("input data is required");

namespace {

using json = nlohmann::json;

enum class FieldKind { kText, kInt };

struct Field {
  std::string_view key;
  FieldKind kind;
  std::string InputMessage::*text = nullptr;
  int64_t InputMessage::*number = nullptr;
};

const std::array<Field, 7> kFields = {{
    {"type", FieldKind::kText, &InputMessage::Type, nullptr},
    {"text", FieldKind::kText, &InputMessage::Text, nullptr},
    {"data", FieldKind::kText, &InputMessage::Data, nullptr},
    {"cols", FieldKind::kInt, nullptr, &InputMessage::Cols},
    {"rows", FieldKind::kInt, nullptr, &InputMessage::Rows},
    {"session_id", FieldKind::kText, &InputMessage::SessionID, nullptr},
    {"timestamp", FieldKind::kInt, nullptr, &InputMessage::Timestamp},
}};

const Field* findField(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// Reads the top-level object straight from the parser's events: only the known
// keys are kept and nested values are skipped without building a document, so
// a deeply nested or very large payload costs no more than one pass.
class InputSax {
 public:
  explicit InputSax(InputMessage& out) : out_(out) {}

  bool null() {
    // null at the top reads as an empty message and leaves a known field as it is.
    return true;
  }
  bool boolean(bool) { return value(nullptr, "bool"); }
  bool number_integer(json::number_integer_t v) { return integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // The number itself stays out of the error, like every other input value.
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max())) return value(nullptr, "number");
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr, "number"); }
  bool string(json::string_t& v) { return value(&v, "string"); }
  bool binary(json::binary_t&) { return value(nullptr, "binary"); }

  bool start_object(std::size_t) { return open("object"); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return open("array"); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) key_ = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::detail::exception& ex) {
    error_ = readerText(ex.what(), lastToken);
    return false;
  }

  const std::string& error() const { return error_; }

  // The reader's "[json.exception.parse_error.101] parse error at line 1,
  // column 9: syntax error while parsing value - invalid literal; last read:
  // '...'; expected ..." without the bracketed tag and without the excerpt:
  // what was last read is the client's typed input (a password typed into a
  // terminal travels in these messages), and this text goes to log lines and
  // control-server events. The kind and the position stay.
  static std::string readerText(std::string text, const std::string& lastToken = std::string()) {
    if (!text.empty() && text.front() == '[') {
      size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    static constexpr std::string_view kExcerpt = "; last read: '";
    size_t at = text.find(kExcerpt);
    if (at == std::string::npos) return text;
    // The excerpt is exactly the token the reader reports; anything after it
    // ("; expected ...") is the reader's own wording. When the token cannot be
    // matched, everything from the excerpt on goes.
    const std::string quoted = std::string(kExcerpt) + lastToken + "'";
    if (!lastToken.empty() && text.compare(at, quoted.size(), quoted) == 0) {
      text.erase(at, quoted.size());
    } else {
      text.erase(at);
    }
    return text;
  }

 private:
  bool open(const char* what) {
    if (depth_ == 0 && std::string_view(what) == "array") return mismatch("array", "terminal message");
    if (depth_ == 1) {
      if (const Field* f = findField(key_)) return mismatch(what, fieldName(*f));
    }
    ++depth_;
    return true;
  }

  bool integer(int64_t v) {
    if (depth_ == 0) return mismatch("number", "terminal message");
    if (depth_ != 1) return true;
    const Field* f = findField(key_);
    if (!f) return true;
    if (f->kind != FieldKind::kInt) return mismatch("number", fieldName(*f));
    out_.*(f->number) = v;
    return true;
  }

  // A scalar that is not an integer (`text` is set for strings).
  bool value(json::string_t* text, const std::string& what) {
    if (depth_ == 0) return mismatch(what, "terminal message");
    if (depth_ != 1) return true;
    const Field* f = findField(key_);
    if (!f) return true;
    if (f->kind == FieldKind::kText && text) {
      out_.*(f->text) = std::move(*text);
      return true;
    }
    return mismatch(what, fieldName(*f));
  }

  static std::string fieldName(const Field& f) {
    return base::Quote(f.key) + (f.kind == FieldKind::kText ? " of type string" : " of type int64");
  }

  bool mismatch(const std::string& what, const std::string& where) {
    error_ = "cannot unmarshal " + what + " into " + where;
    return false;
  }

  InputMessage& out_;
  int depth_ = 0;
  std::string key_;
  std::string error_;
};

bool isClientType(std::string_view type) {
  return type == kMessageInput || type == kMessagePaste || type == kMessageResize || type == kMessagePing ||
         type == kMessageSnapshot || type == kMessageTerminate;
}

base::Result<std::string> dump(const nlohmann::ordered_json& j) {
  try {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& ex) {
    return base::NewError(InputSax::readerText(ex.what()));
  }
}

}  // namespace

base::Result<InputMessage> ParseInputMessage(std::string_view payload) {
  InputMessage msg;
  InputSax sax(msg);
  bool ok = false;
  try {
    ok = json::sax_parse(payload.begin(), payload.end(), &sax);
  } catch (const std::exception& ex) {
    return base::NewError(InputSax::readerText(ex.what()));
  }
  if (!ok) return base::NewError(sax.error().empty() ? "invalid terminal message" : sax.error());
  return msg;
}

base::Error CheckMessageType(const std::string& type) {
  if (type.empty()) return ErrMessageTypeRequired;
  if (!isClientType(type)) return base::NewError("unsupported terminal message type " + base::Quote(type));
  return base::Error();
}

base::Result<InputMessage> DecodeInputMessage(std::string_view payload, std::string_view decodePhrase) {
  auto parsed = ParseInputMessage(payload);
  if (!parsed) return base::Wrap(decodePhrase, parsed.error());
  if (base::Error err = CheckMessageType(parsed->Type)) return err;
  return parsed;
}

base::Result<std::string> InputText(const InputMessage& msg) {
  if (!msg.Text.empty()) return msg.Text;
  if (!msg.Data.empty()) return msg.Data;
  return ErrInputDataRequired;
}

base::Result<std::string> EncodeOutputMessage(const OutputMessage& msg) {
  nlohmann::ordered_json j;
  j["type"] = msg.Type;
  if (!msg.Data.empty()) j["data"] = msg.Data;
  j["text"] = msg.Text;
  if (!msg.SessionID.empty()) j["session_id"] = msg.SessionID;
  if (!msg.TaskID.empty()) j["task_id"] = msg.TaskID;
  if (msg.Snapshot) j["snapshot"] = true;
  return dump(j);
}

base::Result<std::string> EncodePongMessage(const PongMessage& msg) {
  nlohmann::ordered_json j;
  j["type"] = msg.Type;
  if (!msg.SessionID.empty()) j["session_id"] = msg.SessionID;
  if (!msg.TaskID.empty()) j["task_id"] = msg.TaskID;
  if (msg.Timestamp != 0) j["timestamp"] = msg.Timestamp;
  return dump(j);
}

}  // namespace terminal
