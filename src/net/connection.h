// One accepted connection: reads requests one after another, hands each to the
// handler with a response writer, and decides whether the connection stays
// open. Refused heads are answered with their fixed bytes. The only time
// limits are those of closing (net/linger.h); an idle connection waits for
// its next request as long as the peer keeps it.
#pragma once

#include <string>

#include "http/handler.h"
#include "net/exchange.h"
#include "net/loop.h"
#include "net/output.h"

namespace net {

// Starts serving the accepted, non-blocking descriptor `fd` on `loop` (called
// on the loop's thread), until the peer closes it, a read or write fails, or
// an answer ends the connection. A handler that throws is contained here: the
// fault is logged with the stack where it was caught (not where it was
// thrown) and only this connection is closed. Whatever else escapes the
// connection's coroutines is logged too and ends this connection alone.
// Its buffers and exchanges come from the loop's pools (LoopPools, in the
// loop's memory). Throws std::system_error (with `fd` closed) when the socket
// cannot join the loop.
void serve_connection(Loop& loop, int fd, std::string peer, const http::Handler& handler);

}  // namespace net
