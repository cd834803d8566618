// The room handler with a fake signaling client, peer, channel and shell:
// configuration checks, the error of each step, the teardown order, and the
// session identity of a room.
#include "internal/runner/remote_terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/base/channel.hpp"
#include "internal/base/context.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/signal.hpp"
#include "internal/signaling/client.hpp"
#include "tests/base/error_printer.hpp"
#include "tests/runner/log_capture.hpp"
#include "tests/support/threads.hpp"
#include "tests/terminalbridge/datachannel_fakes.hpp"
#include "tests/webrtc/handshake_fakes.hpp"

namespace {

using namespace std::chrono_literals;
using webrtc_test::FakeRoom;
using webrtc_test::Journal;
using webrtc_test::Msg;

class FakeSignaling : public signaling::Client {
 public:
  explicit FakeSignaling(std::shared_ptr<FakeRoom> room) : room_(std::move(room)) {}
  base::Result<std::shared_ptr<signaling::Room>> JoinRoom(const base::Context&, const std::string& token,
                                                          const std::string& roomID,
                                                          const std::string& role) override {
    joins.push_back(token + " " + roomID + " " + role);
    if (joinError) return joinError;
    return std::shared_ptr<signaling::Room>(room_);
  }
  std::vector<std::string> joins;
  base::Error joinError;

 private:
  std::shared_ptr<FakeRoom> room_;
};

// A channel whose Close is written to the journal.
class JournaledChannel : public bridgefake::DoneChannel {
 public:
  explicit JournaledChannel(const webrtc_test::JournalPtr& j) { OnClose([j] { j->Add("channel:close"); }); }
};

class FakeRemotePeer : public runner::RemoteTerminalPeer {
 public:
  explicit FakeRemotePeer(const webrtc_test::JournalPtr& j) : journal_(j), inner_(j) {}

  webrtc_test::FakePeer& Inner() { return inner_; }
  // The channel OpenDataChannel hands out; without one it waits for the context.
  void SetChannel(std::shared_ptr<terminalbridge::TerminalDataChannel> c) { channel_ = std::move(c); }

  base::Result<std::string> AcceptOffer(const base::Context& ctx, const std::string& offer) override {
    return inner_.AcceptOffer(ctx, offer);
  }
  base::Error AddRemoteCandidate(const base::Context& ctx, const std::string& c) override {
    return inner_.AddRemoteCandidate(ctx, c);
  }
  base::Result<std::string> NextLocalCandidate(const base::Context& ctx) override {
    journal_->Add("peer:next");
    return inner_.NextLocalCandidate(ctx);
  }
  base::Result<std::shared_ptr<terminalbridge::TerminalDataChannel>> OpenDataChannel(
      const base::Context& ctx) override {
    if (channel_) return channel_;
    ctx.Done().Wait();
    return ctx.Err();
  }
  base::Error Close() override {
    journal_->Add("peer:close");
    return base::Error();
  }

 private:
  webrtc_test::JournalPtr journal_;
  webrtc_test::FakePeer inner_;
  std::shared_ptr<terminalbridge::TerminalDataChannel> channel_;
};

client::TerminalSignalingRoom MakeRoom(int64_t slot = 3) {
  client::TerminalSignalingRoom r;
  r.RoomID = "room-1";
  r.TaskID = "task-1";
  r.Slot = slot;
  r.AppDeviceID = "app-9";
  return r;
}

// One handler run with all fakes wired, recording what was asked of them.
struct Rig {
  webrtc_test::JournalPtr journal = std::make_shared<Journal>();
  std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>(journal);
  std::shared_ptr<FakeSignaling> signaling = std::make_shared<FakeSignaling>(room);
  std::shared_ptr<FakeRemotePeer> peer = std::make_shared<FakeRemotePeer>(journal);
  std::shared_ptr<bridgefake::SharedLikeSession> session = std::make_shared<bridgefake::SharedLikeSession>();
  int peersMade = 0;
  std::vector<std::string> sessionCalls;
  runner::RemoteTerminalHandlerConfig cfg;

