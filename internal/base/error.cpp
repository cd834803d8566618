#include "internal/base/error.hpp"

namespace base {
namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorNode {
 public:
  WrapError(std::string before, Error cause, std::string after)
      : before_(std::move(before)), cause_(std::move(cause)), after_(std::move(after)) {}
  std::string Message() const override { return before_ + cause_.Message() + after_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string before_;
  Error cause_;
  std::string after_;
};

}  // namespace

Error ErrorNode::Unwrap() const { return Error(); }

Error Error::Unwrap() const { return node_ ? node_->Unwrap() : Error(); }

bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Wrap(std::string_view phrase, const Error& cause) {
  return MakeError<WrapError>(std::string(phrase) + ": ", cause, std::string());
}

Error WrapText(std::string before, const Error& cause, std::string after) {
  return MakeError<WrapError>(std::move(before), cause, std::move(after));
}

}  // namespace base
