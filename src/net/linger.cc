/*
 * Alternates non-blocking reads with timed waits until the peer closes, the socket fails or time
 * runs out, dropping whatever arrives.
 */
#include "net/linger.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "net/loop.h"

namespace net {

http::Task<void> drain_until_peer_closes(Socket& socket, LingerLimits limits, BlockList& scratch) {
  const auto end = Loop::Clock::now() + limits.total;
  auto quiet_until = std::min(Loop::Clock::now() + limits.quiet, end);
  std::size_t this_turn = 0;
  while (true) {
    ssize_t n = 0;
    int err = 0;
    {
      // The block's scope ends before either co_await below, so a waiting connection holds none;
      // errno is copied first because releasing the block might change it.
      PooledBlock room(scratch);
      n = socket.read_some(room.data(), room.size());
      if (n < 0) err = errno;
    }
    if (n > 0) {
      const auto now = Loop::Clock::now();
      if (now >= end) co_return;
      // With 30 s in total and 2 s quiet, bytes at 29 s extend the wait by 1 s.
      quiet_until = std::min(now + limits.quiet, end);
      this_turn += static_cast<std::size_t>(n);
      if (this_turn >= kLingerBytesPerTurn) {
        this_turn = 0;
        co_await socket.loop().yield(socket.owner());
      }
      continue;
    }
    if (n == 0) co_return;  // the peer has closed: nothing more can come
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return;
    socket.read_drained();
    this_turn = 0;
    const bool readable = co_await socket.loop().readable_until(socket, quiet_until);
    if (!readable) co_return;  // time is up
  }
}

}  // namespace net