  Rig() {
    cfg.Signaling = signaling;
    cfg.NewPeer = [this](const client::TerminalSignalingRoom&) -> base::Result<std::shared_ptr<runner::RemoteTerminalPeer>> {
      peersMade++;
      return std::shared_ptr<runner::RemoteTerminalPeer>(peer);
    };
    cfg.AttachSession = [this](const client::TerminalSignalingRoom& r) -> base::Result<std::shared_ptr<terminal::PTYSession>> {
      sessionCalls.push_back("attach " + r.RoomID);
      return std::shared_ptr<terminal::PTYSession>(session);
    };
  }
  base::Error Run(const base::Context& ctx, const client::TerminalSignalingRoom& r = MakeRoom()) {
    return runner::HandleRemoteTerminalSignalingRoom(ctx, cfg, "tok", r);
  }
  // Journal entries without the polling noise.
  std::vector<std::string> Closes() {
    std::vector<std::string> out;
    for (const auto& e : journal->Entries()) {
      if (e.find(":close") != std::string::npos) out.push_back(e);
    }
    return out;
  }
};

TEST(RoomHandler, ConfigurationIsCheckedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(runner::RemoteTerminalHandlerConfig&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no signaling", [](auto& c) { c.Signaling = nullptr; c.NewPeer = nullptr; }, "signaling client is required"},
      {"no peer func", [](auto& c) { c.NewPeer = nullptr; }, "new peer func is required"},
      {"no session func", [](auto& c) { c.AttachSession = nullptr; c.NewSession = nullptr; },
       "new session func is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.change(rig.cfg);
    EXPECT_EQ(rig.Run(base::Context::Background()).Message(), c.want);
    EXPECT_TRUE(rig.signaling->joins.empty());
    EXPECT_TRUE(rig.journal->Entries().empty());
  }
}

TEST(RoomHandler, EmptyRoomIDFailsAtJoinWithoutMakingAPeer) {
  Rig rig;
  // The real client checks its arguments before any request.
  rig.cfg.Signaling = signaling::NewRESTClient("http://127.0.0.1:9", nullptr);
  base::Error err = rig.Run(base::Context::Background(), [] {
    auto r = MakeRoom();
    r.RoomID = "";
    return r;
  }());
  EXPECT_EQ(err.Message(), "join signaling room: room id is required");
  EXPECT_EQ(rig.peersMade, 0);
}

TEST(RoomHandler, PeerFailureClosesTheRoomBeforeAnySignaling) {
  Rig rig;
  const base::Error stackErr = base::NewError("create peer connection: no usable address");
  rig.cfg.NewPeer = [&](const client::TerminalSignalingRoom&) -> base::Result<std::shared_ptr<runner::RemoteTerminalPeer>> {
    return stackErr;
  };
  base::Error err = rig.Run(base::Context::Background());
  EXPECT_EQ(err.Message(), "new webrtc peer: create peer connection: no usable address");
  EXPECT_TRUE(err.Is(stackErr));
  EXPECT_EQ(rig.signaling->joins, (std::vector<std::string>{"tok room-1 agent"}));
  EXPECT_EQ(rig.journal->Entries(), (std::vector<std::string>{"room:close"}));
}

TEST(RoomHandler, ThePeerIsMadeWithTheServersLookedUp) {
  Rig rig;
  std::vector<std::string> asked;
  rig.cfg.ResolveIceHost = [&](const std::string& host,
                               webrtc::transport::ice_done_func done) -> std::function<void()> {
    asked.push_back(host);
    done(host == "stun.test" ? std::vector<std::string>{"198.19.1.1"} : std::vector<std::string>{});
    return nullptr;
  };
  std::vector<client::ICEServer> given;
  rig.cfg.NewPeer = [&](const client::TerminalSignalingRoom& r) -> base::Result<std::shared_ptr<runner::RemoteTerminalPeer>> {
    given = r.ICEServers;
    return base::NewError("enough");
  };
  auto room = MakeRoom();
  room.ICEServers = {{{"stun:stun.test:3478"}, "", ""}, {{"turn:nowhere.test", "turn:198.19.1.2"}, "u", "c"}};
  (void)rig.Run(base::Context::Background(), room);
  EXPECT_EQ(asked, (std::vector<std::string>{"stun.test", "nowhere.test"}));
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].URLs, std::vector<std::string>{"stun:198.19.1.1:3478"});
  EXPECT_EQ(given[1].URLs, std::vector<std::string>{"turn:198.19.1.2"});
  EXPECT_EQ(given[1].Username, "u");
  EXPECT_EQ(given[1].Credential, "c");
}

