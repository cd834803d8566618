// The data-channel bridge as a coroutine on the event loop: its sends wait
// for the channel's room and its pacing waits on a timer, both without a
// thread, and the channel's end cuts either wait short.
#include "internal/terminalbridge/datachannel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/select.hpp"
#include "internal/pty/input_queue.hpp"
#include "internal/base/worker_pool.hpp"
#include "tests/base/error_printer.hpp"
#include "tests/terminalbridge/datachannel_fakes.hpp"

namespace {

using namespace std::chrono_literals;

// A channel whose room to send the test hands out, and which counts how
// often the bridge asked for it.
class RoomChannel : public bridgefake::DoneChannel {
 public:
  base::Signal SendRoom() override {
    base::Signal room;
    {
      std::lock_guard<std::mutex> lock(roomMu_);
      room = room_;
    }
    asked_.Bump();
    return room;
  }
  // The next sends find no room until Drain.
  void Fill() {
    std::lock_guard<std::mutex> lock(roomMu_);
    room_ = base::Signal();
  }
  void Drain() {
    std::lock_guard<std::mutex> lock(roomMu_);
    room_.Raise();
  }
  base::Signal Asked(size_t n) { return asked_.AtLeast(n); }

 private:
  std::mutex roomMu_;
  base::Signal room_ = [] {
    base::Signal s;
    s.Raise();
    return s;
  }();
  bridgefake::Counter asked_;
};

boost::asio::awaitable<void> ServeOnLoop(terminalbridge::DataChannelBridge& bridge,
                                         terminalbridge::TerminalDataChannel& channel,
                                         base::WorkerPool& calls, base::Channel<base::Error> result) {
  base::Error err = co_await bridge.AsyncServe(channel, calls);
  result.TrySend(std::move(err));
}

struct Rig {
  std::shared_ptr<bridgefake::FakeSession> session = std::make_shared<bridgefake::FakeSession>();
  RoomChannel channel;
  base::WorkerPool calls{"bridge-calls", 1, 8};
  std::unique_ptr<terminalbridge::DataChannelBridge> bridge;
  base::Channel<base::Error> result{1};

  explicit Rig(terminalbridge::DataChannelBridgeConfig cfg = {},
               std::shared_ptr<bridgefake::FakeSession> shell = std::make_shared<bridgefake::FakeSession>())
      : session(std::move(shell)), bridge(terminalbridge::NewDataChannelBridgeWithConfig(session, std::move(cfg))) {}
  void Start() {
    boost::asio::co_spawn(base::Loop::Shared().MakeStrand(), ServeOnLoop(*bridge, channel, calls, result),
                          boost::asio::detached);
  }
  // The serve's result; false when it has not ended within the deadline.
  bool Ended(base::Error& err) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    const bool ended = result.Receive(err, ctx) == base::RecvStatus::kOk;
    cancel();
    return ended;
  }
};

// Output waits for the channel's room, then goes out; input the terminal
// does not take at once goes in through the pool.
TEST(AsyncBridge, OutputWaitsForRoomAndInputStillArrives) {
  Rig rig;
  rig.Start();
  rig.channel.Deliver(R"({"type":"input","data":"ls\r"})");
  ASSERT_TRUE(rig.session->WaitWrites(1));
  EXPECT_EQ(rig.session->Writes(), (std::vector<std::string>{"ls\r"}));

  rig.channel.Fill();
  rig.session->Print("hello");
  // The input asked once (a reply might have had to go out); this is the output's.
  ASSERT_TRUE(rig.channel.Asked(2).WaitFor(10s));
  EXPECT_TRUE(rig.channel.Sent().empty());
  rig.channel.Drain();
  ASSERT_TRUE(rig.channel.WaitSent(1));
  EXPECT_NE(rig.channel.Sent()[0].find("hello"), std::string::npos);

  rig.channel.RaiseDone();
  base::Error err;
  ASSERT_TRUE(rig.Ended(err));
  EXPECT_FALSE(err);
}

