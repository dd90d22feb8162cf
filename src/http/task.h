// The coroutine type of handlers and body I/O. A Task is lazy: it starts when
// it is awaited, and an exception thrown inside it leaves through the co_await
// of its awaiter. A task that ends without waiting lets its awaiter go on
// without a suspension, so a loop of such awaits (a body read in many small
// pieces already buffered) uses no stack; one that ends after a wait passes
// control straight back to its awaiter (symmetric transfer). Handlers run on
// the connection's event loop; they see only this.
//
// g++ 12 miscompiles a co_await inside the condition of an if or while, or in
// an operand of && or || (the program crashes when it resumes). Always await
// into a local first:  const bool ok = co_await w.write(s); if (!ok) ...
// scripts/check-source.sh refuses the pattern.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/loop_memory.h"

namespace http {

// The frames of tasks come from the frame cache of the thread's event loop
// (base/loop_memory.h), or from the heap on a thread without one.

// Where a coroutine that waits for something outside its loop is resumed: the
// event loop of its thread. post() may be called from any thread; `fn` runs
// on the executor's own thread, never inside post().
class Executor {
 public:
  virtual void post(std::function<void()> fn) = 0;
  // The executor of the calling thread, or null.
  static Executor*& current();

 protected:
  ~Executor() = default;
};

namespace detail {

// Builds with assertions (every build the tests run in) check each await: a
// task is awaited as an rvalue only, through an awaiter of its own, so that
// `co_await t` of a named task does not compile; and never empty. Release
// builds compile the same code with the task as its own awaiter and no
// checks: g++ keeps a separate awaiter in the frame for every co_await, a few
// instructions each, which every request would pay.
#ifdef NDEBUG
inline constexpr bool kTasksChecked = false;
#else
inline constexpr bool kTasksChecked = true;
#endif

// Stops the process: a task was awaited that holds nothing.
[[noreturn]] void awaited_empty_task() noexcept;

struct PromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  // Set while the awaiter is still inside the call that started the task:
  // ending then, the task only says so, and the awaiter does not suspend.
  bool* ended_inline = nullptr;
  std::exception_ptr error;

  static void* operator new(std::size_t size) { return base::allocate_frame(size); }
  static void operator delete(void* p, std::size_t size) { base::free_frame(p, size); }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      if (p.ended_inline != nullptr) {
        *p.ended_inline = true;
        return std::noop_coroutine();
      }
      return p.continuation;
    }
    void await_resume() noexcept {}
  };
  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  template <class U = T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() noexcept {}
};

}  // namespace detail

// A Task is a coroutine, or (made by ready()) a value known at once: a
// function whose usual path does not wait returns ready() on that path and a
// coroutine only on the other, so that the usual path costs no frame.
//
// A task is awaited once, as an rvalue (co_await f(), co_await std::move(t)).
// Awaiting an empty task (moved from, or awaited already: its frame has
// ended, or its ready value was handed over) stops the process with a message
// instead of resuming an ended frame or reading a moved-out value, in builds
// with assertions (detail::kTasksChecked). The frame is freed with the task.
// Destroying a task that waits destroys its frame and, through it, the chain
// of tasks that frame awaits: each wait cleans up after itself (a wait for
// bytes with a time limit takes the limit back from its loop).
template <class T = void>
class [[nodiscard]] Task {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  template <class U = Value>
  static Task ready(U&& v) {
    Task t;
    t.ready_.emplace(std::forward<U>(v));
    return t;
  }
  static Task ready()
    requires std::is_void_v<T>
  {
    return ready(true);
  }

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})), ready_(std::move(other.ready_)) {
    other.ready_.reset();
  }
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
      ready_ = std::move(other.ready_);
      other.ready_.reset();
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  // A task made by ready(): it holds its value and no frame (the usual path
  // that costs none; tests tell it from a coroutine by this).
  bool await_ready() const noexcept { return !h_; }

#ifdef NDEBUG
  bool await_suspend(std::coroutine_handle<> awaiter) noexcept { return start(awaiter); }
  T await_resume() { return result(); }
