// Many attachers racing with publishing, releasing, terminating and closing.
// Meant for ThreadSanitizer; under any build it checks that nothing hangs and
// that every task ends once the shells' output has ended.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "internal/terminal/registered_session.hpp"
#include "internal/terminal/session_registry.hpp"
#include "tests/terminal/session_registry_fake.hpp"

namespace terminal {
namespace {

using namespace registry_test;

TEST(SessionRegistryRace, AttachPublishReleaseTerminateClose) {

  auto reg = NewSessionRegistry();
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> made;
  NewSessionFunc factory = [&](const SessionInfo&) -> base::Result<std::shared_ptr<PTYSession>> {
    auto s = std::make_shared<FakeSession>(64);
    std::lock_guard<std::mutex> lock(mu);
    made.push_back(s);
    return std::shared_ptr<PTYSession>(s);
  };
  auto key = [](unsigned i) { return SessionInfo{"", "", "k" + std::to_string(i % 3), "", "", "", "", ""}; };

  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 150; i++) {
        auto s = reg->Attach(key(rng()), factory);
        ASSERT_TRUE(s.ok());
        OutputStream out = (*s)->Output();
        for (int n = 0; n < 3; n++) {
          if (!receive(out, 5ms)) break;
        }
        (void)(*s)->Write("x");
        (void)(*s)->Resize(80, 24);
        EXPECT_TRUE(TryReleaseOutput(**s, out));
        if (rng() % 2) {
          EXPECT_TRUE(TryReleaseOutput(**s, out));
        }
      }
    });
  }
  for (unsigned t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int i = 0; i < 3000; i++) {
        std::shared_ptr<FakeSession> target;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!made.empty()) target = made[rng() % made.size()];
        }
        if (target) target->Emit("chunk" + std::to_string(i));
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    for (int i = 0; i < 60; i++) {
      (void)reg->Terminate(key(rng()));
      auto s = reg->Attach(key(rng()), factory);
      ASSERT_TRUE(s.ok());
      if (i % 5 == 0) (void)(*s)->Close();
      (void)TryIsClosed(**s);
      (void)TrySnapshot(**s);
    }
  });
  for (auto& t : threads) t.join();

  for (unsigned i = 0; i < 3; i++) (void)reg->Terminate(key(i));
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& s : made) s->End();
  }
  EXPECT_TRUE(eventually([] { return fanOuts() == 0 && forwarders() == 0; }, 30s))
      << fanOuts() << " fan-out and " << forwarders() << " forwarder tasks left";
}

}  // namespace
}  // namespace terminal