// The channel's end cuts short a wait for room and a pacing pause alike:
// serving ends instead of waiting on.
TEST(AsyncBridge, ChannelEndCutsShortTheWaits) {
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "pacing pause" : "wait for room");
    terminalbridge::DataChannelBridgeConfig cfg;
    // A byte a second: the chunk below would wait for minutes.
    if (paced) cfg.OutputRateLimitBytesPerSecond = 1;
    Rig rig(std::move(cfg));
    if (!paced) rig.channel.Fill();
    rig.Start();
    rig.session->Print(std::string(600, 'x'));
    if (!paced) ASSERT_TRUE(rig.channel.Asked(1).WaitFor(10s));
    rig.channel.RaiseDone();
    base::Error err;
    ASSERT_TRUE(rig.Ended(err));
    EXPECT_FALSE(err);
  }
}

// A session whose picture notes whether it was drawn on the event loop.
class PictureSession : public bridgefake::FakeSession, public terminal::SessionSnapshotter {
 public:
  std::string Snapshot() override {
    drawnOnLoop = base::Loop::Shared().RunsOnThisThread();
    return "\x1b" "cscreen";
  }
  terminal::SessionSnapshotter* AsSnapshotter() override { return this; }
  std::atomic<bool> drawnOnLoop{true};
};

// A "snapshot" request gets the same reply as ever, but its picture, which
// can take the screen model a while, is drawn on the pool rather than on the
// loop the room runs on.
TEST(AsyncBridge, SnapshotIsDrawnOffTheLoop) {
  auto session = std::make_shared<PictureSession>();
  Rig rig({}, session);
  rig.Start();
  rig.channel.Deliver(R"({"type":"snapshot"})");
  ASSERT_TRUE(rig.channel.WaitSent(1));
  EXPECT_EQ(rig.channel.Sent()[0],
            R"({"type":"output","data":"\u001bcscreen","text":"\u001bcscreen","snapshot":true})");
  EXPECT_FALSE(session->drawnOnLoop.load());

  rig.channel.RaiseDone();
  base::Error err;
  ASSERT_TRUE(rig.Ended(err));
  EXPECT_FALSE(err);
}


// A shell whose input queue is full: its input waits until the test lets it
// in. Stands for a shell that writes before it reads on (cat, an echoed
// paste), whose output must keep flowing for it to read again.
class FullInputSession : public bridgefake::FakeSession {
 public:
  boost::asio::awaitable<base::Error> WriteInput(std::string_view data, base::Signal abort) override {
    waiting_.Bump();
    std::vector<base::SelectCase> wakes = {base::Raised(room_), base::Raised(abort)};
    co_await base::AsyncSelect(wakes, boost::asio::use_awaitable);
    if (!room_.IsRaised()) co_return pty::ErrInputAbandoned;
    co_return Write(data);
  }
  base::Signal Waiting(size_t n) { return waiting_.AtLeast(n); }
  void MakeRoom() { room_.Raise(); }

 private:
  base::Signal room_;
  bridgefake::Counter waiting_;
};

// Output goes on while an input waits for the shell to take it; the next
// input follows only once it is in, in order; the channel's end gives a
// waiting input up and serving ends.
TEST(AsyncBridge, OutputFlowsWhileInputWaitsForTheShell) {
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "the shell takes the input" : "the channel ends first");
    auto shell = std::make_shared<FullInputSession>();
    Rig rig({}, shell);
    rig.Start();
    rig.channel.Deliver(R"({"type":"paste","data":"first"})");
    rig.channel.Deliver(R"({"type":"input","data":"second"})");
    ASSERT_TRUE(shell->Waiting(1).WaitFor(10s));

    shell->Print("echoed while the paste waits");
    ASSERT_TRUE(rig.channel.WaitSent(1));
    EXPECT_NE(rig.channel.Sent()[0].find("echoed while the paste waits"), std::string::npos);
    EXPECT_TRUE(shell->Writes().empty());

    if (room) {
      shell->MakeRoom();
      ASSERT_TRUE(shell->WaitWrites(2));
      EXPECT_EQ(shell->Writes(), (std::vector<std::string>{"first", "second"}));
    }
    rig.channel.RaiseDone();
    base::Error err;
    ASSERT_TRUE(rig.Ended(err));
    EXPECT_FALSE(err);
    if (!room) EXPECT_TRUE(shell->Writes().empty());
  }
}

}  // namespace