#else
  // Only an rvalue is awaited: `co_await t` of a named task does not compile.
  struct Awaiter {
    Task* task;
    bool await_ready() const noexcept { return task->await_ready(); }
    bool await_suspend(std::coroutine_handle<> awaiter) noexcept { return task->start(awaiter); }
    T await_resume() { return task->result(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{this}; }
#endif

 private:
  bool start(std::coroutine_handle<> awaiter) noexcept {
    if (detail::kTasksChecked && h_.done()) detail::awaited_empty_task();
    auto& p = h_.promise();
    bool ended = false;
    p.continuation = awaiter;
    p.ended_inline = &ended;
    h_.resume();
    if (ended) return false;  // done already: the awaiter goes on at once
    // It waits for something; whatever resumes it later resumes the awaiter
    // when it ends.
    p.ended_inline = nullptr;
    return true;
  }
  T result() {
    if (!h_) {
      // A ready value is handed over once.
      if (detail::kTasksChecked && !ready_) detail::awaited_empty_task();
      if constexpr (std::is_void_v<T>) {
        if (detail::kTasksChecked) ready_.reset();
        return;
      } else {
        if (!detail::kTasksChecked) return std::move(*ready_);
        T v = std::move(*ready_);
        ready_.reset();
        return v;
      }
    }
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
  std::optional<Value> ready_;  // the value of a ready() task
};

// The answers that a connection has made and holds back (so that several
// leave in one write), seen from the code of that connection: before a
// coroutine waits for something outside its loop, whatever holds answers is
// told to send them, since the peer may be waiting for them and the wait may
// be long. The event loop marks whose coroutines it resumes (ResumingFor).
class HeldAnswers {
 public:
  // Sends what is held and lifts any cork; a failure shows in the next write.
  virtual Task<void> send_held() = 0;
  // The holder whose coroutine runs now on the calling thread, or null.
  static HeldAnswers*& running();

 protected:
  ~HeldAnswers() = default;
};

// While alive, `held` is HeldAnswers::running() of the calling thread: made
// around each resumption of a connection's coroutine.
class ResumingFor {
 public:
  explicit ResumingFor(HeldAnswers* held) : saved_(HeldAnswers::running()) {
    HeldAnswers::running() = held;
  }
  ~ResumingFor() { HeldAnswers::running() = saved_; }
  ResumingFor(const ResumingFor&) = delete;
  ResumingFor& operator=(const ResumingFor&) = delete;

 private:
  HeldAnswers* saved_;
};

// A coroutine that starts at once and frees itself when it ends: the root of
// a chain of tasks that nothing awaits. It must not throw.
struct Detached {
  struct promise_type {
    static void* operator new(std::size_t size) { return base::allocate_frame(size); }
    static void operator delete(void* p, std::size_t size) { base::free_frame(p, size); }
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

namespace detail {

inline Detached run_detached(Task<void> task) {
  co_await std::move(task);
}

// Runs posted functions on the thread that waits for a task.
class WaitingExecutor final : public Executor {
 public:
  void post(std::function<void()> fn) override {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    ready_.notify_one();
  }
  void run_one() {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty(); });
      fn = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    fn();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::function<void()>> queue_;
};

}  // namespace detail

// Starts `task` on the calling thread; it runs until its first wait, and its
// frame is freed when it ends. It must not throw.
inline void spawn(Task<void> task) {
  detail::run_detached(std::move(task));
}

// Runs `task` on the calling thread until it ends, and returns its result
// (or throws its exception). Callbacks of await_callback are run here; the
// task must not wait for a socket. For code that runs outside any loop, such
// as tests of handlers against a fake sink.
template <class T>
T run_to_completion(Task<T> task) {
  detail::WaitingExecutor executor;
  Executor* const saved = std::exchange(Executor::current(), &executor);
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done = false;
  auto wrap = [&](Task<T> t) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
      } else {
        value.emplace(co_await std::move(t));
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  spawn(wrap(std::move(task)));
  while (!done) executor.run_one();
  Executor::current() = saved;
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Suspends the calling coroutine until a value arrives through a callback, for
// work done off the loop (on another thread) that knows nothing of coroutines.
// `start` is called at once with the callback; the callback may be called from
// any thread, or from inside `start`, and must be called exactly once. The
// coroutine then resumes on its own executor (posted there, never inside the
// callback) with the value as the result of the co_await:
//
//   const int answer = co_await http::await_callback<int>(
//       [&](std::function<void(int)> deliver) { worker.ask(question, std::move(deliver)); });
//
// Answers held back by the connection of the caller are sent first. The
// executor must outlive the wait. This is the one place that knows how a
// coroutine is resumed from outside.
template <class T, class Start>
Task<T> await_callback(Start start) {
  struct Awaiter {
    Start& start;
    Executor* executor;
    HeldAnswers* held;
    std::optional<T> value;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      start(std::function<void(T)>([this, h](T v) {
        // The value is stored on the coroutine's own thread, by the posted function.
        executor->post([this, h, v = std::move(v)]() mutable {
          const ResumingFor resuming(held);
          value.emplace(std::move(v));
          h.resume();
        });
      }));
    }
    T await_resume() { return std::move(*value); }
  };
  HeldAnswers* const held = HeldAnswers::running();
  if (held != nullptr) co_await held->send_held();
  Executor* const executor = Executor::current();
  T value = co_await Awaiter{start, executor, held, std::nullopt};
  co_return value;
}

}  // namespace http
