// The reading side of one connection: the bytes read and not yet used, and
// the reads and waits that bring more. Before any wait the output queue is
// flushed and uncorked, since the peer may wait for those answers. Reads
// count toward the turn's budget of the socket (Socket::spend): one whose
// budget is spent gives way to the loop's other connections before it reads on.
#pragma once

#include <cstddef>

#include "http/task.h"
#include "net/output.h"
#include "net/read_buffer.h"
#include "net/socket.h"

namespace net {

enum class ReadStatus {
  kOk,     // more bytes are buffered
  kEof,    // the peer has closed its side
  kError,  // the socket (Input::read_errno() says how) or a flush failed
  kFull,   // the buffer holds its limit already
  kIdle,   // nothing buffered and nothing to read (only with may_park)
  kWait,   // read_now only: held answers must be flushed, the turn's budget
           // is spent, or bytes must be waited for
};

class Input {
 public:
  // Reads the socket that `out` writes; the read buffer's blocks come from
  // the same pools.
  explicit Input(Output& out) : out_(out), buffer_(out.pools().blocks) {}

  ReadBuffer& buffer() { return buffer_; }
  // Reads more bytes into the buffer, holding at most `max_total`. With
  // `may_park`, an empty buffer and nothing to read gives kIdle instead of a
  // wait, and the buffer's memory is given back: the caller then parks.
  http::Task<ReadStatus> read_more(std::size_t max_total, bool may_park = false);
  // read_more as far as it goes without a wait: kWait when it would flush,
  // give way or wait (the caller then awaits read_more). Most reads end here,
  // without a coroutine.
  ReadStatus read_now(std::size_t max_total, bool may_park = false);
  // Bytes of the peer may be left that the server never read: buffered, or
  // queued in the socket.
  bool may_have_unread_bytes();
  // The errno of the read of the socket that gave the last kError; 0 when
  // that kError was a write of held answers that failed (a flush, or the
  // answers sent before giving way).
  int read_errno() const { return read_errno_; }

 private:
  Socket& socket() const { return out_.socket(); }

  Output& out_;
  ReadBuffer buffer_;
  int read_errno_ = 0;
};

}  // namespace net
