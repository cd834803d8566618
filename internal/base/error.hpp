// Errors as values: a nullable handle to an immutable chain of error nodes.
// Fixed errors are compared by identity (the node they point at), typed errors are
// found with As<T>(), and both stay reachable through any number of wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error;

// One link of an error chain. Custom error types (an API error with its code)
// derive from this and are created with MakeError<T>(...).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The error this one wraps, or an empty Error.
  virtual Error Unwrap() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when an error is present.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, wrapping prefixes included; empty for no error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  Error Unwrap() const;

  // Identity: the same node (a fixed error value), not the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // True when this error or any error it wraps is `target` (by identity).
  bool Is(const Error& target) const;

  // The first node in the chain of type T, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorNode* n = node_.get(); n != nullptr;) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
      Error next = n->Unwrap();
      n = next.node_.get();
      // `next` keeps the node alive only for this iteration; the chain itself
      // is owned by *this, so the raw pointer stays valid.
    }
    return nullptr;
  }

  const ErrorNode* node() const { return node_.get(); }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed text.
Error NewError(std::string message);

// "phrase: cause" — the common wrap. The cause stays reachable.
Error Wrap(std::string_view phrase, const Error& cause);

// before + cause + after, for wraps with text on both sides ("decode response: %w body=%s").
Error WrapText(std::string before, const Error& cause, std::string after);

template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace base
