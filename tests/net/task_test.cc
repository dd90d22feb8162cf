// The coroutine type: lazy start, results and exceptions through co_await,
// long chains without stack growth, and resumption from another thread
// through await_callback.
#include "http/task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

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
