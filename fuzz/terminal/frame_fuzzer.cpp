// Feeds arbitrary bytes to the client frame reader as one connection's stream,
// cut into reads whose sizes come from the input itself, and checks what comes
// back: bounded payloads, and only the documented errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/terminal/websocket.hpp"

namespace {

class SplitReader : public terminal::ByteReader {
 public:
  SplitReader(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= size_) return terminal::ErrEOF;
    size_t k = n;
    if (k > step_) k = step_;
    if (k > size_ - pos_) k = size_ - pos_;
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t pos_ = 0;
};

bool knownError(const base::Error& err) {
  if (err == terminal::ErrEOF || err == terminal::ErrUnexpectedEOF) return true;
  std::string text = err.Message();
  return text == "reserved websocket bits are unsupported" || text == "client websocket frame must be masked" ||
         text.rfind("websocket frame too large: ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = (data[0] % 16) + 1;
  SplitReader reader(data + 1, size - 1, step == 16 ? size : step);
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = terminal::readClientFrame(reader);
    if (!frame) {
      if (!knownError(frame.error())) std::abort();
      break;
    }
    if (frame->Opcode > 15 || frame->Payload.size() > terminal::kMaxClientFramePayload) std::abort();
    // What the server would write back (a pong echoes the payload) must frame it exactly.
    std::string out = terminal::encodeServerFrame(terminal::kOpcodePong, frame->Payload);
    if (out.size() < frame->Payload.size() + 2 ||
        std::string_view(out).substr(out.size() - frame->Payload.size()) != frame->Payload) {
      std::abort();
    }
  }
  return 0;
}
