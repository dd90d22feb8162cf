// The socket type of a connection and the bookkeeping its edge-triggered
// waits need. Only net/ includes this.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace net {

// A socket bound to its loop's own executor type: smaller than one with a
// type-erased executor, which matters for many idle connections.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// What a connection knows about its socket's readiness. Sockets are
// registered with the loop edge-triggered: an event is raised when bytes (or
// the end of stream) arrive, not while they wait unread. So a wait for bytes
// may start only when a read has just said EAGAIN (`drained`) and the
// connection has not waited on the loop since (`waited`: any wait, for
// reading or writing, lets the loop take events, and may take the edge of
// bytes that came meanwhile). A short read proves nothing: an end-of-stream
// may sit behind its bytes.
struct Readiness {
  bool drained = false;
  bool waited = false;
  // A wait for bytes started now would see every byte that comes.
  bool may_wait_for_bytes() const { return drained && !waited; }
};

}  // namespace net
