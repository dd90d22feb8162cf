// Lingering close: how a connection that the server ends after an answer
// closes when bytes of the peer may still be unread. Closing a socket with
// unread bytes makes the kernel send a reset, which throws away whatever of
// the answer is still on its way to the peer (and fails the peer's own
// write of the rest of its request); so the sending side is shut first (the
// peer sees the answer end at once) and what arrives is dropped until the
// peer closes too, or a time limit passes.
#pragma once

#include <chrono>
#include <cstddef>

#include "http/task.h"
#include "net/pool.h"
#include "net/socket.h"

namespace net {

// The server's only time limits, both on closing: how long a connection may
// linger in all, and how long without a byte arriving. Whatever the peer
// sends within them is read and dropped, however much it is: a client that
// uploads a large body the server did not want must still get to the end of
// its upload and read the answer, or a proxy in front counts a failure.
struct LingerLimits {
  std::chrono::milliseconds total;
  std::chrono::milliseconds quiet;
};
inline constexpr LingerLimits kLingeringClose{std::chrono::seconds(30), std::chrono::seconds(2)};
// After a 431 answer (a head too large), whose sender is likely to go on
// sending: 500 ms in all.
inline constexpr LingerLimits kTooLargeHeadClose{std::chrono::milliseconds(500),
                                                 std::chrono::milliseconds(500)};
// A drain that always finds bytes gives way to the loop's other connections
// after this many.
inline constexpr std::size_t kLingerBytesPerTurn = 64 * 1024;

// Reads and drops what arrives on `socket` (whose sending side is shut) until
// the peer closes, the socket fails, `limits.total` has passed since the
// call (checked whenever bytes come), or `limits.quiet` passes without a
// byte. Room for the dropped bytes is a block of `scratch`, held only while
// reading.
http::Task<void> drain_until_peer_closes(Socket& socket, LingerLimits limits, BlockList& scratch);

}  // namespace net
