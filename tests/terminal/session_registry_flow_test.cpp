// How a shared session paces its shell to its viewers: a lone viewer loses
// nothing however slowly it reads, a stalled viewer holds nobody back and is
// brought back with one picture of the screen, and with no viewer the shell
// runs free. The shell is scripted; its output queue is bounded like a real
// one, so a fan-out that stops reading holds the shell's writes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// The shell's output queue, as small as a real shell session's.
constexpr size_t kShellQueue = 32;

std::string line(int i) { return "L" + std::to_string(i) + "\r\n"; }

std::vector<std::string> lines(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; i++) v.push_back(line(i));
  return v;
}

// Prints lines from..to on a thread of its own (each print waits while the
// shell's queue is full, as a shell's write does).
class Printer {
 public:
  Printer(FakeSession& raw, int from, int to)
      : t_([this, &raw, from, to] {
          for (int i = from; i <= to; i++) {
            raw.Emit(line(i));
            printed_ = i;
          }
          done_ = true;
        }) {}
  ~Printer() {
    if (t_.joinable()) t_.join();
  }
  bool Done() const { return done_; }
  int Printed() const { return printed_; }
  void Join() { t_.join(); }

 private:
  std::atomic<int> printed_{0};
  std::atomic<bool> done_{false};
  std::thread t_;
};

// Reads n chunks; fewer when the stream ends or stays silent too long.
std::vector<std::string> readN(OutputStream& s, size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto c = receive(s);
    if (!c) break;
    out.push_back(*c);
  }
  return out;
}

std::shared_ptr<registeredSession> start(const std::shared_ptr<FakeSession>& raw) {
  auto s = newRegisteredSession(raw);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : nullptr;
}

// One viewer that stops reading: the shell is held back (its queue fills and
// its prints wait) instead of the viewer losing output, and once the viewer
// reads again it gets every line, in order.
TEST(OutputFlow, LoneSlowViewerLosesNothing) {
  auto raw = std::make_shared<FakeSession>(kShellQueue);
  auto s = start(raw);
  OutputStream viewer = s->Output();
  const int total = 3000;  // far more than the viewer's two queues hold
  Printer printer(*raw, 1, total);
  ASSERT_TRUE(eventually([&] { return raw->Queued() == kShellQueue; })) << raw->Queued();
  EXPECT_FALSE(printer.Done());
  EXPECT_LT(printer.Printed(), total);

  // A slow reader: a pause now and then while the shell keeps printing.
  std::vector<std::string> got;
  while (got.size() < static_cast<size_t>(total)) {
    auto more = readN(viewer, 100);
    ASSERT_FALSE(more.empty()) << "after " << got.size();
    got.insert(got.end(), more.begin(), more.end());
    base::SleepFor(1ms, base::Signal());
  }
  EXPECT_THAT(got, ElementsAreArray(lines(1, total)));
  printer.Join();
  raw->End();
  EXPECT_THAT(readToEnd(viewer), ::testing::IsEmpty());
}

// A fast viewer and a stalled one: the fast one gets every line while the
// other reads nothing; when the stalled one reads again it gets what it had
// before it fell behind, exactly one picture of the current screen, and then
// every later line in order.
TEST(OutputFlow, StalledViewerHoldsNobodyBackAndResyncsWithOnePicture) {
  auto raw = std::make_shared<FakeSession>(kShellQueue);
  auto s = start(raw);
  OutputStream fast = s->Output();
  OutputStream stalled = s->Output();
  // Step by step until the stalled stream is full and its forwarder holds
  // one more line, so that it falls behind with its reader truly stalled.
  for (int i = 1; i <= static_cast<int>(kStreamQueueCapacity); i++) {
    raw->Emit(line(i));
    ASSERT_EQ(receive(fast), line(i));
  }
  ASSERT_TRUE(eventually([&] {
    return stalled.Size() == kStreamQueueCapacity && registeredSessionTestPeer::liveQueued(*s, stalled) == 0;
  }));
  const int held = static_cast<int>(kStreamQueueCapacity) + 1;
  raw->Emit(line(held));
  ASSERT_EQ(receive(fast), line(held));
  ASSERT_TRUE(eventually([&] { return registeredSessionTestPeer::liveQueued(*s, stalled) == 0; }));

  const int total = 3000;
  {
    Printer printer(*raw, held + 1, total);
    EXPECT_THAT(readN(fast, total - held), ElementsAreArray(lines(held + 1, total)));
  }
  // Nothing more for the stalled viewer until it reads: its stream holds
  // only lines from before it fell behind.
  EXPECT_EQ(stalled.Size(), kStreamQueueCapacity);

  // What it had before it fell behind, then one picture of the screen, then
  // the lines printed since.
  EXPECT_THAT(readN(stalled, held), ElementsAreArray(lines(1, held)));
  auto picture = receive(stalled);
  ASSERT_TRUE(picture);
  EXPECT_THAT(*picture, StartsWith("\x1b" "c"));
  EXPECT_THAT(*picture, HasSubstr("L3000"));
  EXPECT_THAT(*picture, Not(HasSubstr("L3001")));

  // Fewer than a live queue holds, so that it cannot fall behind again even
  // if its forwarder gets no processor time meanwhile.
  const int after = static_cast<int>(kStreamQueueCapacity) - 56;
  for (int i = total + 1; i <= total + after; i++) raw->Emit(line(i));
  EXPECT_THAT(readN(stalled, after), ElementsAreArray(lines(total + 1, total + after)));
  EXPECT_THAT(readN(fast, after), ElementsAreArray(lines(total + 1, total + after)));
  raw->End();
  EXPECT_THAT(readToEnd(stalled), ::testing::IsEmpty());
  EXPECT_THAT(readToEnd(fast), ::testing::IsEmpty());
}

