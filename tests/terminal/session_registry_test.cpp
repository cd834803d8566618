#include "internal/terminal/session_registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <utility>  // before Asio: its coroutine support needs std::exchange
#include <boost/asio/post.hpp>

#include "internal/base/loop.hpp"

#include "internal/terminal/registered_session.hpp"
#include "internal/terminal/session_limits.hpp"
#include "tests/terminal/session_registry_fake.hpp"

namespace terminal {
namespace {

using namespace registry_test;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A registry factory that hands out fresh fakes and remembers them.
struct Factory {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> made;
  std::vector<SessionInfo> infos;
  base::Error fail;

  NewSessionFunc func() {
    return [this](const SessionInfo& info) -> base::Result<std::shared_ptr<PTYSession>> {
      std::lock_guard<std::mutex> lock(mu);
      infos.push_back(info);
      if (fail) return fail;
      auto s = std::make_shared<FakeSession>();
      made.push_back(s);
      return std::shared_ptr<PTYSession>(s);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return made.size();
  }
  std::shared_ptr<FakeSession> last() {
    std::lock_guard<std::mutex> lock(mu);
    return made.back();
  }
};

SessionInfo keyed(const std::string& key) {
  SessionInfo info;
  info.RegistryKey = key;
  return info;
}

// Emits chunks one at a time and waits until `witness` has each, so every
// chunk is published (and in the replay) before the next step of a test.
void emitSeen(FakeSession& raw, OutputStream& witness, int from, int to) {
  for (int i = from; i <= to; i++) {
    raw.Emit(chunkName(i));
    ASSERT_EQ(receive(witness), chunkName(i));
  }
}

TEST(SessionInfoKey, Rule) {
  struct Case {
    SessionInfo info;
    std::string want;
  } cases[] = {
      {{"sess", "task", "slot:1", "tok", "app", "1.2.3.4", "tm", "tw"}, "slot:1"},
      {{"sess", "task", "", "", "", "", "", ""}, "task"},
      {{"sess", "", "", "", "", "", "", ""}, "sess"},
      {{"", "", "", "lan", "app", "addr", "tmux", "win"}, ""},
      {{"", "", " slot:1 ", "", "", "", "", ""}, " slot:1 "},  // not trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(c.info.registryKey(), c.want);
}

// A new attachment gets one picture of the screen (not the raw chunks), then
// live chunks.
TEST(SessionRegistry, NewAttachmentGetsScreenThenLive) {
  auto reg = NewSessionRegistry();
  Factory f;
  auto s = reg->Attach(keyed("k"), f.func());
  ASSERT_TRUE(s.ok());
  auto raw = f.last();
  OutputStream witness = (*s)->Output();
  emitSeen(*raw, witness, 1, 10);

  OutputStream late = (*s)->Output();
  auto screen = receive(late);
  ASSERT_TRUE(screen);
  EXPECT_THAT(*screen, StartsWith("\x1b" "c"));
  EXPECT_THAT(*screen, HasSubstr("c1c2c3c4c5c6c7c8c9c10"));
  emitSeen(*raw, witness, 11, 11);
  EXPECT_EQ(receive(late), "c11");

  raw->End();
  EXPECT_THAT(readToEnd(late), ::testing::IsEmpty());
  EXPECT_THAT(readToEnd(witness), ::testing::IsEmpty());
  EXPECT_TRUE(*TryIsClosed(**s));
}

// The replay keeps the latest 2000 chunks; a new attachment's picture shows
// the latest, and live chunks follow it.
TEST(SessionRegistry, ReplayKeepsTheLatest2000Chunks) {
  auto reg = NewSessionRegistry();
  Factory f;
  auto s = reg->Attach(keyed("k"), f.func());
  ASSERT_TRUE(s.ok());
  auto shared = std::dynamic_pointer_cast<registeredSession>(*s);
  auto raw = f.last();
  OutputStream witness = (*s)->Output();
  emitSeen(*raw, witness, 1, 2500);
  EXPECT_EQ(registeredSessionTestPeer::replay(*shared), (std::pair<uint64_t, uint64_t>{501, 2500}));

  OutputStream late = (*s)->Output();
  EXPECT_THAT(receive(late).value_or(""), HasSubstr("c2500"));
  emitSeen(*raw, witness, 2501, 2501);
  EXPECT_EQ(receive(late), "c2501");
  raw->End();
}

// While the shell is quiet the screen model reads the new output by itself,
// so that the next picture has little left to do.
TEST(RegisteredSession, ScreenModelCatchesUpWhileTheShellIsQuiet) {
  auto raw = std::make_shared<FakeSession>();
  auto s = newRegisteredSession(raw);
  ASSERT_TRUE(s.ok());
  for (int i = 1; i <= 3000; i++) raw->Emit(chunkName(i) + "\r\n");
  EXPECT_TRUE(eventually([&] { return registeredSessionTestPeer::modelRead(**s) == 3000; }))
      << registeredSessionTestPeer::modelRead(**s);
  raw->End();
}

TEST(SessionRegistry, SameKeySharesOneShell) {
  auto reg = NewSessionRegistry();
  Factory f;
  SessionInfo a = keyed("slot:1");
  a.TaskID = "t1";
  SessionInfo b = keyed("slot:1");
  b.TaskID = "t2";
  b.TmuxWindow = "other";
  auto sa = reg->Attach(a, f.func());
  auto sb = reg->Attach(b, f.func());
  ASSERT_TRUE(sa.ok() && sb.ok());
  EXPECT_EQ(*sa, *sb);
  EXPECT_EQ(f.count(), 1u);

  SessionInfo byTask;
  byTask.TaskID = "t1";
  SessionInfo bySession;
  bySession.SessionID = "t1";  // same text, same key
  auto st = reg->Attach(byTask, f.func());
  auto ss = reg->Attach(bySession, f.func());
  EXPECT_NE(*st, *sa);
  EXPECT_EQ(*st, *ss);
  auto e1 = reg->Attach(SessionInfo{}, f.func());
  auto e2 = reg->Attach(SessionInfo{}, f.func());
  EXPECT_EQ(*e1, *e2);
  EXPECT_EQ(f.count(), 3u);
  for (auto& raw : f.made) raw->End();
}

TEST(SessionRegistry, ConcurrentAttachesCallFactoryOnce) {
  auto reg = NewSessionRegistry();
  std::atomic<int> calls{0};
  std::shared_ptr<FakeSession> raw;
  NewSessionFunc slow = [&](const SessionInfo&) -> base::Result<std::shared_ptr<PTYSession>> {
    calls++;
    base::SleepFor(50ms, base::Signal());  // widen the window for a second creation
    raw = std::make_shared<FakeSession>();
    return std::shared_ptr<PTYSession>(raw);
  };
  std::vector<std::shared_ptr<PTYSession>> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] {
      auto r = reg->Attach(keyed("k"), slow);
      if (r.ok()) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  raw->End();
}

TEST(SessionRegistry, AttachAfterShellExitedStartsNewShell) {
  auto reg = NewSessionRegistry();
  Factory f;
  auto first = reg->Attach(keyed("k"), f.func());
  ASSERT_TRUE(first.ok());
  auto oldRaw = f.last();
  OutputStream w = (*first)->Output();
  emitSeen(*oldRaw, w, 1, 3);
  oldRaw->End();
  EXPECT_THAT(readToEnd(w), ::testing::IsEmpty());

  // A closed session still hands out its last screen, then ends at once.
  OutputStream fromClosed = (*first)->Output();
  auto last = readToEnd(fromClosed);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_THAT(last[0], HasSubstr("c1c2c3"));

  auto second = reg->Attach(keyed("k"), f.func());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(f.count(), 2u);
  OutputStream fresh = (*second)->Output();
  f.last()->Emit("new");
  EXPECT_EQ(receive(fresh), "new");  // nothing of the old replay
  f.last()->End();
}

TEST(SessionRegistry, FactoryErrorStoresNothing) {
  auto reg = NewSessionRegistry();
  Factory f;
  f.fail = base::NewError("no shell today");
  auto r = reg->Attach(keyed("k"), f.func());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), f.fail);
  EXPECT_FALSE(reg->Terminate(keyed("k")));  // nothing registered
  f.fail = base::Error();
  auto ok = reg->Attach(keyed("k"), f.func());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(f.infos.size(), 2u);
  f.last()->End();
}

TEST(SessionRegistry, TerminateThenAttach) {
  auto reg = NewSessionRegistry();
  Factory f;
  EXPECT_FALSE(reg->Terminate(keyed("nobody")));
  EXPECT_EQ(f.count(), 0u);

  auto first = reg->Attach(keyed("k"), f.func());
  ASSERT_TRUE(first.ok());
  auto raw = f.last();
  raw->closeErr = base::NewError("close failed");
  EXPECT_EQ(reg->Terminate(keyed("k")).Message(), "close failed");
  EXPECT_EQ(raw->closeCalls.load(), 1);
  EXPECT_FALSE((*first)->Close());  // the shared session closes its shell once
  EXPECT_EQ(raw->closeCalls.load(), 1);

  auto second = reg->Attach(keyed("k"), f.func());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(f.count(), 2u);
  EXPECT_FALSE(reg->Terminate(keyed("k")));
}

TEST(RegisteredSession, PassesOperationsToTheShell) {
  auto raw = std::make_shared<FakeSession>();
  raw->waitErr = base::NewError("wait failed");
  auto s = newRegisteredSession(raw);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->Write("ls\r"));
  EXPECT_FALSE((*s)->Resize(80, 24));
  EXPECT_EQ((*s)->Wait(), raw->waitErr);
  EXPECT_EQ(raw->writes, std::vector<std::string>{"ls\r"});
  EXPECT_EQ(raw->resizes, (std::vector<std::pair<int, int>>{{80, 24}}));
  EXPECT_FALSE((*s)->IsClosed());
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(raw->closeCalls.load(), 1);
  EXPECT_TRUE(eventually([&] { return (*s)->IsClosed(); }));
  EXPECT_EQ(raw->outputCalls.load(), 1);  // the raw output has exactly one reader
}

// The session's own picture, also when the shell has printed nothing yet and
// after the shell has ended.
TEST(RegisteredSession, SnapshotIsNeverEmpty) {
  auto raw = std::make_shared<FakeSession>();
  auto s = newRegisteredSession(raw);
  ASSERT_TRUE(s.ok());
  EXPECT_THAT((*s)->Snapshot(), StartsWith("\x1b" "c"));
  OutputStream w = (*s)->Output();  // nothing printed yet: no picture first
  raw->Emit("hello");
  EXPECT_EQ(receive(w), "hello");
  EXPECT_THAT((*s)->Snapshot(), HasSubstr("hello"));
  raw->End();
  EXPECT_THAT(readToEnd(w), ::testing::IsEmpty());
  OutputStream afterEnd = (*s)->Output();  // the last screen, then the end
  auto got = readToEnd(afterEnd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("hello"));
}

TEST(RegisteredSession, ReleaseTwiceAndForeignStreamsDoNothing) {
  auto rawA = std::make_shared<FakeSession>();
  auto rawB = std::make_shared<FakeSession>();
  auto a = newRegisteredSession(rawA);
  auto b = newRegisteredSession(rawB);
  ASSERT_TRUE(a.ok() && b.ok());
  OutputStream sa = (*a)->Output();
  OutputStream sb = (*b)->Output();

  (*a)->ReleaseOutput(sb);                           // another session's stream
  (*a)->ReleaseOutput(OutputStream(1));              // never handed out
  EXPECT_TRUE(TryReleaseOutput(**a, sa));
  (*a)->ReleaseOutput(sa);                           // again
  EXPECT_THAT(readToEnd(sa), ::testing::IsEmpty());  // released: ends

  rawB->Emit("still here");
  EXPECT_EQ(receive(sb), "still here");
  EXPECT_EQ(registeredSessionTestPeer::subscribers(**a), 0u);
  EXPECT_EQ(registeredSessionTestPeer::subscribers(**b), 1u);
  rawA->End();
  rawB->End();
  EXPECT_THAT(readToEnd(sb), ::testing::IsEmpty());
}

// Shared sessions and their viewers take no threads of their own: the
// fan-outs and forwarders of many sessions share the event loop's few.
TEST(RegisteredSession, SessionsAndViewersTakeNoThreadsOfTheirOwn) {
  struct Shared {
    std::shared_ptr<FakeSession> raw;
    std::shared_ptr<registeredSession> session;
    std::vector<OutputStream> streams;
  };
  auto start = [](int viewers) {
    Shared sh{std::make_shared<FakeSession>(), nullptr, {}};
    auto s = newRegisteredSession(sh.raw);
    EXPECT_TRUE(s.ok());
    if (s.ok()) sh.session = *s;
    for (int v = 0; v < viewers && sh.session; v++) sh.streams.push_back(sh.session->Output());
    return sh;
  };
  auto allSee = [](Shared& sh, const std::string& text) {
    sh.raw->Emit(text);
    for (OutputStream& st : sh.streams) EXPECT_EQ(receive(st), text);
  };

  std::vector<Shared> shared;
  shared.push_back(start(1));
  ASSERT_NE(shared.back().session, nullptr);
  allSee(shared.back(), "first");
  const size_t withOne = allThreads();
  for (int i = 0; i < 9; i++) {
    shared.push_back(start(3));
    ASSERT_NE(shared.back().session, nullptr);
    allSee(shared.back(), "hello " + std::to_string(i));
  }
  EXPECT_EQ(allThreads(), withOne);
  for (Shared& sh : shared) {
    for (OutputStream& st : sh.streams) sh.session->ReleaseOutput(st);
    sh.raw->End();
  }
  EXPECT_TRUE(eventually([] { return fanOuts() == 0 && forwarders() == 0; }));
}

// After every stream is released, no forwarder task and no queue is left,
// including the forwarder of a stream whose reader left it full; the fan-out
// task goes when the shell's output ends.
TEST(RegisteredSession, ReleasedStreamsLeaveNoThreadsOrQueues) {
  // Tasks of earlier tests in this process end on their own; wait for them.
  ASSERT_TRUE(eventually([] { return fanOuts() == 0 && forwarders() == 0; }));

  auto raw = std::make_shared<FakeSession>();
  auto s = newRegisteredSession(raw);
  ASSERT_TRUE(s.ok());
  std::vector<OutputStream> streams;
  for (int i = 0; i < 20; i++) streams.push_back((*s)->Output());
  OutputStream witness = (*s)->Output();
  emitSeen(*raw, witness, 1, 600);  // more than the unread streams can hold
  EXPECT_EQ(fanOuts(), 1u);
  EXPECT_EQ(forwarders(), streams.size() + 1);

  for (auto& st : streams) (*s)->ReleaseOutput(st);
  (*s)->ReleaseOutput(witness);
  EXPECT_TRUE(eventually([] { return forwarders() == 0; })) << forwarders();
  EXPECT_EQ(registeredSessionTestPeer::subscribers(**s), 0u);
  EXPECT_EQ(registeredSessionTestPeer::outputs(**s), 0u);
  EXPECT_EQ(fanOuts(), 1u);

  raw->End();
  EXPECT_TRUE(eventually([] { return fanOuts() == 0; }));
}

// A reader that stops reading and leaves without a word can still release
// its stream while its forwarder waits on it, and the forwarder then ends.
TEST(RegisteredSession, ReleaseFreesForwarderWaitingOnReader) {
  ASSERT_TRUE(eventually([] { return fanOuts() == 0 && forwarders() == 0; }));
  auto raw = std::make_shared<FakeSession>();
  auto s = newRegisteredSession(raw);
  ASSERT_TRUE(s.ok());
  OutputStream unread = (*s)->Output();
  for (int i = 1; i <= 300; i++) raw->Emit(chunkName(i));
  EXPECT_TRUE(eventually([&] { return unread.Size() == kStreamQueueCapacity; }));
  EXPECT_EQ(forwarders(), 1u);
  (*s)->ReleaseOutput(unread);
  EXPECT_TRUE(eventually([] { return forwarders() == 0; }));
  EXPECT_EQ(registeredSessionTestPeer::outputs(**s), 0u);
  raw->End();
  EXPECT_TRUE(eventually([&] { return (*s)->IsClosed(); }));
}

// One chunk as it was handed over, not a copy; null when none came in time.
OutputChunk receiveChunk(OutputStream& s) {
  base::Signal timeout = base::Timer::After(10s).Fired();
  OutputChunk c;
  if (s.Receive(c, timeout) != base::RecvStatus::kOk) return nullptr;
  return c;
}

// Viewers that need a picture at the same point of the output share one: the
// screen is drawn once, and however many of them wait (a slow reader each)
// they hold one text between them, not one each. Output or a resize in
// between makes a new picture.
TEST(RegisteredSession, ViewersAtOnePointShareOnePicture) {
  auto raw = std::make_shared<FakeSession>();
  auto s = newRegisteredSession(raw);
  ASSERT_TRUE(s.ok());
  OutputStream witness = (*s)->Output();
  emitSeen(*raw, witness, 1, 10);

  std::vector<OutputStream> viewers;
  for (int i = 0; i < 8; i++) viewers.push_back((*s)->Output());
  std::vector<OutputChunk> pictures;
  for (OutputStream& v : viewers) pictures.push_back(receiveChunk(v));
  ASSERT_NE(pictures[0], nullptr);
  EXPECT_THAT(*pictures[0], HasSubstr("c1c2c3c4c5c6c7c8c9c10"));
  for (const OutputChunk& p : pictures) EXPECT_EQ(p.get(), pictures[0].get());
  EXPECT_EQ((*s)->Snapshot(), *pictures[0]);

  emitSeen(*raw, witness, 11, 11);
  OutputStream afterOutput = (*s)->Output();
  const OutputChunk next = receiveChunk(afterOutput);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next.get(), pictures[0].get());
  EXPECT_THAT(*next, HasSubstr("c10c11"));

