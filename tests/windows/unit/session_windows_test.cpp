// The pseudo-console session on Windows (run under Wine in CI): start, input,
// resize, the two ways a session ends, and failed starts. Wine 8's pseudo
// console passes none of the shell's output, so what the shell prints is
// checked by the POSIX session tests only; here the output stream is only
// required to end.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/pty/session.hpp"
#include "internal/pty/session_windows.hpp"

namespace pty {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

// Wine's ntdll exports its version; Windows' does not.
bool underWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      changed_.Raise();
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }

  bool WaitFor(const std::string& text) {
    const auto deadline = base::DeadlineAfter(kDeadline);
    while (base::Clock::now() < deadline) {
      base::Signal changed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& l : lines_) {
          if (l.find(text) != std::string::npos) return true;
        }
        changed_ = changed;
      }
      changed.WaitUntil(deadline);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Signal changed_;
};

// Wait() on a thread of its own, so that a session that never ends fails the
// test instead of hanging it.
struct WaitOutcome {
  bool finished = false;
  base::Error err;
};
WaitOutcome waitWithDeadline(const std::shared_ptr<Session>& s) {
  auto result = std::make_shared<WaitOutcome>();
  base::Signal done;
  std::thread([s, result, done]() mutable {
    result->err = s->Wait();
    done.Raise();
  }).detach();
  if (!done.WaitUntil(base::DeadlineAfter(kDeadline))) return WaitOutcome{};
  result->finished = true;
  return *result;
}

// True once the output stream has ended (its queue closed).
bool outputEnds(const std::shared_ptr<Session>& s) {
  OutputStream out = s->Output();
  base::Signal timeout;
  std::thread([timeout]() mutable {
    std::this_thread::sleep_until(base::DeadlineAfter(kDeadline));
    timeout.Raise();
  }).detach();
  for (;;) {
    OutputChunk chunk;
    base::RecvStatus st = out.Receive(chunk, timeout);
    if (st == base::RecvStatus::kClosed) return true;
    if (st == base::RecvStatus::kAborted) return false;
  }
}

TEST(WindowsSession, CloseEndsTheShellOnce) {
  LogCapture log;
  base::Result<std::shared_ptr<Session>> s = Start(Config{});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::shared_ptr<Session> session = *s;

  EXPECT_FALSE(session->Write("echo one\r")) << "the running shell takes input";
  base::Error resized = session->Resize(100, 30);
  if (underWine()) {
    // Wine 8 does not implement ResizePseudoConsole: its error comes through as is.
    EXPECT_TRUE(resized && !resized.Is(ErrClosed)) << resized.Message();
  } else {
    EXPECT_FALSE(resized) << resized.Message();
  }
  EXPECT_FALSE(session->Resize(0, 30));

  EXPECT_FALSE(session->Close());
  EXPECT_TRUE(session->Close().Is(ErrClosed));
  EXPECT_TRUE(session->Write("echo two\r").Is(ErrClosed));
  EXPECT_TRUE(session->Resize(80, 24).Is(ErrClosed));
  EXPECT_FALSE(session->Resize(0, 24)) << "non-positive sizes are ignored even when closed";
  EXPECT_FALSE(session->Resize(80, -1));

  WaitOutcome w = waitWithDeadline(session);
  ASSERT_TRUE(w.finished) << "Wait did not return after Close";
  EXPECT_FALSE(w.err);
  EXPECT_TRUE(log.WaitFor("windows pty process exited exit_code=1"));
  EXPECT_TRUE(outputEnds(session));
  WaitOutcome again = waitWithDeadline(session);
  ASSERT_TRUE(again.finished);
  EXPECT_FALSE(again.err);
}

TEST(WindowsSession, ShellEndingByItself) {
  LogCapture log;
  Config cfg;
  cfg.Shell = "cmd.exe";
  cfg.Args = {"/c", "exit 7"};
  base::Result<std::shared_ptr<Session>> s = Start(cfg);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::shared_ptr<Session> session = *s;

  WaitOutcome w = waitWithDeadline(session);
  ASSERT_TRUE(w.finished) << "the shell did not end by itself";
  EXPECT_FALSE(w.err) << "the exit code is logged, never returned";
  EXPECT_TRUE(log.WaitFor("windows pty process exited exit_code=7"));
  EXPECT_TRUE(outputEnds(session));
  EXPECT_TRUE(session->Close().Is(ErrClosed));
  EXPECT_TRUE(session->Write("x").Is(ErrClosed));
  EXPECT_TRUE(session->Resize(80, 24).Is(ErrClosed));
}

TEST(WindowsSession, FailedStarts) {
  const base::Error prepareErr = base::NewError("prepare refused");
  Config refused;
  refused.Prepare = [prepareErr] { return prepareErr; };
  base::Result<std::shared_ptr<Session>> s = Start(refused);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(prepareErr));

  Config missing;
  missing.Shell = "C:\\no\\such\\shell-for-agent-tests.exe";
  s = Start(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().Message().empty());

  // A failed start leaves the next one unaffected.
  s = Start(Config{});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE((*s)->Close());
}

// Process ids of the cmd.exe programs this test program started that are still there.
std::vector<DWORD> childShells() {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(e.szExeFile, L"cmd.exe") == 0) {
      out.push_back(e.th32ProcessID);
    }
  }
  CloseHandle(snap);
  return out;
}

bool fileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

struct JobFaultGuard {
  explicit JobFaultGuard(job_fault_func f) { SetJobFaultForTest(std::move(f)); }
  ~JobFaultGuard() { SetJobFaultForTest(nullptr); }
};

// A shell that cannot be put in its job would outlive the slot with
// everything it started: it must not run at all, and the start must fail.
TEST(WindowsSession, ShellThatCannotJoinItsJobIsNeverStarted) {
  char dir[MAX_PATH] = {};
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  const std::string marker =
      std::string(dir) + "agent-job-test-" + std::to_string(GetCurrentProcessId()) + ".txt";
  DeleteFileA(marker.c_str());
  Config cfg;
  cfg.Shell = "cmd.exe";
  cfg.Args = {"/c", "echo ran>" + marker};

  struct Case {
    const char* name;
    JobStep failing;
  };
  for (const Case& c : {Case{"job not created", JobStep::kCreate}, Case{"shell not assigned", JobStep::kAssign}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(childShells().empty()) << "a shell of an earlier test is still there";
    LogCapture log;
    base::Result<std::shared_ptr<Session>> s = [&] {
      JobFaultGuard fault([failing = c.failing](JobStep step) { return step != failing; });
      return Start(cfg);
    }();
    ASSERT_FALSE(s.ok()) << "the shell was started outside its job";
    EXPECT_NE(s.error().Message().find("job"), std::string::npos) << s.error().Message();
    EXPECT_TRUE(childShells().empty()) << "a shell process was left behind";
    EXPECT_TRUE(log.WaitFor("windows pty shell not started"));
  }

  // The same shell with its job in place runs: the marker shows the cases
  // above would have seen it run had it been started.
  base::Result<std::shared_ptr<Session>> s = Start(cfg);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  WaitOutcome w = waitWithDeadline(*s);
  ASSERT_TRUE(w.finished);
  EXPECT_TRUE(fileExists(marker));
  DeleteFileA(marker.c_str());
}

}  // namespace
}  // namespace pty
