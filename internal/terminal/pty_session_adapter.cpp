#include "internal/terminal/pty_session_adapter.hpp"

#include <type_traits>

namespace terminal {
namespace {

static_assert(std::is_same_v<pty::OutputStream, OutputStream>,
              "shell output chunks pass to the terminal services without copying");

class ptySessionAdapter final : public PTYSession {
 public:
  explicit ptySessionAdapter(std::shared_ptr<pty::Session> s) : s_(std::move(s)) {}
  base::Error Close() override { return s_->Close(); }
  OutputStream Output() override { return s_->Output(); }
  base::Error Resize(int cols, int rows) override { return s_->Resize(cols, rows); }
  base::Error Wait() override { return s_->Wait(); }
  base::Error Write(std::string_view data) override { return s_->Write(data); }

 private:
  const std::shared_ptr<pty::Session> s_;
};

}  // namespace

std::shared_ptr<PTYSession> WrapPTYSession(std::shared_ptr<pty::Session> session) {
  if (!session) return nullptr;
  return std::make_shared<ptySessionAdapter>(std::move(session));
}

base::Result<std::shared_ptr<PTYSession>> StartPTYSession(const pty::Config& cfg) {
  base::Result<std::shared_ptr<pty::Session>> s = pty::Start(cfg);
  if (!s.ok()) return s.error();
  return WrapPTYSession(std::move(*s));
}

}  // namespace terminal
