// The agent's peer behind a line protocol, for the Chromium interop test and
// benchmark: JSON commands on stdin, JSON events on stdout, one per line.
//   in:  offer{payload} candidate{payload} send{data} sendBinary{data}
//        echo count blast{bytes,chunk} close quit
//   out: answer{payload} candidate{payload} open{label} message{data}
//        counted{bytes} echo count done error{error}
// The peer uses the agent's real address filter (run it in a test namespace),
// or loopback alone with WEBRTC_TEST_AGENT_LOOPBACK=1.
//
// A test binary that includes this becomes the helper, as soon as gtest
// starts (after every static object of the libraries is made), when it is
// started with WEBRTC_TEST_AGENT_HELPER=1.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/timer.hpp"
#include "internal/webrtc/peer.hpp"

namespace webrtc::testing {

class HelperEmitter {
 public:
  void Emit(const nlohmann::json& j) {
    std::string line = j.dump() + "\n";
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

inline int AgentHelperMain() {
  using json = nlohmann::json;
  using namespace std::chrono_literals;
  HelperEmitter out;
  const char* loopback = std::getenv("WEBRTC_TEST_AGENT_LOOPBACK");
  auto made = loopback != nullptr && std::string(loopback) == "1"
                  ? newWebRTCPeerWithAddressFilter(false, {}, [](std::span<const uint8_t> ip) {
                      return ip.size() == 4 && ip[0] == 127;
                    })
                  : NewWebRTCAgentPeerWithICEServers({});
  if (!made.ok()) {
    out.Emit({{"event", "error"}, {"error", made.error().Message()}});
    return 1;
  }
  std::shared_ptr<WebRTCPeer> peer = made.value();
  auto [life, stop] = base::WithCancel(base::Context());
  std::shared_ptr<WebRTCDataChannel> channel;
  std::mutex channelMu;  // guards channel
  std::atomic<int> mode{0};  // 0 report messages, 1 echo, 2 count
  std::vector<std::thread> threads;

  auto startAfterAnswer = [&] {
    threads.emplace_back([&, ctx = life] {
      while (!ctx.IsDone()) {
        auto c = peer->NextLocalCandidate(ctx);
        if (c.ok()) {
          out.Emit({{"event", "candidate"}, {"payload", c.value()}});
          continue;
        }
        base::SleepFor(50ms, ctx.Done());
      }
    });
    threads.emplace_back([&, ctx = life] {
      auto [openCtx, cancel] = base::WithTimeout(ctx, 30s);
      auto dc = peer->OpenDataChannel(openCtx);
      cancel();
      if (!dc.ok()) {
        out.Emit({{"event", "error"}, {"error", "open data channel: " + dc.error().Message()}});
        return;
      }
      {
        std::lock_guard<std::mutex> lock(channelMu);
        channel = dc.value();
      }
      out.Emit({{"event", "open"}, {"label", dc.value()->Label()}});
      uint64_t counted = 0, reported = 0;
      std::string m;
      auto messages = dc.value()->Messages();
      while (messages.Receive(m, dc.value()->Done()) == base::RecvStatus::kOk) {
        switch (mode.load()) {
          case 1:
            (void)dc.value()->SendText(m);
            break;
          case 2:
            counted += m.size();
            if (counted - reported >= (1u << 20)) {
              reported = counted;
              out.Emit({{"event", "counted"}, {"bytes", counted}});
            }
            break;
          default:
            out.Emit({{"event", "message"}, {"data", m}});
        }
      }
      if (dc.value()->Done().IsRaised()) out.Emit({{"event", "done"}});
    });
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    json cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.contains("cmd")) continue;
    std::string name = cmd.value("cmd", "");
    if (name == "quit") break;
    std::shared_ptr<WebRTCDataChannel> dc;
    {
      std::lock_guard<std::mutex> lock(channelMu);
      dc = channel;
    }
    if (name == "offer") {
      auto [ctx, cancel] = base::WithTimeout(life, 15s);
      auto answer = peer->AcceptOffer(ctx, cmd.value("payload", ""));
      if (!answer.ok()) {
        out.Emit({{"event", "error"}, {"error", answer.error().Message()}});
        continue;
      }
      out.Emit({{"event", "answer"}, {"payload", answer.value()}});
      startAfterAnswer();
    } else if (name == "candidate") {
      if (auto err = peer->AddRemoteCandidate(life, cmd.value("payload", ""))) {
        out.Emit({{"event", "error"}, {"error", "candidate: " + err.Message()}});
      }
    } else if ((name == "send" || name == "sendBinary") && dc) {
      std::string data = cmd.value("data", "");
      auto err = name == "send" ? dc->SendText(data) : dc->SendBinary(data);
      if (err) out.Emit({{"event", "error"}, {"error", "send: " + err.Message()}});
    } else if (name == "echo") {
      mode = 1;
      out.Emit({{"event", "echo"}});
    } else if (name == "count") {
      mode = 2;
      out.Emit({{"event", "count"}});
    } else if (name == "blast" && dc) {
      uint64_t total = cmd.value("bytes", 0ull);
      std::string chunk(cmd.value("chunk", 16384), 'y');
      threads.emplace_back([dc, total, chunk, ctx = life] {
        for (uint64_t sent = 0; sent < total && !ctx.IsDone();) {
          // A send waits while the channel's backlog is large; an error means
          // the channel is done.
          if (dc->SendText(chunk)) break;
          sent += chunk.size();
        }
      });
    } else if (name == "close") {
      (void)peer->Close();
    }
  }
  stop();
  (void)peer->Close();
  for (auto& t : threads) t.join();
  std::fflush(stdout);
  return 0;
}

class AgentHelperMode : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* v = std::getenv("WEBRTC_TEST_AGENT_HELPER");
    if (v && std::string(v) == "1") std::_Exit(AgentHelperMain());
  }
};
inline ::testing::Environment* const agentHelperMode = ::testing::AddGlobalTestEnvironment(new AgentHelperMode);

}  // namespace webrtc::testing
