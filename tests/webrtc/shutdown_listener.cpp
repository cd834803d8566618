// Linked into every test program here: once the last test has run, the event
// loop and libnice's loop are shut down before main returns, as the agent's
// main does, so that no handler still in a handshake or timer meets the exit
// handlers. At the program's end rather than in an environment's TearDown:
// with --gtest_repeat the tests run again after a TearDown.
#include <gtest/gtest.h>

#include "internal/webrtc/shutdown.hpp"

namespace {

class ShutdownAtProgramEnd : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override { webrtc::ShutdownThreads(); }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ShutdownAtProgramEnd);
  return true;
}();

}  // namespace
