#include "internal/terminal/output_encoding.hpp"

#include <cstdint>
#include <mutex>

#include "internal/terminal/message.hpp"

namespace terminal {

namespace {

constexpr std::string_view kPrefixWithData = R"({"type":"output","data":")";
constexpr std::string_view kBetween = R"(","text":")";
constexpr std::string_view kPrefixEmpty = R"({"type":"output","text":")";

// Slots of the table of recent encodings. Viewers keeping up with a shell
// are within a few chunks of each other, so a few per busy session suffice;
// the table holds at most this many escaped chunks once output stops.
constexpr size_t kCacheSlots = 64;

// An encoding that is made once, by whoever asks first.
struct Cell {
  std::once_flag once;
  std::unique_ptr<const EncodedOutput> value;
};

struct Slot {
  std::mutex mu;
  // The chunk's identity: a weak reference keeps its control block, so no
  // later chunk can be mistaken for it, while its bytes may go.
  std::weak_ptr<const std::string> chunk;
  std::shared_ptr<Cell> cell;
};

// Lock striping: each slot has its own lock, held only to look up or replace
// the slot's cell, never while encoding.
std::array<Slot, kCacheSlots>& slots() {
  static std::array<Slot, kCacheSlots> table;
  return table;
}

size_t slotIndex(const void* p) {
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  v = (v >> 4) * 0x9E3779B97F4A7C15ull;  // allocations are 16-byte aligned
  return static_cast<size_t>(v >> 58) % kCacheSlots;
}

bool sameOwner(const std::weak_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

EncodedOutput::EncodedOutput(std::string_view text) : empty_(text.empty()) {
  AppendJSONEscaped(escaped_, text);
}

std::array<std::string_view, 5> EncodedOutput::Parts(std::string_view tail) const {
  if (empty_) return {kPrefixEmpty, std::string_view(), std::string_view(), std::string_view(), tail};
  return {kPrefixWithData, escaped_, kBetween, escaped_, tail};
}

std::string OutputMessageTail(std::string_view sessionID, std::string_view taskID) {
  std::string tail = "\"";  // closes "text"
  if (!sessionID.empty()) {
    tail += R"(,"session_id":")";
    AppendJSONEscaped(tail, sessionID);
    tail += '"';
  }
  if (!taskID.empty()) {
    tail += R"(,"task_id":")";
    AppendJSONEscaped(tail, taskID);
    tail += '"';
  }
  tail += '}';
  return tail;
}

std::shared_ptr<const EncodedOutput> SharedEncodedOutput(const std::shared_ptr<const std::string>& chunk) {
  if (!chunk) return std::make_shared<const EncodedOutput>(std::string_view());
  Slot& slot = slots()[slotIndex(chunk.get())];
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.cell || !sameOwner(slot.chunk, chunk)) {
      slot.chunk = chunk;
      slot.cell = std::make_shared<Cell>();
    }
    cell = slot.cell;
  }
  std::call_once(cell->once, [&] { cell->value = std::make_unique<const EncodedOutput>(*chunk); });
  // The cell stays alive as long as the encoding is in use.
  return std::shared_ptr<const EncodedOutput>(cell, cell->value.get());
}

}  // namespace terminal
