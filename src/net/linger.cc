#include "net/linger.h"

#include <errno.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace net {

using namespace asio::experimental::awaitable_operators;

http::Task<void> drain_until_peer_closes(Socket& socket, std::chrono::milliseconds limit,
                                         BlockList& scratch) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  std::size_t dropped = 0;
  const int fd = socket.native_handle();
  while (dropped < kMaxLingerBytes) {
    ssize_t n = 0;
    int err = 0;
    {
      PooledBlock room(scratch);
      n = ::read(fd, room.data(), room.size());
      if (n < 0) err = errno;
    }
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return;  // the peer has closed: nothing more can come
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return;
    asio::error_code read_ec, timer_ec;
    const auto first =
        co_await (socket.async_wait(asio::socket_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, read_ec)) ||
                  timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (first.index() == 1 || read_ec) co_return;  // time is up, or the socket failed
  }
}

}  // namespace net
