#include "internal/pty/session_windows.hpp"

#ifdef _WIN32

// The pseudo console arrived with Windows 10 1809; declare it at that level.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#endif
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/env.hpp"
#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/pty/ansi_window_resize_filter.hpp"
#include "internal/pty/constants.hpp"
#include "internal/pty/input_queue.hpp"
#include "internal/pty/shell_command_line.hpp"
#include "internal/pty/shell_place.hpp"
#include "internal/pty/utf8_chunk_decoder.hpp"
#include "internal/pty/windows_input.hpp"

#ifndef PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
#define PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE 0x00020016
#endif

namespace pty {
namespace {

std::string systemMessage(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string msg;
  if (n > 0 && text != nullptr) msg.assign(text, n);
  if (text != nullptr) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\r' || msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (msg.empty()) msg = base::Sprintf("system error %lu", static_cast<unsigned long>(code));
  return msg;
}

base::Error lastError() { return base::NewError(systemMessage(GetLastError())); }
base::Error resultError(HRESULT hr) { return base::NewError(systemMessage(static_cast<DWORD>(hr))); }

bool isHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Closes each handle of the list, skipping the null and the invalid value.
void closeHandles(std::initializer_list<HANDLE*> handles) {
  for (HANDLE* h : handles) {
    if (isHandle(*h)) CloseHandle(*h);
    *h = nullptr;
  }
}

base::Error createPipe(HANDLE& read, HANDLE& write) {
  read = write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) return lastError();
  return base::Error();
}

// Shared by the session handle, the reader and the wait for the shell's end
// (the waiter below).
struct State {
  HANDLE process = nullptr;  // released by the waiter, after its wait and exit-code query
  HANDLE thread = nullptr;   // released by the waiter
  HANDLE job = nullptr;      // released by the waiter; closing it ends whatever is left
  HANDLE output = nullptr;   // "conpty-output": read and released by the reader only

  std::mutex mu;        // guards closed; Close's termination runs under it
  bool closed = false;  // set once, by Close or by the waiter

  std::mutex consoleMu;       // guards console: a resize never meets its release
  HPCON console = nullptr;
  std::mutex writeMu;         // guards input and afterCR
  HANDLE input = nullptr;     // "conpty-input"
  bool afterCR = false;       // the last input byte written was a CR
  // Pipe writes cannot be awaited: the shell's own writer thread takes its
  // input from here, beside its reader, so a shell that reads nothing holds
  // that thread alone. It ends when the queue fails, with the input pipe.
  InputQueue inputQueue{kInputQueueBytes, [] {}};

  // Given back once both the reader has released the output pipe and the
  // waiter the process, thread and job handles (whichever ends last), not
  // when the handle goes, the same as the POSIX shells.
  ShellPlace place;
  std::atomic<int> partsHoldingHandles{2};

