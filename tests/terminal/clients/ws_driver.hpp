// C++ side of ws_driver.py: starts the Python WebSocket client and sends it
// commands; its events are JSON lines waited for with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "tests/support/process.hpp"

namespace wstest {

inline std::string regexEscape(std::string_view s) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

inline std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class WSDriver {
 public:
  static constexpr std::chrono::seconds kWait{20};

  static std::unique_ptr<WSDriver> Start() {
    support::ProcessOptions opts;
    opts.argv = {"/usr/bin/python3", std::string(AGENT_SOURCE_DIR) + "/tests/terminal/clients/ws_driver.py"};
    opts.pipeStdin = true;
    opts.setEnv["PYTHONUNBUFFERED"] = "1";
    std::string err;
    auto d = std::unique_ptr<WSDriver>(new WSDriver());
    d->proc_ = support::Process::Start(opts, &err);
    if (!d->proc_) {
      ADD_FAILURE() << "start ws_driver.py: " << err;
      return nullptr;
    }
    if (!d->proc_->WaitForLine(R"({"ev":"ready"})", kWait, support::Stream::Stdout)) {
      ADD_FAILURE() << "ws_driver.py did not start: " << d->proc_->Output();
      return nullptr;
    }
    return d;
  }

  ~WSDriver() {
    if (proc_) {
      Command({{"cmd", "quit"}});
      proc_->CloseStdin();
      (void)proc_->Wait(std::chrono::seconds(10));
    }
  }

  void Command(const nlohmann::json& cmd) { proc_->WriteStdin(cmd.dump() + "\n"); }

  // Opens a connection; 0 when it opened, else the HTTP status (or -1 for
  // another failure, or no answer in time).
  int Open(const std::string& id, const std::string& url, const std::string& origin = "") {
    nlohmann::json cmd = {{"cmd", "open"}, {"id", id}, {"url", url}};
    if (!origin.empty()) cmd["origin"] = origin;
    Command(cmd);
    auto line = proc_->WaitForLineMatching(
        std::regex("^\\{\"ev\":\"(open|open_failed)\",\"id\":\"" + regexEscape(id) + "\""), kWait,
        support::Stream::Stdout);
    if (!line) return -1;
    auto ev = nlohmann::json::parse(*line);
    if (ev["ev"] == "open") return 0;
    int status = ev.value("status", 0);
    return status == 0 ? -1 : status;
  }

  void SendText(const std::string& id, const std::string& text) {
    Command({{"cmd", "send"}, {"id", id}, {"text", text}});
  }
  void SendMessage(const std::string& id, const nlohmann::json& msg) { SendText(id, msg.dump()); }
  void Input(const std::string& id, const std::string& text) {
    SendMessage(id, {{"type", "input"}, {"text", text}});
  }
  void SendBinary(const std::string& id, std::string_view bytes) {
    Command({{"cmd", "send_binary"}, {"id", id}, {"hex", hexOf(bytes)}});
  }
  void Ping(const std::string& id, std::string_view payload) {
    Command({{"cmd", "ping"}, {"id", id}, {"hex", hexOf(payload)}});
  }
  void Pong(const std::string& id, std::string_view payload) {
    Command({{"cmd", "pong"}, {"id", id}, {"hex", hexOf(payload)}});
  }
  void Close(const std::string& id) { Command({{"cmd", "close"}, {"id", id}}); }

  // Waits for an event of connection `id` whose line contains `contains`.
  std::optional<nlohmann::json> Wait(const std::string& ev, const std::string& id, std::string_view contains = {},
                                     support::Deadline deadline = kWait) {
    std::string pattern = "^\\{\"ev\":\"" + regexEscape(ev) + "\",\"id\":\"" + regexEscape(id) + "\".*" +
                          regexEscape(contains);
    auto line = proc_->WaitForLineMatching(std::regex(pattern), deadline, support::Stream::Stdout);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }

  // Waits for shell output holding `text` on connection `id`; returns the output message.
  std::optional<nlohmann::json> WaitOutput(const std::string& id, std::string_view text) {
    auto ev = Wait("text", id, text);
    if (!ev) return std::nullopt;
    return nlohmann::json::parse(ev->value("data", std::string("null")));
  }

  // Every text message received on `id` so far, as sent (key order kept).
  std::vector<std::string> RawMessages(const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& line : proc_->Lines(support::Stream::Stdout)) {
      auto ev = nlohmann::json::parse(line, nullptr, false);
      if (ev.is_object() && ev.value("ev", "") == "text" && ev.value("id", "") == id) {
        out.push_back(ev.value("data", std::string()));
      }
    }
    return out;
  }

  // The same, decoded.
  std::vector<nlohmann::json> Messages(const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const std::string& raw : RawMessages(id)) out.push_back(nlohmann::json::parse(raw, nullptr, false));
    return out;
  }

  std::string Output() const { return proc_->Output(); }

 private:
  WSDriver() = default;
  std::unique_ptr<support::Process> proc_;
};

}  // namespace wstest
