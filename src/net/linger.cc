#include "net/linger.h"

#include <errno.h>
#include <unistd.h>

#include "net/loop.h"

namespace net {

http::Task<void> drain_until_peer_closes(Socket& socket, std::chrono::milliseconds limit,
                                         BlockList& scratch) {
  const auto deadline = Loop::Clock::now() + limit;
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
    socket.read_drained();
    const bool readable = co_await socket.loop().readable_until(socket, deadline);
    if (!readable) co_return;  // time is up
  }
}

}  // namespace net