  base::Signal abandoned;  // the session handle is gone; nobody reads the output
  OutputStream chunks{kOutputQueueCapacity};  // the output queue
  base::Channel<base::Error> done{kDoneQueueCapacity};
};

// The console goes first: its end of the input pipe goes with it, which fails
// a write blocked on a full pipe, so the input lock is then free to take.
void releaseConsoleAndInput(State& st) {
  st.inputQueue.Fail(ErrClosed);
  {
    std::lock_guard<std::mutex> lock(st.consoleMu);
    if (st.console != nullptr) ClosePseudoConsole(st.console);
    st.console = nullptr;
  }
  std::lock_guard<std::mutex> lock(st.writeMu);
  closeHandles({&st.input});
}

// The reader or the waiter has released its handles.
void handlesReleased(State& st) {
  if (st.partsHoldingHandles.fetch_sub(1, std::memory_order_acq_rel) == 1) st.place.Release();
}

void readOutput(const std::shared_ptr<State>& st) {
  std::vector<char> buf(kReadBufferSize);
  utf8ChunkDecoder decoder;
  ansiWindowResizeFilter filter;
  bool deliver = true;
  auto send = [&](std::string text) {
    if (text.empty() || !deliver) return;
    auto chunk = std::make_shared<const std::string>(std::move(text));
    if (st->chunks.Send(std::move(chunk), st->abandoned) != base::SendStatus::kSent) deliver = false;
  };

  base::Error endErr;
  while (deliver) {
    DWORD n = 0;
    BOOL ok = ReadFile(st->output, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
    if (n > 0) send(filter.Filter(decoder.Decode(std::string_view(buf.data(), n))));
    if (!ok) {
      DWORD code = GetLastError();
      // The console's end of the pipe is gone: everything it wrote has been read.
      endErr = code == ERROR_BROKEN_PIPE ? base::NewError("EOF")
                                         : base::NewError("read conpty-output: " + systemMessage(code));
      break;
    }
    if (n == 0) {
      endErr = base::NewError("EOF");
      break;
    }
  }
  if (deliver) base::Logf("windows pty output closed err=%s", endErr.Message().c_str());

  std::string tail = filter.Filter(decoder.Flush());
  tail += filter.Flush();
  send(std::move(tail));

  closeHandles({&st->output});
  st->chunks.Close();
  handlesReleased(*st);
}

// What the shell's end does, once it has ended (or could not be waited for).
void processEnded(const std::shared_ptr<State>& st, base::Error waitErr) {
  DWORD exitCode = 0;
  if (st->process != nullptr && !GetExitCodeProcess(st->process, &exitCode)) {
    base::Logf("windows pty process exit code unavailable err=%s", lastError().Message().c_str());
    exitCode = 0;
  }

  bool ownExit = false;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    ownExit = !st->closed;
    st->closed = true;
  }
  if (ownExit) {
    // Closing the console lets it write out what it still holds and then
    // close its end of the output pipe; the reader takes all of it and ends
    // at the pipe's end. The output pipe is not closed here, so nothing the
    // shell wrote before it exited is lost.
    releaseConsoleAndInput(*st);
  }
  // Any process the shell left behind ends with the job.
  closeHandles({&st->job, &st->thread, &st->process});

  if (waitErr) {
    base::Logf("windows pty process wait failed err=%s exit_code=%lu", waitErr.Message().c_str(),
               static_cast<unsigned long>(exitCode));
  } else {
    base::Logf("windows pty process exited exit_code=%lu", static_cast<unsigned long>(exitCode));
  }
  st->done.TrySend(waitErr);
  st->done.Close();
  handlesReleased(*st);
}

void debugWindowsLogf(size_t bytes, const base::Error& err) {
  if (!base::DebugLogsEnabled()) return;
  base::Debugf("windows pty input write bytes=%lu err=%s", static_cast<unsigned long>(bytes), err ? err.Message().c_str() : "<nil>");
}

// The shell's input writer, on a thread of its own.
void writeInput(const std::shared_ptr<State>& st) {
  while (st->inputQueue.WaitForInput()) {
    while (std::optional<InputQueue::Pending> front = st->inputQueue.Front()) {
      const std::string_view data = front->Text();
      size_t written = 0;
      base::Error err;
      {
        std::lock_guard<std::mutex> lock(st->writeMu);
        if (!isHandle(st->input)) {
          err = ErrClosed;
        } else {
          // Under the write lock: a CR carried over must follow the order in
          // which the writes reach the console.
          const std::string text = normalizeWindowsPTYInput(data, st->afterCR);
          while (written < text.size()) {
            DWORD n = 0;
            DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - written, 1u << 30));
            if (!WriteFile(st->input, text.data() + written, want, &n, nullptr)) {
              err = base::NewError("write conpty-input: " + systemMessage(GetLastError()));
              break;
            }
            written += n;
          }
        }
      }
      debugWindowsLogf(written, err);
      if (err) {
        st->inputQueue.Fail(err);
        break;
      }
      st->inputQueue.Consume(data.size());
    }
  }
}

class WindowsSession final : public Session {
 public:
  explicit WindowsSession(std::shared_ptr<State> st) : st_(std::move(st)) {}

  ~WindowsSession() override {
    (void)Close();
    st_->abandoned.Raise();
  }

  base::Error Write(std::string_view data) override { return st_->inputQueue.PushAndWait(data, nullptr); }

  boost::asio::awaitable<base::Error> WriteInput(std::string_view data, base::Signal abort) override {
    std::shared_ptr<State> st = st_;  // the queue lives as long as this call
    co_return co_await st->inputQueue.Push(data, nullptr, std::move(abort));
  }

  OutputStream Output() override { return st_->chunks; }

