// Waiting for the first of several channels and signals, blocking and on the
// shared loop: which case wins, the close as readiness, losers withdrawn
// from their sources, and no item lost between selects.
#include "internal/base/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/base/loop.hpp"

namespace {

namespace asio = boost::asio;
using base::Channel;
using base::SelectCase;
using base::Signal;

constexpr auto kDeadline = std::chrono::seconds(10);

// The two forms behind one call, so every table runs through both.
enum class Form { kBlocking, kAwaitable };

int selectWith(Form form, std::vector<SelectCase> cases) {
  if (form == Form::kBlocking) return base::Select(cases);
  // Awaited by a coroutine on a strand of the shared loop, as the loop's users do.
  std::future<int> f = asio::co_spawn(
      base::Loop::Shared().MakeStrand(),
      [cases = std::move(cases)]() mutable -> asio::awaitable<int> {
        co_return co_await base::AsyncSelect(std::move(cases), asio::use_awaitable);
      },
      asio::use_future);
  EXPECT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  return f.get();
}

// Wraps a case so that the test can see whether its registration still lives
// in the source: the registered callback owns a token, and a source drops the
// callback when the registration is withdrawn.
struct Tracked {
  struct Tokens {
    std::mutex mu;
    std::vector<std::weak_ptr<int>> list;
  };
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();

  SelectCase Wrap(SelectCase inner) {
    auto toks = tokens;
    return SelectCase{[inner, toks](std::function<void()> fire) {
                        auto token = std::make_shared<int>(0);
                        {
                          std::lock_guard<std::mutex> lock(toks->mu);
                          toks->list.push_back(token);
                        }
                        return inner.Arm([fire = std::move(fire), token] { fire(); });
                      },
                      inner.Disarm};
  }
  size_t Armed() const {
    std::lock_guard<std::mutex> lock(tokens->mu);
    return tokens->list.size();
  }
  bool AllWithdrawn() const {
    std::lock_guard<std::mutex> lock(tokens->mu);
    for (const auto& t : tokens->list) {
      if (!t.expired()) return false;
    }
    return true;
  }
};

TEST(Select, TheFirstReadyCaseInOrderWinsAndClosedIsReadable) {
  struct Case {
    const char* name;
    // Sets up the sources: a = channel 0, b = channel 1, s = signal 2.
    std::function<void(Channel<int>&, Channel<int>&, Signal&)> setUp;
    int want;
  };
  const std::vector<Case> cases = {
      {"item in the first", [](Channel<int>& a, Channel<int>&, Signal&) { a.TrySend(1); }, 0},
      {"item in the second", [](Channel<int>&, Channel<int>& b, Signal&) { b.TrySend(1); }, 1},
      {"signal raised", [](Channel<int>&, Channel<int>&, Signal& s) { s.Raise(); }, 2},
      {"second closed", [](Channel<int>&, Channel<int>& b, Signal&) { b.Close(); }, 1},
      {"all ready: order decides",
       [](Channel<int>& a, Channel<int>& b, Signal& s) {
         b.TrySend(1);
         s.Raise();
         a.Close();
       },
       0},
      {"second and signal ready",
       [](Channel<int>&, Channel<int>& b, Signal& s) {
         s.Raise();
         b.TrySend(2);
       },
       1},
  };
  for (Form form : {Form::kBlocking, Form::kAwaitable}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (form == Form::kBlocking ? " blocking" : " awaitable"));
      Channel<int> a(1), b(1);
      Signal s;
      c.setUp(a, b, s);
      Tracked t;
      EXPECT_EQ(selectWith(form, {t.Wrap(base::Readable(a)), t.Wrap(base::Readable(b)), t.Wrap(base::Raised(s))}),
                c.want);
      // Whatever was ready at the call ran at once and was dropped there;
      // the others were withdrawn.
      EXPECT_TRUE(t.AllWithdrawn());
    }
  }
}

