// Lingering close: how a connection that the server ends after an answer
// closes when bytes of the peer may still be unread. Closing a socket with
// unread bytes makes the kernel send a reset, which throws away whatever of
// the answer is still on its way to the peer; so the sending side is shut
// first (the peer sees the answer end at once) and what arrives is dropped
// for a while before the close.
#pragma once

#include <chrono>
#include <cstddef>

#include "http/task.h"
#include "net/pool.h"
#include "net/socket.h"

namespace net {

// The two time limits of the server, both on closing: a connection closed
// with bytes of the peer unread stays half-open this long at most...
inline constexpr std::chrono::milliseconds kLingeringCloseLimit{2000};
// ...and this long after a 431 answer (a head too large), whose sender is
// likely to go on sending.
inline constexpr std::chrono::milliseconds kTooLargeHeadCloseLimit{500};
// At most this much of what arrives while lingering is read and dropped.
inline constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;

// Reads and drops what arrives on `socket` (whose sending side is shut) until
// the peer closes, `limit` has passed, the socket fails or kMaxLingerBytes
// were dropped. Room for the dropped bytes is a block of `scratch`, held
// only while reading.
http::Task<void> drain_until_peer_closes(Socket& socket, std::chrono::milliseconds limit,
                                         BlockList& scratch);

}  // namespace net