  base::Error Resize(int cols, int rows) override {
    if (cols <= 0 || rows <= 0) return base::Error();
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->closed) return ErrClosed;
    }
    std::lock_guard<std::mutex> lock(st_->consoleMu);
    if (st_->console == nullptr) return ErrClosed;
    HRESULT hr = ResizePseudoConsole(st_->console, COORD{consoleDimension(cols), consoleDimension(rows)});
    if (FAILED(hr)) return resultError(hr);
    return base::Error();
  }

  base::Error Wait() override {
    std::optional<base::Error> v = st_->done.Receive();
    return v ? *v : base::Error();
  }

  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->closed) return ErrClosed;
      st_->closed = true;
      // Under the lock, so the waiter cannot release the handles meanwhile.
      if (st_->job != nullptr) TerminateJobObject(st_->job, 1);
      if (st_->process != nullptr) TerminateProcess(st_->process, 1);
    }
    releaseConsoleAndInput(*st_);
    return base::Error();
  }

 private:
  std::shared_ptr<State> st_;
};

std::mutex jobFaultMu;  // guards jobFault
job_fault_func jobFault;

// False (with the last error set as the system would) when a test fails the step.
bool jobStepAllowed(JobStep step) {
  job_fault_func fault;
  {
    std::lock_guard<std::mutex> lock(jobFaultMu);
    fault = jobFault;
  }
  if (!fault || fault(step)) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// A job that ends every process in it when its last handle closes: the shell
// and everything it started go when the session ends, and also when the agent
// itself ends without closing anything.
HANDLE createKillOnCloseJob() {
  if (!jobStepAllowed(JobStep::kCreate)) return nullptr;
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// The agent's environment block without the variables that hold its
// secrets: anything a shell can print reaches every viewer and the replay.
// Names compare without regard to case, as Windows compares them.
std::vector<wchar_t> shellEnvironment() {
  std::vector<wchar_t> block;
  LPWCH env = GetEnvironmentStringsW();
  if (env == nullptr) return block;
  for (const wchar_t* entry = env; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view kv(entry);
    // Entries such as "=C:=C:\dir" begin with '='; their name is never a secret.
    const size_t eq = kv.find(L'=', 1);
    std::string name;
    for (wchar_t c : kv.substr(0, eq)) {
      name.push_back(c < 0x80 ? static_cast<char>(c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c) : '?');
    }
    if (base::isSecretEnvironmentVariable(name)) continue;
    block.insert(block.end(), kv.begin(), kv.end());
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(env);
  block.push_back(L'\0');
  if (block.size() == 1) block.push_back(L'\0');  // an empty block ends in two NULs
  return block;
}

base::Error startPseudoConsoleProcess(const Config& cfg, HPCON console, HANDLE job, HANDLE& process,
                                      HANDLE& thread) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return lastError();
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{list};

  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof(HPCON), nullptr,
                                 nullptr)) {
    return lastError();
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  // Null standard handles: the shell talks only to the pseudo console.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.lpAttributeList = list;

  base::Result<std::u16string> line = utf16FromUTF8(windowsCommandLine(cfg));
  if (!line.ok()) return line.error();
  std::wstring commandLine(line->begin(), line->end());

  // Suspended until it is in the job, so nothing it starts can escape it.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  std::vector<wchar_t> environment = shellEnvironment();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags,
                      environment.empty() ? nullptr : environment.data(), nullptr, &si.StartupInfo, &pi)) {
    return lastError();
  }
  // Outside the job, closing the slot would leave whatever the shell starts
  // running: the shell never runs a single instruction there.
  if (!jobStepAllowed(JobStep::kAssign) || !AssignProcessToJobObject(job, pi.hProcess)) {
    base::Error err = base::NewError("assign shell to job: " + systemMessage(GetLastError()));
    TerminateProcess(pi.hProcess, 1);
    // Gone before the caller hears of the failure.
    WaitForSingleObject(pi.hProcess, static_cast<DWORD>(kSuspendedShellEndWait.count()));
    closeHandles({&pi.hThread, &pi.hProcess});
    base::Logf("windows pty shell not started err=%s", err.Message().c_str());
    return err;
  }
  if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    base::Error err = base::NewError("resume shell: " + systemMessage(GetLastError()));
    TerminateJobObject(job, 1);
    WaitForSingleObject(pi.hProcess, static_cast<DWORD>(kSuspendedShellEndWait.count()));
    closeHandles({&pi.hThread, &pi.hProcess});
    return err;
  }
  process = pi.hProcess;
  thread = pi.hThread;
  return base::Error();
}

// The shell's end is awaited by the system's wait pool, which waits for many
// handles per thread, rather than by a thread of ours per shell. The wait
// holds its own copy of the process handle; whoever of the callback and the
// registration finishes last lets go of the wait and the copy.
struct ProcessWait {
  std::shared_ptr<State> st;
  HANDLE process = nullptr;  // the copy the wait is on
  HANDLE wait = nullptr;
  std::atomic<int> holders{2};