TEST(RoomHandler, HandshakeFailureClosesPeerThenRoom) {
  Rig rig;
  const base::Error apiErr = signaling::apiErrorFromEnvelope(4004, "room not found");
  rig.room->PushError(apiErr);
  base::Error err = rig.Run(base::Context::Background());
  EXPECT_EQ(err.Message(), "run webrtc handshake: api error code=4004 message=room not found");
  EXPECT_TRUE(err.Is(apiErr));
  EXPECT_EQ(rig.Closes(), (std::vector<std::string>{"peer:close", "room:close"}));
  EXPECT_TRUE(rig.sessionCalls.empty());
}

TEST(RoomHandler, NoOfferBeforeTheDeadlineFailsAtTheDataChannel) {
  Rig rig;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::Error err = rig.Run(ctx);
  cancel();
  EXPECT_EQ(err.Message(), "open datachannel: context deadline exceeded");
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(rig.Closes(), (std::vector<std::string>{"peer:close", "room:close"}));
  // No connection, no shell.
  EXPECT_TRUE(rig.sessionCalls.empty());
  EXPECT_GE(rig.room->EmptyReceives(), 1);
}

TEST(RoomHandler, AnsweredButNoChannelFailsAtTheDeadlineAndThePumpEndsByItself) {
  Rig rig;
  rig.room->Push(Msg("offer", "o"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::Error err = rig.Run(ctx);
  cancel();
  EXPECT_EQ(err.Message(), "open datachannel: context deadline exceeded");
  ASSERT_EQ(rig.room->Sent().size(), 1u);
  EXPECT_EQ(rig.room->Sent()[0].Type, "answer");
  EXPECT_TRUE(rig.sessionCalls.empty());
}

TEST(RoomHandler, AppClosingTheChannelEndsServingAndTearsDownInOrder) {
  Rig rig;
  testlog::LogCapture logs;
  rig.room->Push(Msg("offer", "o"));
  auto channel = std::make_shared<JournaledChannel>(rig.journal);
  rig.peer->SetChannel(channel);
  auto result = std::async(std::launch::async, [&] { return rig.Run(base::Context::Background()); });

  channel->Deliver(R"({"type":"input","data":"echo p2p-ok\r"})");
  ASSERT_TRUE(rig.session->WaitWrites(1));
  rig.session->Print("p2p-ok\r\n");
  ASSERT_TRUE(channel->WaitSent(1));
  // The pump is running meanwhile: a candidate from the app is added.
  rig.room->Push(Msg("candidate", "late-candidate"));
  channel->RaiseDone();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());

  EXPECT_EQ(rig.session->Writes(), (std::vector<std::string>{"echo p2p-ok\r"}));
  EXPECT_EQ(rig.sessionCalls, (std::vector<std::string>{"attach room-1"}));
  EXPECT_EQ(rig.Closes(), (std::vector<std::string>{"channel:close", "peer:close", "room:close"}));
  // The pump had stopped before the channel was closed: nothing of it follows.
  auto entries = rig.journal->Entries();
  auto closeAt = std::find(entries.begin(), entries.end(), "channel:close");
  for (auto it = closeAt; it != entries.end(); ++it) EXPECT_NE(*it, "peer:next");
  // The shell stays for the next attachment; the bridge gave its stream back.
  EXPECT_EQ(rig.session->Closes(), 0);
  EXPECT_EQ(rig.session->Released(), std::vector<bool>{true});
}

TEST(RoomHandler, SessionFailureAndBridgeErrorsAfterTheChannelOpened) {
  {
    SCOPED_TRACE("session");
    Rig rig;
    rig.room->Push(Msg("offer", "o"));
    rig.peer->SetChannel(std::make_shared<JournaledChannel>(rig.journal));
    rig.cfg.AttachSession = [](const client::TerminalSignalingRoom&) -> base::Result<std::shared_ptr<terminal::PTYSession>> {
      return base::NewError("forkpty: out of ptys");
    };
    EXPECT_EQ(rig.Run(base::Context::Background()).Message(), "new terminal session: forkpty: out of ptys");
    EXPECT_EQ(rig.Closes(), (std::vector<std::string>{"channel:close", "peer:close", "room:close"}));
  }
  {
    SCOPED_TRACE("bridge");
    Rig rig;
    rig.room->Push(Msg("offer", "o"));
    auto channel = std::make_shared<JournaledChannel>(rig.journal);
    rig.peer->SetChannel(channel);
    channel->Deliver("not json");
    base::Error err = rig.Run(base::Context::Background());
    EXPECT_EQ(err.Message().rfind("decode terminal datachannel message: ", 0), 0u) << err.Message();
    EXPECT_EQ(rig.Closes(), (std::vector<std::string>{"channel:close", "peer:close", "room:close"}));
  }
}

TEST(RoomHandler, PumpErrorIsLoggedWhenTheHandlerFinishes) {
  Rig rig;
  testlog::LogCapture logs;
  rig.room->Push(Msg("offer", "o"));
  // The first candidate after the answer is read by the pump, not the handshake,
  // because the handshake stops at the first empty poll.
  auto channel = std::make_shared<JournaledChannel>(rig.journal);
  rig.peer->SetChannel(channel);
  rig.peer->Inner().FailAdd(base::NewError("bad candidate"));
  auto result = std::async(std::launch::async, [&] { return rig.Run(base::Context::Background()); });
  ASSERT_TRUE(rig.room->EmptyReceiveSignal(1).WaitFor(10s));
  rig.room->Push(Msg("candidate", "garbage"));
  // Wait until the pump has taken it, then let the app close.
  for (auto deadline = base::Clock::now() + 10s; base::Clock::now() < deadline;) {
    auto e = rig.journal->Entries();
    if (std::find(e.begin(), e.end(), "add:garbage") != e.end()) break;
    rig.room->EmptyReceiveSignal(rig.room->EmptyReceives()).WaitFor(50ms);
  }
  channel->RaiseDone();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  auto lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "remote terminal p2p candidate pump stopped err=bad candidate"),
            lines.end());
}

