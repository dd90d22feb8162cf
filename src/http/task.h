// The coroutine type of handlers and body I/O. Handlers are coroutines that run
// on the connection's event loop; this header is all of Asio they need to see.
//
// g++ 12 miscompiles a co_await inside the condition of an if or while, or in
// an operand of && or || (the program crashes when it resumes). Always await
// into a local first:  const bool ok = co_await w.write(s); if (!ok) ...
// scripts/check-source.sh refuses the pattern.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace http {

template <class T = void>
using Task = asio::awaitable<T>;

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
// Until the callback is called the coroutine's event loop counts it as
// outstanding work and does not run out of work; the loop must outlive it.
// This is the one place that knows how a coroutine is resumed from outside.
template <class T, class Start>
Task<T> await_callback(Start start) {
  auto initiate = [](auto handler, Start begin) {
    using Handler = decltype(handler);
    auto loop = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    auto held = std::make_shared<Handler>(std::move(handler));
    begin(std::function<void(T)>([held = std::move(held), loop](T value) mutable {
      // Moved into the posted function: the coroutine's handler is then only
      // touched on its own loop.
      asio::post(loop, [h = std::move(held), v = std::move(value)]() mutable {
        std::move (*h)(std::move(v));
      });
    }));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      std::move(initiate), asio::use_awaitable, std::move(start));
}

}  // namespace http
