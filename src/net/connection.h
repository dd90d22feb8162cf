// One accepted connection: reads requests one after another, hands each to the
// handler with a response writer, and decides whether the connection stays
// open. Refused heads are answered with their fixed bytes. The only time
// limits are those of closing (net/linger.h); an idle connection waits for
// its next request as long as the peer keeps it.
#pragma once

#include <string>

#include "http/handler.h"
#include "net/exchange.h"
#include "net/output.h"
#include "net/socket.h"

namespace net {

// Starts serving `socket` on its executor, until the peer closes it, a read or
// write fails, or an answer ends the connection. A handler that throws is
// contained here: the fault is logged with a stack trace and only this
// connection is closed. `pools` are those of the socket's loop.
void serve_connection(Socket socket, std::string peer, const http::Handler& handler,
                      LoopPools& pools);

}  // namespace net