TEST(RoomHandler, AttachIsPreferredAndNewSessionIsTheFallback) {
  for (bool withAttach : {true, false}) {
    SCOPED_TRACE(withAttach ? "both given" : "only new session");
    Rig rig;
    rig.room->Push(Msg("offer", "o"));
    auto channel = std::make_shared<JournaledChannel>(rig.journal);
    channel->CloseMessages();  // serving ends at once
    rig.peer->SetChannel(channel);
    if (!withAttach) rig.cfg.AttachSession = nullptr;
    rig.cfg.NewSession = [&](const client::TerminalSignalingRoom& r) -> base::Result<std::shared_ptr<terminal::PTYSession>> {
      rig.sessionCalls.push_back("new " + r.RoomID);
      return std::shared_ptr<terminal::PTYSession>(rig.session);
    };
    EXPECT_FALSE(rig.Run(base::Context::Background()));
    EXPECT_EQ(rig.sessionCalls, (std::vector<std::string>{withAttach ? "attach room-1" : "new room-1"}));
  }
}

// Rooms served at once: each adds its handler's own task and nothing else;
// the candidate pumps share a few threads whatever the number of rooms.
// Threads other than those of the pools every room shares, which start as
// rooms need them, up to their limits.
size_t threadsBesideThePools() {
  return testsupport::ThreadsOfThisProcessExcept({runner::kRoomCallThreadName, runner::kCandidatePumpThreadName});
}

