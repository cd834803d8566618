#include "internal/terminal/output_encoding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/terminal/message.hpp"

namespace terminal {
namespace {

std::string joined(const EncodedOutput& enc, std::string_view tail) {
  std::string out;
  for (std::string_view p : enc.Parts(tail)) out.append(p);
  return out;
}

// A viewer's message from the shared pieces is exactly the message the writer
// makes for that viewer, whatever ids it has and whatever the chunk holds.
TEST(EncodedOutput, PartsJoinToTheViewersMessage) {
  const std::string chunks[] = {"", "$ ", "line\r\n\x1b[0m", "\"q\" \\ \xe2\x82\xac \xff tail\xc3",
                                std::string(70000, 'y')};
  struct Ids {
    std::string session, task;
  };
  const Ids ids[] = {{"", ""}, {"local-slot-1", ""}, {"", "task-9"}, {"s\"1", "t\n2"}};
  for (const std::string& chunk : chunks) {
    EncodedOutput enc(chunk);
    for (const Ids& id : ids) {
      OutputMessage msg;
      msg.Data = chunk;
      msg.Text = chunk;
      msg.SessionID = id.session;
      msg.TaskID = id.task;
      EXPECT_EQ(joined(enc, OutputMessageTail(id.session, id.task)), *EncodeOutputMessage(msg))
          << chunk.substr(0, 40) << " / " << id.session << " / " << id.task;
    }
    // Both keys carry the one escaped buffer.
    auto parts = enc.Parts("\"}");
    if (!chunk.empty()) EXPECT_EQ(parts[1].data(), parts[3].data());
  }
}

// Viewers of one session asking for the same chunk get one encoding; a
// different chunk with equal bytes is a different chunk.
TEST(SharedEncodedOutput, OneEncodingPerChunk) {
  auto chunk = std::make_shared<const std::string>("hello\r\n");
  auto twin = std::make_shared<const std::string>("hello\r\n");
  auto a = SharedEncodedOutput(chunk);
  auto b = SharedEncodedOutput(chunk);
  auto c = SharedEncodedOutput(twin);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(a->Escaped(), "hello\\r\\n");
  EXPECT_EQ(c->Escaped(), "hello\\r\\n");
  // An encoding outlives its chunk and the table's slot for as long as a
  // viewer still holds it.
  std::weak_ptr<const std::string> gone = chunk;
  chunk.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(joined(*a, "\"}"), R"({"type":"output","data":"hello\r\n","text":"hello\r\n"})");
}

// A freed chunk's memory taken by a new chunk must not bring back the old
// chunk's encoding.
TEST(SharedEncodedOutput, ANewChunkAtAFreedChunksAddressIsEncodedAfresh) {
  for (int round = 0; round < 200; ++round) {
    std::string a = "first-" + std::to_string(round);
    std::string b = "second-" + std::to_string(round);
    auto first = std::make_shared<const std::string>(a);
    const void* where = first.get();
    EXPECT_EQ(SharedEncodedOutput(first)->Escaped(), a);
    first.reset();
    auto second = std::make_shared<const std::string>(b);
    EXPECT_EQ(SharedEncodedOutput(second)->Escaped(), b) << (second.get() == where ? "same address" : "");
  }
}

// Viewers of a busy shell reach each chunk at about the same time: when they
// ask for it together, one of them encodes and all get that one object.
TEST(SharedEncodedOutput, ViewersAskingTogetherShareOneEncoding) {
  constexpr int kViewers = 4;
  constexpr int kChunks = 300;
  std::vector<std::shared_ptr<const std::string>> chunks;
  for (int i = 0; i < kChunks; ++i) {
    chunks.push_back(
        std::make_shared<const std::string>("chunk " + std::to_string(i) + std::string(i, '\x01')));
  }
  std::vector<std::vector<std::shared_ptr<const EncodedOutput>>> seen(kViewers);
  std::barrier step(kViewers);
  std::vector<std::thread> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&, v] {
      for (int i = 0; i < kChunks; ++i) {
        step.arrive_and_wait();
        seen[v].push_back(SharedEncodedOutput(chunks[i]));
      }
    });
  }
  for (auto& t : viewers) t.join();
  for (int i = 0; i < kChunks; ++i) {
    OutputMessage msg;
    msg.Data = msg.Text = *chunks[i];
    EXPECT_EQ(joined(*seen[0][i], "\"}"), *EncodeOutputMessage(msg)) << i;
    for (int v = 1; v < kViewers; ++v) EXPECT_EQ(seen[v][i].get(), seen[0][i].get()) << "chunk " << i;
  }
}

// Viewers out of step, some far behind, evicting each other's entries: every
// one still gets the right bytes for every chunk.
TEST(SharedEncodedOutput, ViewersOutOfStepGetTheRightBytes) {
  constexpr int kViewers = 4;
  constexpr int kChunks = 3000;
  std::vector<std::shared_ptr<const std::string>> chunks;
  std::vector<std::string> want;
  for (int i = 0; i < kChunks; ++i) {
    chunks.push_back(std::make_shared<const std::string>("c" + std::to_string(i) + " \"\xe2\x82\n"));
    OutputMessage msg;
    msg.Data = msg.Text = *chunks.back();
    want.push_back(*EncodeOutputMessage(msg));
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&, v] {
      // Viewer v starts v * 700 chunks in and wraps round.
      for (int n = 0; n < kChunks; ++n) {
        int i = (n + v * 700) % kChunks;
        if (joined(*SharedEncodedOutput(chunks[i]), "\"}") != want[i]) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : viewers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace terminal
