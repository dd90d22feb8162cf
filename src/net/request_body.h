// The body of the request being answered, as its head framed it: read by the
// handler (Content-Length or chunked), dropped when the handler leaves it,
// and the interim "100 Continue" answer for a client that waits for one.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "http/chunked.h"
#include "http/http1_parser.h"
#include "http/task.h"
#include "net/input.h"
#include "net/output.h"

namespace net {

// A body left unread when the answer starts: up to this much is read and
// thrown away so the connection can be reused; more, and it is closed.
inline constexpr std::uint64_t kMaxUnreadBody = 262144;

// One per request, kept with the request's other state in a pooled exchange:
// start() resets it before each use. Invariants: `done_` once the body has
// been read to its end, or when there is none; `failed_` once its framing
// broke or a read of it failed, and then `done_` stays false and the connection
// closes after the answer; `continue_pending_` only while none of the body
// has been read: the "100 Continue" goes out before the first body read, and
// is dropped for good once the answer's status line is fixed or the body is
// thrown away, so a 100 never follows the final answer.
class RequestBody {
 public:
  // Prepares for the body that `framing` announces, read through `in`; a
  // 100 Continue, if the client waits for one, goes through `out`.
  void start(const http::RequestFraming& framing, Input& in, Output& out);
  // No body is left to read.
  void start_none() {
    done_ = true;
    failed_ = false;
    continue_pending_ = false;
  }

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  // The length the head declared; nullopt for a chunked body.
  std::optional<std::uint64_t> declared_length() const;

  // Reads up to `max` bytes into `out` (dropping them when `out` is null); 0
  // when the body has ended. Errors: "http1.unexpected_eof" (the peer closed
  // its side before the body's end), "http1.read_failed" (the socket failed,
  // its errno in sys_errno, or a flush of held answers before the read did,
  // with none), "http1.body_buffer_full" (the read buffer holds its limit and
  // the chunked decoder still wants more), "http1.bad_chunked" (the chunked
  // framing broke), "http1.write_failed" (the 100 Continue could not be
  // sent), "http1.body_failed" (an earlier read failed).
  http::Task<base::Result<std::size_t>> read(char* out, std::size_t max);
  // Reads and drops up to `limit` bytes of what is left; true when the body
  // ended within that. Never invites the body with a 100 Continue.
  http::Task<bool> discard(std::uint64_t limit);
  // Called once just before the answer's status line is fixed, while the
  // handler has left body unread: true when the connection must close after
  // this answer, because too much is left to skip, or the client may still
  // be waiting for a 100 Continue that will not come.
  http::Task<bool> settle_unread();

 private:
  Input* in_ = nullptr;
  Output* out_ = nullptr;
  http::BodyFraming framing_ = http::BodyFraming::kNone;
  std::uint64_t declared_ = 0;  // the Content-Length of the head
  std::uint64_t left_ = 0;      // Content-Length bytes not yet read
  http::ChunkedDecoder chunked_;
  bool done_ = true;
  bool failed_ = false;
  bool continue_pending_ = false;

  // Marks the body failed by a read that brought `st` instead of bytes, and
  // names the failure.
  base::Error fail(ReadStatus st);
};

}  // namespace net