TEST(RoomHandler, ManyRoomsAtOnceAddOnlyTheirHandlersThreads) {
  constexpr size_t kRooms = 20;
  struct Serving {
    std::unique_ptr<Rig> rig = std::make_unique<Rig>();
    std::shared_ptr<JournaledChannel> channel;
    std::future<base::Error> result;
  };
  std::vector<Serving> rooms;
  auto open = [&rooms] {
    Serving s;
    s.rig->room->Push(Msg("offer", "o"));
    s.channel = std::make_shared<JournaledChannel>(s.rig->journal);
    s.rig->peer->SetChannel(s.channel);
    Rig* rig = s.rig.get();
    s.result = std::async(std::launch::async, [rig] { return rig->Run(base::Context::Background()); });
    // Serving input, and the pump past its first round: the handshake stops
    // at the first empty poll, so a second one is the pump's.
    s.channel->Deliver(R"({"type":"input","data":"x"})");
    EXPECT_TRUE(rig->session->WaitWrites(1));
    EXPECT_TRUE(rig->room->EmptyReceiveSignal(1).WaitFor(10s));
    rooms.push_back(std::move(s));
  };
  open();
  const size_t withOne = threadsBesideThePools();
  while (rooms.size() < kRooms) open();
  EXPECT_EQ(threadsBesideThePools(), withOne + (kRooms - 1));
  EXPECT_LE(testsupport::ThreadsOfThisProcess(runner::kCandidatePumpThreadName), runner::kCandidatePumpThreads);
  EXPECT_LE(testsupport::ThreadsOfThisProcess(runner::kRoomCallThreadName), runner::kRoomCallThreads);

  for (Serving& s : rooms) s.channel->RaiseDone();
  for (Serving& s : rooms) {
    ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(s.result.get());
    EXPECT_EQ(s.rig->Closes(), (std::vector<std::string>{"channel:close", "peer:close", "room:close"}));
  }
}

// A room as a coroutine on the loop, its result into `result`.
boost::asio::awaitable<void> RoomOnTheLoop(runner::RemoteTerminalHandlerConfig cfg,
                                           base::Channel<base::Error> result) {
  base::Error err =
      co_await runner::AsyncHandleRemoteTerminalSignalingRoom(base::Context::Background(), cfg, "tok", MakeRoom());
  result.TrySend(std::move(err));
}

// Rooms as coroutines: joining, the handshake, the wait for the channel and
// serving take no thread of their own, so many rooms served at once take
// exactly the threads one does; each still tears down in order.
TEST(RoomHandler, RoomsOnTheLoopTakeNoThreadEach) {
  constexpr size_t kRooms = 20;
  struct Serving {
    Rig rig;
    std::shared_ptr<JournaledChannel> channel;
    base::Channel<base::Error> result{1};
  };
  std::vector<std::unique_ptr<Serving>> rooms;
  auto open = [&rooms] {
    auto s = std::make_unique<Serving>();
    s->rig.room->Push(Msg("offer", "o"));
    s->channel = std::make_shared<JournaledChannel>(s->rig.journal);
    s->rig.peer->SetChannel(s->channel);
    boost::asio::co_spawn(base::Loop::Shared().MakeStrand(), RoomOnTheLoop(s->rig.cfg, s->result),
                          boost::asio::detached);
    // Serving input, and the pump past its first round.
    s->channel->Deliver(R"({"type":"input","data":"x"})");
    EXPECT_TRUE(s->rig.session->WaitWrites(1));
    EXPECT_TRUE(s->rig.room->EmptyReceiveSignal(1).WaitFor(10s));
    rooms.push_back(std::move(s));
  };
  open();
  // Threads of earlier tests may still be on their way out: the count may
  // only fall meanwhile.
  const size_t withOne = threadsBesideThePools();
  while (rooms.size() < kRooms) open();
  EXPECT_LE(threadsBesideThePools(), withOne);
  EXPECT_LE(testsupport::ThreadsOfThisProcess(runner::kRoomCallThreadName), runner::kRoomCallThreads);
  EXPECT_LE(testsupport::ThreadsOfThisProcess(runner::kCandidatePumpThreadName), runner::kCandidatePumpThreads);

  for (auto& s : rooms) s->channel->RaiseDone();
  for (auto& s : rooms) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::Error err;
    ASSERT_EQ(s->result.Receive(err, ctx), base::RecvStatus::kOk);
    cancel();
    EXPECT_FALSE(err);
    EXPECT_EQ(s->rig.Closes(), (std::vector<std::string>{"channel:close", "peer:close", "room:close"}));
  }
}