  ASSERT_FALSE((*s)->Resize(100, 30));
  OutputStream afterResize = (*s)->Output();
  const OutputChunk resized = receiveChunk(afterResize);
  ASSERT_NE(resized, nullptr);
  EXPECT_NE(resized.get(), next.get());
  raw->End();
}

// Pictures are drawn off the event loop. While the screen model is busy (as
// it is for long with a picture of a huge screen), a viewer attaching from a
// loop thread gets its stream at once, a viewer that fell behind and reads
// again waits for its picture without holding its session's strand, and the
// session's other viewers still get live output. Once the model is free both
// get a picture of the latest output, then live output.
TEST(RegisteredSession, PicturesAreDrawnOffTheLoop) {
  auto raw = std::make_shared<FakeSession>();
  auto made = newRegisteredSession(raw);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<registeredSession> s = *made;
  auto emitLines = [&](OutputStream& witness, int from, int to) {
    for (int i = from; i <= to; i++) {
      raw->Emit(chunkName(i) + "\r\n");
      ASSERT_EQ(receive(witness), chunkName(i) + "\r\n");
    }
  };
  OutputStream fast = s->Output();
  OutputStream stalled = s->Output();
  emitLines(fast, 1, 600);  // more than the stalled viewer's two queues hold

  // Filled in on the loop; shared, as the handler may outlive a failed test.
  struct Attached {
    std::mutex mu;
    std::optional<OutputStream> stream;
    base::Signal done;
  };
  auto attached = std::make_shared<Attached>();
  std::unique_lock<std::mutex> busy = registeredSessionTestPeer::holdModel(*s);
  boost::asio::post(base::Loop::Shared().MakeStrand(), [s, attached] {
    OutputStream stream = s->Output();
    {
      std::lock_guard<std::mutex> lock(attached->mu);
      attached->stream = stream;
    }
    attached->done.Raise();
  });
  // The stalled viewer reads all it has: its forwarder then asks for a
  // picture.
  size_t taken = 0;
  const bool drained = eventually([&] {
    while (stalled.TryReceive()) taken++;
    return registeredSessionTestPeer::liveQueued(*s, stalled) == 0 && stalled.Size() == 0;
  });
  // Waits that need no timer of the loop, which a picture drawn on it
  // would hold up.
  const bool attachedAtOnce = eventually([&] { return attached->done.IsRaised(); });
  bool liveFlows = false;
  if (attachedAtOnce) {
    raw->Emit("c601\r\n");
    std::optional<OutputChunk> next;
    liveFlows = eventually([&] { return (next = fast.TryReceive()).has_value(); }) && **next == "c601\r\n";
  }
  busy.unlock();
  EXPECT_TRUE(drained);
  EXPECT_GT(taken, 0u);
  EXPECT_TRUE(attachedAtOnce);
  EXPECT_TRUE(liveFlows);

  ASSERT_TRUE(eventually([&] { return attached->done.IsRaised(); }));
  OutputStream late = [&] {
    std::lock_guard<std::mutex> lock(attached->mu);
    return *attached->stream;
  }();
  for (OutputStream* viewer : {&stalled, &late}) {
    const std::optional<std::string> picture = receive(*viewer);
    ASSERT_TRUE(picture);
    EXPECT_THAT(*picture, StartsWith("\x1b" "c"));
    EXPECT_THAT(*picture, HasSubstr("c601"));
  }
  emitLines(fast, 602, 602);
  EXPECT_EQ(receive(stalled), "c602\r\n");
  EXPECT_EQ(receive(late), "c602\r\n");
  raw->End();
}

}  // namespace
}  // namespace terminal
