// Shared-session costs with a scripted shell:
//  - fan-out: time per chunk for the fan-out task to take a chunk from the
//    shell and offer it to 1, 10 and 100 attached streams (each drained by a
//    reader thread), and how many chunks the readers received. Both the wall
//    time and the event loop's CPU time (the fan-out runs there) are printed:
//    on a busy machine the first mostly measures waiting for a core, the
//    second the work.
//  - first screen: time from Output() on a session holding 2000 chunks until
//    the new stream delivers its first message, the picture of the screen
//    drawn from them, and that picture's size.
//
//   terminal_fanout_bench [chunks] [first-screen rounds]
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/loop.hpp"
#include "internal/base/signal.hpp"
#include "internal/terminal/registered_session.hpp"
#include "internal/terminal/session_limits.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using terminal::OutputChunk;
using terminal::OutputStream;

// Its output is emitted by the bench once the streams are attached. Output()
// never blocks: it is called from the event loop.
class ScriptedShell : public terminal::PTYSession {
 public:
  explicit ScriptedShell(size_t capacity) : out_(capacity) {}
  void Emit(OutputChunk c) { out_.Send(std::move(c)); }
  void End() { out_.Close(); }
  size_t Queued() const { return out_.Size(); }
  base::Error Close() override {
    out_.Close();
    return base::Error();
  }
  OutputStream Output() override { return out_; }
  base::Error Resize(int, int) override { return base::Error(); }
  base::Error Wait() override { return base::Error(); }
  base::Error Write(std::string_view) override { return base::Error(); }

 private:
  OutputStream out_;
};

// Nanoseconds this process's threads called `name` have run on a CPU so far.
double cpuNanos(const std::string& name) {
  double total = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string dir = std::string("/proc/self/task/") + e->d_name;
      std::ifstream f(dir + "/comm");
      std::string comm;
      if (!std::getline(f, comm) || comm != name) continue;
      std::ifstream stat(dir + "/schedstat");
      double ns = 0;
      stat >> ns;
      total += ns;
    }
    ::closedir(d);
  }
  return total;
}

void fanOut(size_t streams, size_t chunks) {
  auto shell = std::make_shared<ScriptedShell>(chunks);
  auto chunk = std::make_shared<const std::string>(1024, 'x');
  auto s = *terminal::newRegisteredSession(shell);

  std::atomic<size_t> received{0};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < streams; i++) {
    OutputStream out = s->Output();
    readers.emplace_back([out, &received]() mutable {
      size_t n = 0;
      while (out.Receive()) n++;
      received += n;
    });
  }
  auto t0 = Clock::now();
  const double cpu0 = cpuNanos(base::kLoopThreadName);
  for (size_t i = 0; i < chunks; i++) shell->Emit(chunk);
  // Done once the shell's queue is empty and the loop has stopped using the
  // CPU (the fan-out then waits for the next chunk that never comes).
  double cpu = cpu0;
  auto end = t0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double now = cpuNanos(base::kLoopThreadName);
    if (shell->Queued() == 0 && now == cpu) break;
    if (now != cpu) end = Clock::now();
    cpu = now;
  }
  double seconds = std::chrono::duration<double>(end - t0).count();
  cpu -= cpu0;
  shell->End();
  for (auto& r : readers) r.join();
  std::printf("fan-out %3zu streams: %8.0f ns/chunk wall, %6.0f ns/chunk loop CPU  (%zu chunks, %.3f s; "
              "readers got %.1f%%)\n",
              streams, seconds * 1e9 / chunks, cpu / chunks, chunks, seconds,
              100.0 * received.load() / (double(chunks) * streams));
}

// A new attachment to a shell whose replay is full: time until its first
// message, the picture of the screen drawn from the replay, for replays of
// 2000 chunks of a given size (one line each, as a shell prints them).
void picture(size_t chunkBytes, int rounds) {
  auto shell = std::make_shared<ScriptedShell>(terminal::maxReplayChunks);
  auto s = *terminal::newRegisteredSession(shell);
  OutputStream witness = s->Output();
  for (size_t i = 0; i < terminal::maxReplayChunks; i++) {
    std::string line = std::to_string(i) + " ";
    line += std::string(chunkBytes > line.size() + 2 ? chunkBytes - line.size() - 2 : 0, 'y');
    line += "\r\n";
    shell->Emit(std::make_shared<const std::string>(std::move(line)));
    witness.Receive();
  }
  std::vector<double> micros;
  size_t bytes = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    OutputStream out = s->Output();
    auto first = out.Receive();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (first && *first) bytes = (*first)->size();
    s->ReleaseOutput(out);
  }
  std::sort(micros.begin(), micros.end());
  std::printf("first screen after %zu chunks of %zu bytes: median %.0f us, best %.0f us, worst %.0f us, "
              "%zu bytes before live output (%d rounds)\n",
              terminal::maxReplayChunks, chunkBytes, micros[micros.size() / 2], micros.front(), micros.back(), bytes,
              rounds);
  s->ReleaseOutput(witness);
  shell->End();
}

}  // namespace

int main(int argc, char** argv) {
  size_t chunks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  // Fewer chunks for many streams keeps the run short on a small machine.
  for (size_t streams : {1, 10, 100}) fanOut(streams, streams > 10 ? chunks / 10 : chunks);
  for (size_t bytes : {80, 1000, 4096}) picture(bytes, bytes > 1000 ? std::max(1, rounds / 10) : rounds);
  return 0;
}