// Rooms past the cap are refused before anything is joined or made, and a
// place comes back once a served room has closed its peer.
TEST(RoomHandler, RoomsPastTheCapAreRefusedUntilOneCloses) {
  testlog::LogCapture logs;
  auto places = std::make_shared<runner::RoomPlaces>(3);
  struct Serving {
    Rig rig;
    std::shared_ptr<JournaledChannel> channel;
    base::Channel<base::Error> result{1};
  };
  auto start = [&places](Serving& s) {
    s.rig.cfg.Places = places;
    s.rig.room->Push(Msg("offer", "o"));
    s.channel = std::make_shared<JournaledChannel>(s.rig.journal);
    s.rig.peer->SetChannel(s.channel);
    boost::asio::co_spawn(base::Loop::Shared().MakeStrand(), RoomOnTheLoop(s.rig.cfg, s.result),
                          boost::asio::detached);
  };
  auto result = [](Serving& s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::Error err;
    EXPECT_EQ(s.result.Receive(err, ctx), base::RecvStatus::kOk);
    cancel();
    return err;
  };
  auto serves = [](Serving& s) {
    s.channel->Deliver(R"({"type":"input","data":"x"})");
    return s.rig.session->WaitWrites(1);
  };
  std::vector<std::unique_ptr<Serving>> open;
  for (int i = 0; i < 3; i++) {
    open.push_back(std::make_unique<Serving>());
    start(*open.back());
    ASSERT_TRUE(serves(*open.back())) << i;
  }
  EXPECT_EQ(places->Held(), 3u);

  Serving refused;
  start(refused);
  EXPECT_TRUE(result(refused) == runner::ErrTooManyRooms);
  EXPECT_TRUE(refused.rig.signaling->joins.empty());
  EXPECT_EQ(refused.rig.peersMade, 0);
  EXPECT_TRUE(refused.rig.sessionCalls.empty());
  auto lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "remote terminal p2p room refused reason=too many rooms room_id=room-1 open=3"),
            lines.end());

  // One room ends: its place is free once its peer is closed.
  open[1]->channel->RaiseDone();
  EXPECT_FALSE(result(*open[1]));
  EXPECT_EQ(open[1]->rig.Closes(), (std::vector<std::string>{"channel:close", "peer:close", "room:close"}));
  EXPECT_EQ(places->Held(), 2u);
  Serving next;
  start(next);
  ASSERT_TRUE(serves(next));
  EXPECT_EQ(places->Held(), 3u);

  next.channel->RaiseDone();
  EXPECT_FALSE(result(next));
  for (size_t i : {0, 2}) {
    open[i]->channel->RaiseDone();
    EXPECT_FALSE(result(*open[i]));
  }
  EXPECT_EQ(places->Held(), 0u);
}

TEST(RoomIdentity, SlotDecidesKeyAndTmuxNames) {
  struct Case {
    int64_t slot;
    std::string key, tmuxSession, tmuxWindow, registryKey;
  };
  std::vector<Case> cases = {
      {3, "slot:3", "talvek", "talvek-3", "slot:3"},
      {12, "slot:12", "talvek", "talvek-12", "slot:12"},
      {0, "", "", "", "task-1"},
      {-2, "", "", "", "task-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    auto room = MakeRoom(c.slot);
    terminal::SessionInfo info = runner::remoteTerminalSessionInfo(room);
    EXPECT_EQ(runner::remoteTerminalRegistryKey(room), c.key);
    EXPECT_EQ(info.RegistryKey, c.key);
    EXPECT_EQ(info.TaskID, "task-1");
    EXPECT_EQ(info.AppDeviceID, "app-9");
    EXPECT_EQ(info.SessionID, "");
    EXPECT_EQ(info.LanToken, "");
    EXPECT_EQ(info.RemoteAddr, "");
    EXPECT_EQ(info.TmuxSession, c.tmuxSession);
    EXPECT_EQ(info.TmuxWindow, c.tmuxWindow);
    EXPECT_EQ(info.registryKey(), c.registryKey);
  }
}

}  // namespace
