// Shells served from the shared event loop: no thread of their own, output
// held back (not dropped) while its reader lags, and every shell's end seen
// however the ends are learnt.
#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.hpp"
#include "tests/support/threads.hpp"
#include <boost/asio/co_spawn.hpp>
#include "internal/pty/constants.hpp"
#include "internal/pty/input_queue.hpp"
#include "internal/pty/session.hpp"
#include "internal/pty/session_posix.hpp"
#include "tests/pty/pty_test_util.hpp"

namespace pty {
namespace {

using namespace std::chrono_literals;
using pty_test::LogCapture;
using pty_test::OutputReader;

size_t threadsOfThisProcess() { return testsupport::ThreadsOfThisProcess(); }

std::shared_ptr<Session> startSh() {
  Config cfg;
  cfg.Shell = "/bin/sh";
  auto r = Start(cfg);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : nullptr;
}

struct Running {
  std::shared_ptr<Session> session;
  std::unique_ptr<OutputReader> out;
};

// A working shell: it has answered once.
Running startAnswering() {
  Running r{startSh(), nullptr};
  if (!r.session) return r;
  r.out = std::make_unique<OutputReader>(r.session->Output());
  EXPECT_FALSE(r.session->Write("echo up''now\r"));
  EXPECT_TRUE(r.out->WaitFor("upnow")) << r.out->Text();
  return r;
}

// More shells take no more threads: the first one starts the shared loop,
// the others only add work to it.
TEST(PosixSessionLoop, ThreadsDoNotGrowWithShells) {
  std::vector<Running> shells;
  shells.push_back(startAnswering());
  ASSERT_NE(shells.back().session, nullptr);
  const size_t withOne = threadsOfThisProcess();
  for (int i = 0; i < 7; i++) {
    shells.push_back(startAnswering());
    ASSERT_NE(shells.back().session, nullptr);
  }
  EXPECT_EQ(threadsOfThisProcess(), withOne);
  for (Running& r : shells) {
    EXPECT_FALSE(r.session->Write("exit\r"));
    EXPECT_TRUE(r.out->ReadToEnd());
    EXPECT_FALSE(r.session->Wait());
  }
  EXPECT_TRUE(pty_test::waitSessionsFinished());
}

// A reader that stops reading holds the shell back: the queue fills to its
// bound and stays there while the shell, blocked on its own writes, is still
// running; once read again every line arrives, none lost.
TEST(PosixSessionLoop, LaggingReaderHoldsTheShellBackWithoutLoss) {
  constexpr int kLines = 300000;  // about 2 MB: far more than the queue and the terminal hold
  auto s = startSh();
  ASSERT_NE(s, nullptr);
  OutputStream raw = s->Output();
  OutputReader out(raw);
  ASSERT_FALSE(s->Write("echo PID=$$; seq 1 " + std::to_string(kLines) + "; echo EN''D\r"));
  std::optional<std::string> pid = out.WaitForMatch("PID=([0-9]+)");
  ASSERT_TRUE(pid);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  base::Signal never;
  while (raw.Size() < kOutputQueueCapacity && std::chrono::steady_clock::now() < deadline) {
    base::SleepFor(10ms, never);
  }
  ASSERT_EQ(raw.Size(), kOutputQueueCapacity) << "the queue never filled";
  EXPECT_FALSE(pty_test::processEnded(static_cast<pid_t>(std::stol(*pid))));
  EXPECT_EQ(raw.Size(), kOutputQueueCapacity);

  ASSERT_TRUE(out.WaitFor("END", 60s));
  const std::string& text = out.Text();
  size_t at = text.find("\r\n1\r\n");
  ASSERT_NE(at, std::string::npos);
  at += 2;
  for (int want = 1; want <= kLines; want++) {
    const std::string line = std::to_string(want) + "\r\n";
    ASSERT_EQ(text.compare(at, line.size(), line), 0) << "line " << want << " missing or torn";
    at += line.size();
  }
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(out.ReadToEnd());
}

// Several shells ending at once, in the reverse of their start order: each
// end is seen and reported with its own exit code, whether it is learnt from
// the shell's process descriptor or from SIGCHLD (one signal can stand for
// several ends).
TEST(PosixSessionLoop, EveryShellsEndIsSeen) {
  for (bool processDescriptors : {true, false}) {
    SCOPED_TRACE(processDescriptors ? "process descriptors" : "SIGCHLD");
    setProcessDescriptorsEnabled(processDescriptors);
    std::vector<Running> shells;
    for (int i = 0; i < 5; i++) shells.push_back(startAnswering());
    setProcessDescriptorsEnabled(true);
    LogCapture logs;
    for (size_t i = shells.size(); i-- > 0;) {
      ASSERT_NE(shells[i].session, nullptr);
      EXPECT_FALSE(shells[i].session->Write("exit " + std::to_string(10 + i) + "\r"));
    }
    for (size_t i = 0; i < shells.size(); i++) {
      EXPECT_TRUE(shells[i].out->ReadToEnd()) << "shell " << i;
      ASSERT_TRUE(logs.WaitFor("pty process exited exit_code=" + std::to_string(10 + i))) << "shell " << i;
      EXPECT_FALSE(shells[i].session->Wait());
      EXPECT_TRUE(shells[i].session->Write("x").Is(ErrClosed));
    }
    EXPECT_TRUE(pty_test::waitSessionsFinished());
  }
}

// Input sent from coroutines, as the connections send it, on the loop.
class InputSend {
 public:
  InputSend(std::shared_ptr<Session> session, std::string data) : data_(std::move(data)) {
    auto done = done_;
    boost::asio::co_spawn(base::Loop::Shared().MakeStrand(), session->WriteInput(data_, base::Signal::Never()),
                          [done](std::exception_ptr, base::Error err) { done->set_value(std::move(err)); });
  }
  ~InputSend() { (void)result_.wait_for(20s); }
  // Whether the input was written or queued (or failed) within `limit`.
  bool TakenWithin(std::chrono::milliseconds limit) const {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  base::Error Result() const { return result_.get(); }

 private:
  std::string data_;  // alive until the send completes
  std::shared_ptr<std::promise<base::Error>> done_ = std::make_shared<std::promise<base::Error>>();
  std::shared_future<base::Error> result_ = done_->get_future().share();
};

// A shell that stops reading its input: what fits is queued and the sender
// goes on; past the queue's bound its senders wait, holding no thread, while
// other shells take input as ever; closing the shell releases them. Input
// from several senders reaches the shell whole and in order.
TEST(PosixSessionLoop, InputQueuesForAShellThatReadsNothingAndHoldsBackOnlyItsSenders) {
  Running r = startAnswering();
  ASSERT_NE(r.session, nullptr);
  {
    InputSend key(r.session, "echo a''b\r");
    ASSERT_TRUE(key.TakenWithin(10s));
    EXPECT_FALSE(key.Result());
    EXPECT_TRUE(r.out->WaitFor("ab\r\n"));
  }

  // Raw mode: the terminal passes every byte on, so the order of what the
  // shell reads later is the order of what was sent.
  support::TempDir dir("pty-input");
  const std::string file = dir.File("read");
  const size_t part = kInputQueueBytes / 2;
  ASSERT_FALSE(r.session->Write("stty raw -echo; echo RE''ADY; sleep 3; head -c " + std::to_string(4 * part) + " > " +
                                file + "; echo G''OT\r"));
  ASSERT_TRUE(r.out->WaitFor("READY"));
  // The terminal and the queue take the first two parts, one after the
  // other; the next two, sent at once, wait for room.
  std::vector<std::unique_ptr<InputSend>> sends;
  for (char c : std::string("ab")) {
    sends.push_back(std::make_unique<InputSend>(r.session, std::string(part, c)));
    ASSERT_TRUE(sends.back()->TakenWithin(10s));
  }
  for (char c : std::string("cd")) sends.push_back(std::make_unique<InputSend>(r.session, std::string(part, c)));
  EXPECT_FALSE(sends[2]->TakenWithin(200ms));
  EXPECT_FALSE(sends[3]->TakenWithin(1ms));

  // Another shell is not held back, nor is a thread of the loop.
  Running other = startAnswering();
  ASSERT_NE(other.session, nullptr);
  InputSend otherKey(other.session, "echo o''k\r");
  ASSERT_TRUE(otherKey.TakenWithin(10s));
  EXPECT_TRUE(other.out->WaitFor("ok\r\n"));

  // Once the shell reads, every sender is served, and what it read is each
  // sender's input whole, in the order they were taken (the two that
  // waited side by side in either order).
  for (auto& send : sends) {
    ASSERT_TRUE(send->TakenWithin(20s));
    EXPECT_FALSE(send->Result());
  }
  ASSERT_TRUE(r.out->WaitFor("GOT", 20s));
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parts = [&](const std::string& order) {
    std::string s;
    for (char c : order) s += std::string(part, c);
    return s;
  };
  ASSERT_EQ(got.size(), 4 * part);
  EXPECT_TRUE(got == parts("abcd") || got == parts("abdc")) << "input reordered or interleaved";

  // A shell that reads nothing again (the terminal is still raw: a newline
  // ends the line): closing it releases the waiting sender.
  ASSERT_FALSE(r.session->Write("echo SL''EEP; sleep 30\n"));
  ASSERT_TRUE(r.out->WaitFor("SLEEP"));
  std::vector<std::unique_ptr<InputSend>> flood;
  for (int i = 0; i < 4; i++) flood.push_back(std::make_unique<InputSend>(r.session, std::string(part, 'x')));
  EXPECT_FALSE(flood.back()->TakenWithin(200ms));
  EXPECT_FALSE(r.session->Close());
  ASSERT_TRUE(flood.back()->TakenWithin(20s));
  EXPECT_TRUE(flood.back()->Result().Is(ErrClosed)) << flood.back()->Result().Message();
  InputSend late(r.session, "z");
  ASSERT_TRUE(late.TakenWithin(10s));
  EXPECT_TRUE(late.Result().Is(ErrClosed));
  EXPECT_TRUE(r.session->Write("z").Is(ErrClosed));
  EXPECT_TRUE(r.out->ReadToEnd());
  EXPECT_FALSE(other.session->Close());
  EXPECT_TRUE(other.out->ReadToEnd());
}

// A session handle dropped while its reader lags: the shell ends and the
// session lets go of everything, though nobody ever reads the queue again.
TEST(PosixSessionLoop, DroppedHandleOfAStalledSessionReleasesEverything) {
  ASSERT_TRUE(pty_test::waitSessionsFinished());
  const size_t fds = pty_test::countOpenFds();
  OutputStream raw(1);
  pid_t pid = -1;
  {
    auto s = startSh();
    ASSERT_NE(s, nullptr);
    raw = s->Output();
    OutputReader out(raw);
    ASSERT_FALSE(s->Write("echo PID=$$; while :; do echo flood; done\r"));
    std::optional<std::string> p = out.WaitForMatch("PID=([0-9]+)");
    ASSERT_TRUE(p);
    pid = static_cast<pid_t>(std::stol(*p));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    base::Signal never;
    while (raw.Size() < kOutputQueueCapacity && std::chrono::steady_clock::now() < deadline) {
      base::SleepFor(10ms, never);
    }
    ASSERT_EQ(raw.Size(), kOutputQueueCapacity);
  }
  EXPECT_TRUE(pty_test::waitProcessEnded(pid));
  EXPECT_TRUE(pty_test::waitSessionsFinished());
  EXPECT_EQ(pty_test::countOpenFds(), fds);
}

}  // namespace
}  // namespace pty
