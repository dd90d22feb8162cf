// The coroutine type of handlers and body I/O. Handlers are coroutines that run
// on the connection's event loop; this header is all of Asio they need to see.
//
// g++ 12 miscompiles a co_await inside the condition of an if or while, or in
// an operand of && or || (the program crashes when it resumes). Always await
// into a local first:  const bool ok = co_await w.write(s); if (!ok) ...
// scripts/check-source.sh refuses the pattern.
#pragma once

#include <asio/awaitable.hpp>

namespace http {

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace http