  void release() {
    if (holders.fetch_sub(1) != 1) return;
    // Non-blocking: this may run inside the wait's own callback.
    UnregisterWaitEx(wait, nullptr);
    CloseHandle(process);
    delete this;
  }
};

VOID CALLBACK onProcessEnded(PVOID context, BOOLEAN) {
  auto* w = static_cast<ProcessWait*>(context);
  processEnded(w->st, base::Error());
  w->release();
}

// False when the wait could not be set up (nothing is left registered).
bool awaitProcessEnd(const std::shared_ptr<State>& st) {
  auto* w = new ProcessWait{st};
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, st->process, self, &w->process, SYNCHRONIZE, FALSE, 0)) {
    delete w;
    return false;
  }
  if (!RegisterWaitForSingleObject(&w->wait, w->process, onProcessEnded, w, INFINITE,
                                   WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
    CloseHandle(w->process);
    delete w;
    return false;
  }
  w->release();
  return true;
}

bool startThread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

base::Result<std::shared_ptr<Session>> startWindowsSession(const Config& cfg) {
  // Taken before anything is made, so a refused start costs nothing; every
  // failure below gives it back with the local (or with the state).
  ShellPlace place;
  if (base::Error err = place.Take()) return err;
  if (cfg.Prepare) {
    if (base::Error err = cfg.Prepare()) return err;
  }
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (base::Error err = createPipe(inRead, inWrite)) return err;
  if (base::Error err = createPipe(outRead, outWrite)) {
    closeHandles({&inRead, &inWrite});
    return err;
  }

  COORD size{consoleDimension(defaultDimension(cfg.Cols, kDefaultCols)),
             consoleDimension(defaultDimension(cfg.Rows, kDefaultRows))};
  HPCON console = nullptr;
  HRESULT hr = CreatePseudoConsole(size, inRead, outWrite, 0, &console);
  if (FAILED(hr)) {
    closeHandles({&inRead, &inWrite, &outRead, &outWrite});
    return resultError(hr);
  }
  // The console holds its own copies of its two ends.
  closeHandles({&inRead, &outWrite});

  HANDLE job = createKillOnCloseJob();
  if (job == nullptr) {
    base::Error err = base::NewError("create shell job: " + systemMessage(GetLastError()));
    ClosePseudoConsole(console);
    closeHandles({&inWrite, &outRead});
    base::Logf("windows pty shell not started err=%s", err.Message().c_str());
    return err;
  }
  HANDLE process = nullptr, thread = nullptr;
  if (base::Error err = startPseudoConsoleProcess(cfg, console, job, process, thread)) {
    ClosePseudoConsole(console);
    closeHandles({&inWrite, &outRead, &job});
    return err;
  }

  auto st = std::make_shared<State>();
  st->place = std::move(place);
  st->process = process;
  st->thread = thread;
  st->job = job;
  st->console = console;
  st->input = inWrite;
  st->output = outRead;

  // The writer first: should the reader not start, failing the queue ends it.
  if (!startThread([st] { writeInput(st); }) || !startThread([st] { readOutput(st); })) {
    if (st->job != nullptr) TerminateJobObject(st->job, 1);
    TerminateProcess(st->process, 1);
    releaseConsoleAndInput(*st);
    closeHandles({&st->output, &st->job, &st->thread, &st->process});
    return base::NewError("start input writer or output reader: not enough resources");
  }
  if (!awaitProcessEnd(st)) {
    // The reader owns the output pipe now; it ends once the console is gone.
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->closed = true;
      if (st->job != nullptr) TerminateJobObject(st->job, 1);
      TerminateProcess(st->process, 1);
    }
    releaseConsoleAndInput(*st);
    WaitForSingleObject(st->process, INFINITE);
    closeHandles({&st->job, &st->thread, &st->process});
    return base::NewError("start process waiter: not enough resources");
  }
  return std::shared_ptr<Session>(std::make_shared<WindowsSession>(st));
}

base::Result<std::shared_ptr<Session>> Start(const Config& cfg) { return startWindowsSession(cfg); }

void SetJobFaultForTest(job_fault_func fault) {
  std::lock_guard<std::mutex> lock(jobFaultMu);
  jobFault = std::move(fault);
}

}  // namespace pty

#endif  // _WIN32
