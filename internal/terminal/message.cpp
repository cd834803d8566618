#include "internal/terminal/message.hpp"

#include <array>
#include <cstddef>
#include <cstring>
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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// `"key":"` with the text escaped, and the closing quote.
void appendTextField(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":\"";
  AppendJSONEscaped(out, text);
  out += '"';
}

// What a lead byte of a multi-byte UTF-8 sequence says: the sequence's length
// (0 when the byte cannot lead one) and the range of its second byte, which
// keeps out overlong forms, surrogates and values past U+10FFFF.
struct utf8Lead {
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

utf8Lead leadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// The length of the valid UTF-8 sequence of two to four bytes at `p`, or 0.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  auto [len, lo, hi] = leadOf(*p);
  if (len == 0) return 0;
  if (end - p < static_cast<ptrdiff_t>(len)) return 0;
  for (size_t k = 1; k < len; ++k) {
    if (p[k] < lo || p[k] > hi) return 0;
    lo = 0x80, hi = 0xBF;
  }
  return len;
}

// Reads the messages clients send, one flat object whose known keys hold
// values of their own type, straight from the bytes. Whatever it does not
// read plainly (an unknown key, a nested value, a number that is not a short
// integer, a surrogate escape, invalid UTF-8, any syntax error) makes it give
// up, and the JSON reader reads the payload instead: every error still comes
// from the reader, in its words.
class FlatScanner {
 public:
  explicit FlatScanner(std::string_view s)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), end_(p_ + s.size()) {}

  bool Scan(InputMessage& out) {
    skipSpace();
    if (!eat('{')) return false;
    skipSpace();
    if (eat('}')) return atEnd();
    for (;;) {
      const Field* f = nullptr;
      if (!key(f)) return false;
      skipSpace();
      if (!eat(':')) return false;
      skipSpace();
      if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
        p_ += 4;  // null leaves the field as it is
      } else if (f->kind == FieldKind::kText) {
        std::string text;
        if (!string(text)) return false;
        out.*(f->text) = std::move(text);
      } else {
        int64_t n = 0;
        if (!integer(n)) return false;
        out.*(f->number) = n;
      }
      skipSpace();
      if (eat(',')) {
        skipSpace();
        continue;
      }
      if (eat('}')) return atEnd();
      return false;
    }
  }

 private:
  bool eat(unsigned char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  // A known key written without escapes.
  bool key(const Field*& f) {
    if (!eat('"')) return false;
    const unsigned char* start = p_;
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20 && *p_ < 0x80) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    f = findField(std::string_view(reinterpret_cast<const char*>(start), p_ - start));
    ++p_;
    return f != nullptr;
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      const unsigned char* run = p_;
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), p_ - run);
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const size_t len = utf8Length(p_, end_);
      if (len == 0) return false;
      out.append(reinterpret_cast<const char*>(p_), len);
      p_ += len;
    }
  }

  bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const unsigned char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    if (end_ - p_ < 4) return false;
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char h = *p_++;
      uint32_t v;
      if (h >= '0' && h <= '9') {
        v = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        v = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        v = h - 'A' + 10;
      } else {
        return false;
      }
      cp = cp << 4 | v;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the reader
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // An integer of at most 18 digits, so that it cannot overflow; longer ones,
  // fractions and exponents are the reader's.
  bool integer(int64_t& n) {
    const bool negative = eat('-');
    const unsigned char* start = p_;
    int64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - start == 18) return false;
      v = v * 10 + (*p_ - '0');
      ++p_;
    }
    if (p_ == start) return false;
    if (*start == '0' && p_ - start > 1) return false;
    n = negative ? -v : v;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

base::Result<InputMessage> ParseInputMessage(std::string_view payload) {
  InputMessage msg;
  if (FlatScanner(payload).Scan(msg)) return msg;
  return ParseInputMessageWithReader(payload);
}

base::Result<InputMessage> ParseInputMessageWithReader(std::string_view payload) {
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

namespace {

// Bytes written as they are without a look at their neighbours: printable
// ASCII other than quote and backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

}  // namespace

void AppendJSONEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.reserve(out.size() + n + n / 16 + 8);
  size_t run = 0;  // start of the bytes not yet appended, all plain
  size_t i = 0;
  while (i < n) {
    while (i < n && kPlainByte[p[i]]) ++i;
    if (i == n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.append(text.data() + run, i - run);
      char esc = 0;
      switch (b) {
        case '"':
          esc = '"';
          break;
        case '\\':
          esc = '\\';
          break;
        case '\b':
          esc = 'b';
          break;
        case '\t':
          esc = 't';
          break;
        case '\n':
          esc = 'n';
          break;
        case '\f':
          esc = 'f';
          break;
        case '\r':
          esc = 'r';
          break;
        default:
          break;
      }
      if (esc) {
        const char pair[2] = {'\\', esc};
        out.append(pair, 2);
      } else {
        const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
        out.append(u, 6);
      }
      run = ++i;
      continue;
    }
    // A multi-byte sequence, checked as its lead byte says.
    auto [len, lo, hi] = leadOf(b);
    if (len == 0) {
      out.append(text.data() + run, i - run);
      out += kReplacement;
      run = ++i;
      continue;
    }
    size_t k = 1;
    while (k < len && i + k < n && p[i + k] >= lo && p[i + k] <= hi) {
      lo = 0x80, hi = 0xBF;
      ++k;
    }
    if (k == len) {
      i += len;  // valid: stays in the plain run
      continue;
    }
    out.append(text.data() + run, i - run);
    out += kReplacement;
    i += k;
    run = i;
  }
  out.append(text.data() + run, n - run);
}

base::Result<std::string> EncodeOutputMessage(const OutputMessage& msg) {
  std::string out;
  out.reserve(2 * msg.Text.size() + msg.SessionID.size() + msg.TaskID.size() + 96);
  out += "{\"type\":\"";
  AppendJSONEscaped(out, msg.Type);
  out += '"';
  if (!msg.Data.empty() && msg.Data == msg.Text) {
    // The usual case: both keys carry the same text, escaped once.
    out += ",\"data\":\"";
    const size_t start = out.size();
    AppendJSONEscaped(out, msg.Data);
    const size_t escaped = out.size() - start;
    out.reserve(out.size() + escaped + 32);
    out += "\",\"text\":\"";
    out.append(out, start, escaped);
    out += '"';
  } else {
    if (!msg.Data.empty()) appendTextField(out, "data", msg.Data);
    appendTextField(out, "text", msg.Text);
  }
  if (!msg.SessionID.empty()) appendTextField(out, "session_id", msg.SessionID);
  if (!msg.TaskID.empty()) appendTextField(out, "task_id", msg.TaskID);
  if (msg.Snapshot) out += ",\"snapshot\":true";
  out += '}';
  return out;
}

base::Result<std::string> EncodePongMessage(const PongMessage& msg) {
  std::string out = "{\"type\":\"";
  AppendJSONEscaped(out, msg.Type);
  out += '"';
  if (!msg.SessionID.empty()) appendTextField(out, "session_id", msg.SessionID);
  if (!msg.TaskID.empty()) appendTextField(out, "task_id", msg.TaskID);
  if (msg.Timestamp != 0) {
    out += ",\"timestamp\":";
    out += std::to_string(msg.Timestamp);
  }
  out += '}';
  return out;
}

}  // namespace terminal
