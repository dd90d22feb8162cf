// The coroutine type of handlers and body I/O. Handlers are coroutines that run
// on the connection's event loop; this header is all of Asio they need to see.
#pragma once

#include <asio/awaitable.hpp>

namespace server {

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace server