// A case that becomes ready while the select waits wins, and the losers'
// registrations are gone from their sources once the select is over: a
// later item or raise finds nobody to call, and the item is still there.
TEST(Select, LaterReadinessWinsAndTheLosersAreWithdrawn) {
  for (Form form : {Form::kBlocking, Form::kAwaitable}) {
    for (int ready = 0; ready < 4; ++ready) {
      SCOPED_TRACE(std::to_string(ready) + (form == Form::kBlocking ? " blocking" : " awaitable"));
      Channel<int> in(1);
      Channel<int> out(1);
      ASSERT_EQ(out.TrySend(0), base::SendStatus::kSent);  // full: not writable until taken
      Signal s;
      Signal never = Signal::Never();
      Tracked losers;
      std::vector<SelectCase> cases;
      auto add = [&](int i, SelectCase c) { cases.push_back(i == ready ? std::move(c) : losers.Wrap(std::move(c))); };
      add(0, base::Readable(in));
      add(1, base::Writable(out));
      add(2, base::Raised(s));
      add(3, base::Raised(never));
      std::future<int> got = std::async(std::launch::async, [&] { return selectWith(form, cases); });
      // Nothing is ready yet; wait until every case is armed before making
      // one ready, so the wake-up comes through a registration.
      const auto until = std::chrono::steady_clock::now() + kDeadline;
      while (losers.Armed() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      ASSERT_EQ(losers.Armed(), 3u);
      switch (ready) {
        case 0: in.TrySend(7); break;
        case 1: out.TryReceive(); break;
        case 2: s.Raise(); break;
        case 3: {
          // The never-raised signal cannot win; give it up by closing instead.
          in.Close();
          break;
        }
      }
      ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
      EXPECT_EQ(got.get(), ready == 3 ? 0 : ready);
      // Every trigger above ran its callbacks on this thread, so even the
      // winner's registration is gone by now.
      EXPECT_TRUE(losers.AllWithdrawn());
      // The losers' sources still work and keep what they are given.
      if (ready != 0 && ready != 3) {
        ASSERT_EQ(in.TrySend(9), base::SendStatus::kSent);
        EXPECT_EQ(in.TryReceive(), std::optional<int>(9));
      }
    }
  }
}

TEST(Select, DeadlineAndNoCases) {
  Channel<int> ch(1);
  EXPECT_EQ(base::Select({base::Readable(ch)}, base::Clock::now() + std::chrono::milliseconds(20)), -1);
  EXPECT_EQ(ch.TrySend(1), base::SendStatus::kSent);  // the expired registration is gone
  EXPECT_EQ(base::Select({}), -1);
  EXPECT_EQ(selectWith(Form::kAwaitable, {}), -1);
}

// Takes from whichever of two channels a select picked, until both have
// closed; a close counts once the channel is drained.
struct TwoChannelConsumer {
  Channel<int> a, b;
  Signal stop;
  std::vector<int> fromA, fromB;
  bool aOpen = true, bOpen = true;

  bool open() const { return aOpen || bOpen; }
  std::vector<SelectCase> cases() {
    std::vector<SelectCase> c;
    if (aOpen) c.push_back(base::Readable(a));
    if (bOpen) c.push_back(base::Readable(b));
    c.push_back(base::Raised(stop));
    return c;
  }
  void take(int i) {
    const bool isA = aOpen && i == 0;
    Channel<int>& ch = isA ? a : b;
    if (std::optional<int> v = ch.TryReceive()) {
      (isA ? fromA : fromB).push_back(*v);
    } else if (ch.IsClosed() && !ch.TryReceive()) {
      (isA ? aOpen : bOpen) = false;
    }
  }
};

// A consumer that selects over two channels and takes from the winner gets
// every item of both, in each channel's order, and sees both closes, while
// producers on other threads race it. Items are only taken after the select,
// so one that arrives on the losing side waits for the next round.
TEST(Select, ConsumerSelectingOverTwoChannelsLosesNothing) {
  constexpr int kItems = 2000;
  for (Form form : {Form::kBlocking, Form::kAwaitable}) {
    SCOPED_TRACE(form == Form::kBlocking ? "blocking" : "awaitable");
    Channel<int> a(2), b(2);
    Signal stop;  // never raised here: a third source that must not disturb the others
    std::future<std::pair<std::vector<int>, std::vector<int>>> got;
    if (form == Form::kBlocking) {
      got = std::async(std::launch::async, [a, b, stop] {
        TwoChannelConsumer c{a, b, stop};
        while (c.open()) c.take(base::Select(c.cases()));
        return std::make_pair(c.fromA, c.fromB);
      });
    } else {
      // The same loop as a coroutine on a strand of the shared loop.
      got = asio::co_spawn(
          base::Loop::Shared().MakeStrand(),
          [a, b, stop]() -> asio::awaitable<std::pair<std::vector<int>, std::vector<int>>> {
            TwoChannelConsumer c{a, b, stop};
            while (c.open()) {
              // Named before the await: nothing non-trivial is built inside it.
              std::vector<SelectCase> cases = c.cases();
              c.take(co_await base::AsyncSelect(std::move(cases), asio::use_awaitable));
            }
            co_return std::make_pair(c.fromA, c.fromB);
          },
          asio::use_future);
    }
    auto produce = [](Channel<int> ch) {
      for (int i = 0; i < kItems; ++i) ch.Send(i);
      ch.Close();
    };
    std::thread pa(produce, a), pb(produce, b);
    pa.join();
    pb.join();
    ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
    auto [fromA, fromB] = got.get();
    std::vector<int> want(kItems);
    for (int i = 0; i < kItems; ++i) want[i] = i;
    EXPECT_EQ(fromA, want);
    EXPECT_EQ(fromB, want);
  }
}

}  // namespace
