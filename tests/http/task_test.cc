// The coroutine type: lazy start, results and exceptions through co_await,
// long chains without stack growth, one await per task, chains destroyed
// while they wait, and resumption from another thread through await_callback.
#include "http/task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/held_task.h"

namespace {

using http::Task;

Task<int> add(int& runs, int a, int b) {
  ++runs;
  co_return a + b;
}

Task<int> fails(int depth) {
  if (depth == 0) throw std::runtime_error("deep fault");
  const int inner = co_await fails(depth - 1);
  co_return inner + 1;
}

Task<void> nothing() {
  co_return;
}

TEST(Task, StartsWhenAwaitedAndReturnsItsValue) {
  int runs = 0;
  Task<int> t = add(runs, 2, 3);
  EXPECT_EQ(runs, 0) << "a task ran before it was awaited";
  EXPECT_EQ(http::run_to_completion(std::move(t)), 5);
  EXPECT_EQ(runs, 1);
  // Never awaited: destroyed without running.
  {
    Task<int> unused = add(runs, 1, 1);
  }
  EXPECT_EQ(runs, 1);
}

// A function that returns a value at once on its usual path, and a coroutine otherwise.
Task<std::string> maybe_wait(bool at_once) {
  if (at_once) return Task<std::string>::ready("at once");
  return []() -> Task<std::string> {
    co_await nothing();
    co_return "after a wait";
  }();
}

TEST(Task, AReadyTaskGivesItsValueWithoutAFrame) {
  const std::string got = http::run_to_completion([]() -> Task<std::string> {
    const std::string a = co_await maybe_wait(true);
    const std::string b = co_await maybe_wait(false);
    co_await Task<void>::ready();
    co_return a + "|" + b;
  }());
  EXPECT_EQ(got, "at once|after a wait");
}

TEST(Task, ExceptionsLeaveThroughEveryAwait) {
  EXPECT_THROW(
      {
        try {
          http::run_to_completion(fails(50));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "deep fault");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Task, AMillionAwaitsInALoopUseNoStack) {
  // A task that ends without waiting lets its awaiter go on where it is:
  // resumed from inside the ended task instead (without a guaranteed tail
  // call, as in unoptimised or sanitized builds), this loop would grow the
  // stack by frames per await and overflow it.
  const int count = http::run_to_completion([]() -> Task<int> {
    int n = 0;
    for (int i = 0; i < 1000000; ++i) {
      co_await nothing();
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(count, 1000000);
}

// Awaiting takes an rvalue: `co_await t` of a named task does not compile.
template <class T>
concept AwaitableAsLvalue = requires(T& t) { t.operator co_await(); };
static_assert(!AwaitableAsLvalue<Task<int>>);
static_assert(requires(Task<int>& t) { std::move(t).operator co_await(); });

// A task holds one result and is awaited once. An empty task, moved from or
// awaited already, stops the process with a message (in builds with
// assertions, which the tests are) instead of resuming an ended frame or
// reading a moved-out value.
Task<int> await_moved_from() {
  int runs = 0;
  Task<int> t = add(runs, 1, 2);
  Task<int> taker = std::move(t);
  const int a = co_await std::move(taker);
  const int b = co_await std::move(t);
  co_return a + b;
}

Task<int> await_an_ended_frame() {
  int runs = 0;
  Task<int> t = add(runs, 1, 2);
  const int a = co_await std::move(t);
  const int b = co_await std::move(t);
  co_return a + b;
}

Task<std::string> await_a_value_handed_over() {
  Task<std::string> t = maybe_wait(true);
  const std::string a = co_await std::move(t);
  const std::string b = co_await std::move(t);
  co_return a + b;
}

TEST(TaskDeathTest, AnEmptyTaskIsRefusedLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const kMessage = "co_await of an empty task";
  EXPECT_DEATH(http::run_to_completion(await_moved_from()), kMessage);
  EXPECT_DEATH(http::run_to_completion(await_an_ended_frame()), kMessage);
  EXPECT_DEATH(http::run_to_completion(await_a_value_handed_over()), kMessage);
}

// Counts the frames of a chain that are destroyed.
struct FrameProbe {
  int* freed;
  ~FrameProbe() { ++*freed; }
};

// Waits until resumed from outside; this test never does.
struct Forever {
  std::coroutine_handle<>* at;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const noexcept { *at = h; }
  void await_resume() const noexcept {}
};

Task<void> chain(int depth, int& freed, std::coroutine_handle<>& at) {
  const FrameProbe probe{&freed};
  if (depth == 0) {
    co_await Forever{&at};
  } else {
    co_await chain(depth - 1, freed, at);
  }
}

TEST(Task, DestroyingAWaitingChainDestroysEveryFrameOfIt) {
  int freed = 0;
  std::coroutine_handle<> at;
  support::HeldTask held = support::HeldTask::start(chain(3, freed, at));
  ASSERT_TRUE(at) << "the chain did not reach its wait";
  EXPECT_FALSE(held.ended());
  EXPECT_EQ(freed, 0);
  held.destroy();
  EXPECT_EQ(freed, 4);  // and the leak checker finds none of the frames
}

TEST(AwaitCallback, ResumesOnTheWaitingThreadWithTheValue) {
  struct Case {
    const char* name;
    bool from_other_thread;
  };
  for (const Case c : {Case{"other thread", true}, Case{"inside start", false}}) {
    SCOPED_TRACE(c.name);
    const auto waiting = std::this_thread::get_id();
    std::thread worker;
    bool start_returned = false;
    const auto [value, resumed_on, after_start] =
        http::run_to_completion([&]() -> Task<std::tuple<std::string, std::thread::id, bool>> {
          std::string v = co_await http::await_callback<std::string>(
              [&](std::function<void(std::string)> deliver) {
                if (c.from_other_thread) {
                  worker = std::thread([d = std::move(deliver)] { d("from afar"); });
                } else {
                  deliver("from afar");
                }
                start_returned = true;
              });
          co_return std::tuple{v, std::this_thread::get_id(), start_returned};
        }());
    if (worker.joinable()) worker.join();
    EXPECT_EQ(value, "from afar");
    EXPECT_EQ(resumed_on, waiting);
    EXPECT_TRUE(after_start) << "the coroutine resumed inside the callback";
  }
}

}  // namespace
