// Starts a shell session, prints the shell's process id and ends at once
// without closing anything, the way a crashing agent would.
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "internal/pty/session.hpp"

int main(int argc, char** argv) {
  pty::Config cfg;
  cfg.Shell = argc > 1 ? argv[1] : "/bin/sh";
  for (int i = 2; i < argc; i++) cfg.Args.push_back(argv[i]);
  auto started = pty::Start(cfg);
  if (!started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.error().Message().c_str());
    return 2;
  }
  std::shared_ptr<pty::Session> s = *started;
  (void)s->Write("echo PID=$$\r");
  pty::OutputStream out = s->Output();
  std::string text;
  std::regex re("PID=([0-9]+)");
  std::smatch m;
  while (!std::regex_search(text, m, re)) {
    std::optional<pty::OutputChunk> chunk = out.Receive();
    if (!chunk) return 3;
    text += **chunk;
  }
  std::printf("%s\n", m[1].str().c_str());
  std::fflush(stdout);
  ::_exit(0);
}
