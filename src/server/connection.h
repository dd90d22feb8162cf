// One accepted connection: reads requests one after another, hands each to the
// handler with a response writer, frames and writes the answers, and decides
// whether the connection stays open. Refusals before routing are answered
// here with their fixed bytes. No time limits apply anywhere.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

#include "server/handler.h"
#include "server/task.h"

namespace server {

// Starts serving `socket` on its executor, until the peer closes it, a read or write fails, or an
// answer ends the connection. A handler that throws is contained here: the
// fault is logged with a stack trace and only this connection is closed.
void serve_connection(asio::ip::tcp::socket socket, std::string peer, const Handler& handler);

}  // namespace server
