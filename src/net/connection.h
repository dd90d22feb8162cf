// One accepted connection: reads requests one after another, hands each to the
// handler with a response writer, frames and writes the answers, and decides
// whether the connection stays open. Refusals before routing are answered
// here with their fixed bytes. No time limits apply anywhere.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "http/handler.h"
#include "http/task.h"

namespace net {

// A file body up to this many bytes is read into memory and leaves in the
// same write as the header before it; a longer one goes by sendfile(2). For a
// 1 KiB file the copy costs less than sendfile's page splicing; at 16 KiB the
// two copies (into memory, into the socket) already cost more.
inline constexpr std::uint64_t kFileInWriteMax = 4096;

// A socket bound to its loop's own executor type: smaller than one with a
// type-erased executor, which matters for many idle connections.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Starts serving `socket` on its executor, until the peer closes it, a read or write fails, or an
// answer ends the connection. A handler that throws is contained here: the
// fault is logged with a stack trace and only this connection is closed.
void serve_connection(Socket socket, std::string peer, const http::Handler& handler);

}  // namespace net