// What a viewer received: in-order runs of lines, each one after the first
// right behind a picture of the screen. Returns the number of pictures.
int expectNoHoles(const std::vector<std::string>& got, const std::string& who) {
  int expectNext = 1;  // the line that must come next, or 0 after a picture
  int pictures = 0;
  for (const std::string& c : got) {
    if (c.rfind("\x1b" "c", 0) == 0) {
      pictures++;
      expectNext = 0;
      continue;
    }
    EXPECT_EQ(c.front(), 'L') << who << ": " << c;
    const int n = std::stoi(c.substr(1));
    if (expectNext != 0 && n != expectNext) {
      ADD_FAILURE() << who << ": hole before " << c << ", expected " << line(expectNext);
      return pictures;
    }
    expectNext = n + 1;
  }
  return pictures;
}

// Two viewers, one reading slowly, while the shell prints as fast as it can:
// whoever falls behind is brought back with pictures, and neither ever sees
// a hole. Both end with the last line.
TEST(OutputFlow, ViewersAtDifferentSpeedsNeverSeeAHole) {
  auto raw = std::make_shared<FakeSession>(kShellQueue);
  auto s = start(raw);
  OutputStream fast = s->Output();
  OutputStream slow = s->Output();
  const int total = 6000;
  std::vector<std::string> slowGot;
  std::thread slowReader([&] {
    for (;;) {
      auto c = receive(slow);
      if (!c) return;
      slowGot.push_back(*c);
      if (slowGot.size() % 10 == 0) base::SleepFor(5ms, base::Signal());
    }
  });
  std::thread shell([&] {
    for (int i = 1; i <= total; i++) raw->Emit(line(i));
    raw->End();
  });
  std::vector<std::string> fastGot = readToEnd(fast);
  shell.join();
  slowReader.join();
  const int slowPictures = expectNoHoles(slowGot, "slow");
  const int fastPictures = expectNoHoles(fastGot, "fast");
  ASSERT_FALSE(slowGot.empty());
  ASSERT_FALSE(fastGot.empty());
  EXPECT_THAT(slowGot.back(), HasSubstr("L6000"));
  EXPECT_THAT(fastGot.back(), HasSubstr("L6000"));
  EXPECT_GE(slowPictures, 1);
  std::cout << "[ figures ] fast viewer: " << fastGot.size() << " chunks, " << fastPictures
            << " pictures; slow viewer: " << slowGot.size() << " chunks, " << slowPictures << " pictures\n";
}

// No viewer: the shell prints without being held back, and the replay still
// records it for the next viewer's picture. A viewer that leaves while the
// shell waits for it lets the shell go on; so does a new one that joins.
TEST(OutputFlow, NoViewerNeverHoldsTheShellBack) {
  auto raw = std::make_shared<FakeSession>(kShellQueue);
  auto s = start(raw);
  {
    Printer printer(*raw, 1, 5000);
    printer.Join();
  }
  ASSERT_TRUE(eventually([&] { return s->Snapshot().find("L5000") != std::string::npos; }));
  OutputStream viewer = s->Output();
  auto picture = receive(viewer);
  ASSERT_TRUE(picture);
  EXPECT_THAT(*picture, HasSubstr("L5000"));

  // The lone viewer stalls, the shell waits for it ...
  Printer waiting(*raw, 5001, 8000);
  ASSERT_TRUE(eventually([&] { return raw->Queued() == kShellQueue; }));
  EXPECT_FALSE(waiting.Done());
  // ... a second viewer joins and takes the output; the first falls behind.
  OutputStream joined = s->Output();
  std::thread drain([&] { (void)readToEnd(joined); });
  ASSERT_TRUE(eventually([&] { return waiting.Done(); }));
  s->ReleaseOutput(joined);
  drain.join();

  // Only the stalled viewer is left, and it still falls behind rather than
  // holding the shell: it is out of step already.
  Printer more(*raw, 8001, 9000);
  ASSERT_TRUE(eventually([&] { return more.Done(); }));
  s->ReleaseOutput(viewer);

  // A lone viewer that stalls and then leaves lets the shell go on.
  OutputStream leaving = s->Output();
  Printer held(*raw, 9001, 12000);
  ASSERT_TRUE(eventually([&] { return raw->Queued() == kShellQueue; }));
  EXPECT_FALSE(held.Done());
  s->ReleaseOutput(leaving);
  EXPECT_TRUE(eventually([&] { return held.Done(); }));
  held.Join();
  EXPECT_TRUE(eventually([&] { return s->Snapshot().find("L12000") != std::string::npos; }));
  raw->End();
}

// Closing a session whose only viewer has stalled does not leave the shell's
// output (and the session) hanging: the session ends.
TEST(OutputFlow, CloseWhileTheShellWaitsForAStalledViewer) {
  auto raw = std::make_shared<FakeSession>(kShellQueue);
  auto s = start(raw);
  OutputStream viewer = s->Output();
  Printer printer(*raw, 1, 3000);
  ASSERT_TRUE(eventually([&] { return raw->Queued() == kShellQueue; }));
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(eventually([&] { return s->IsClosed(); }));
  printer.Join();
  // The viewer still gets an ending without a hole: lines in order, and if
  // anything was skipped, a picture before the end.
  std::vector<std::string> got = readToEnd(viewer);
  ASSERT_FALSE(got.empty());
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i].rfind("\x1b" "c", 0) == 0) {
      EXPECT_EQ(i + 1, got.size()) << "a picture is the last thing after a close";
      break;
    }
    EXPECT_EQ(got[i], line(static_cast<int>(i) + 1));
  }
}

}  // namespace
}  // namespace terminal
