// The handler's only way out: headers, status, body bytes and byte ranges of
// open files. It frames the body: a body that fits the 2048-byte buffer before
// the handler returns gets a Content-Length; a longer one without a declared
// length goes out chunked on HTTP/1.1 and close-delimited on HTTP/1.0.
// HEAD answers get the headers and no body, and the length of the body the
// handler wrote only where GET's answer would have one: none when the handler
// wrote nothing and named no length. The writer knows nothing of
// sockets: it talks to a ResponseSink, which the connection implements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/task.h"

namespace http {

// What the writer needs from the connection: the two ways bytes leave, and
// the one question it asks about the request before the status line is fixed.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Writes all of `a` then all of `b` (either may be empty), in one system
  // call where possible. False once the connection has failed; the writer
  // then stops writing.
  virtual Task<bool> write2(std::string_view a, std::string_view b) = 0;
  // Writes all of `head` (may be empty), then `length` bytes of `fd` from
  // `offset`, sharing a segment where the sink can. False when the
  // connection failed or the file ended early.
  virtual Task<bool> write_then_file(std::string_view head, int fd, std::uint64_t offset,
                                     std::uint64_t length) = 0;
  // Called once, just before the status line is fixed, while body_settled()
  // is false: settles a request body that the handler left unread. True when
  // the connection must close after this response (too much of the body is
  // left to skip). The one place the writer reaches the read side: it cannot
  // wait for the sink's first write of the answer, since its outcome goes into
  // the header ("Connection: close"), composed by then, and for a chunked body
  // it reads ahead to see whether the body ends soon.
  virtual Task<bool> settle_unread_body() = 0;
  // True when settle_unread_body would find nothing to do (no body is left
  // unread), so that the writer need not start it.
  virtual bool body_settled() const { return false; }
};

struct ResponseContext {
  bool head = false;                 // the request method is HEAD: no body goes out
  bool http11 = true;                // the request is HTTP/1.1 (or later)
  bool keep_alive_requested = true;  // the request allows the connection to stay open
};

class ResponseWriter {
 public:
  static constexpr std::size_t kBufferSize = 2048;

  ResponseWriter(ResponseSink& sink, ResponseContext ctx) : sink_(&sink), ctx_(ctx) {}
  ResponseWriter(const ResponseWriter&) = delete;

  // Makes the writer ready for the next response on the same connection,
  // keeping the memory of its buffers.
  void reset(ResponseSink& sink, ResponseContext ctx);
  // Gives back buffer memory beyond what retention.h keeps (while a writer waits
  // in a pool for its next response).
  void trim_memory();
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The header set. Changes after the status line has gone out have no effect.
  ResponseHeaders& headers() { return headers_; }

  // Fixes the status (200 when never called). The first call wins. The status
  // line goes out with the first body bytes that do not fit the buffer, or when
  // the handler returns.
  void write_header(int status);

  // Appends body bytes. For HEAD, and for statuses that carry no body (1xx,
  // 204, 304), they are dropped. Returns false once the connection has failed:
  // the handler should stop writing.
  Task<bool> write(std::string_view data);

  // Appends `a` then `b` as body bytes, as write(a + b) would, when that needs
  // no wait: while the status line has not gone out and both fit the buffer
  // (or are dropped, for HEAD and bodiless statuses), or after a failure
  // (then nothing is written). False, changing nothing but a status still
  // unset (then 200), when only write() can take them.
  bool write_buffered(std::string_view a, std::string_view b = {});

  // Sends `length` bytes of the open file `fd` from `offset` as body. The
  // handler sets Content-Length for these bytes first. Returns false when the
  // connection failed or the file ended early; the connection is then closed.
  Task<bool> send_file(int fd, std::uint64_t offset, std::uint64_t length);
  // The same for body bytes held in memory elsewhere (a file's bytes kept
  // with it): they leave behind the header without being copied here, and
  // must stay as they are until the task ends.
  Task<bool> send_held(std::string_view bytes);

  // While the status line has not gone out (the body still fits the buffer):
  // drops the buffered body and the status, so the handler can answer afresh
  // (with write_header, write); headers stay as set. Returns false, changing
  // nothing, once the status line is out.
  bool discard_unsent();

  // Ends the answer as incomplete: nothing more is written (write and
  // send_file return false), and finish() sends what has gathered but no
  // last chunk, or nothing at all when the status line has not gone out; the
  // connection then closes, so the peer sees the answer cut off rather than
  // complete. Used when a handler fails after part of its body is out.
  void abort();

  // Called by the connection after the handler returned: sends what is left
  // (the status line and headers if not yet sent, the buffered body, the last
  // chunk). Returns false when the connection failed.
  Task<bool> finish();

  // The connection must close after this response: asked by the request or the
  // handler, or forced by the framing (close-delimited body, unread body,
  // failure, abort).
  bool must_close() const { return close_after_; }
  void set_close_after() { close_after_ = true; }

  int status() const { return status_ == 0 ? 200 : status_; }
  bool failed() const { return state_ == State::kFailed; }
  bool is_head() const { return ctx_.head; }

 private:
  // Where the answer stands. Until the status line is fixed the body gathers
  // in `buffer_` and `out_` is empty; composing the header settles how the
  // body is framed, which is the state from then on, until an abort or a
  // failed write ends the answer.
  enum class State : std::uint8_t {
    kBuffering,  // the status line is not fixed yet
    kNoBody,     // no body and no length follow the header (1xx, 204, 304, some HEAD answers)
    kLength,     // the body is `declared_` bytes long (dropped for HEAD)
    kChunked,    // the body goes out in chunks, then the last chunk
    kToClose,    // the body ends where the connection does
    kAborted,    // abort(): nothing more is written; finish() sends what gathered
    kFailed,     // a write failed: nothing more is written
  };

  bool body_allowed() const;
  // Fixes the status line and headers (composed into the outgoing bytes, not
  // yet written) and moves the buffered body behind them. `complete` means the
  // whole body is in the buffer, so its length is known.
  Task<void> commit_header(bool complete);
  // commit_header without a wait when the request body is settled already;
  // false (nothing done) when it is not.
  bool commit_header_now(bool complete);
  void commit_settled_header(bool complete);
  void compose_header(bool complete);
  // Appends body bytes to the outgoing bytes, framed.
  void append_body(std::string_view data);
  // send_file (`fd` not -1) or send_held (`bytes`, `length` of them).
  Task<bool> send_body(std::string_view bytes, int fd, std::uint64_t offset, std::uint64_t length);
  // Writes the outgoing bytes, then `extra`.
  Task<bool> push(std::string_view extra);
  // Counts n more body bytes against a declared Content-Length; returns how
  // many of them may still go out.
  std::uint64_t clamp_to_length(std::uint64_t n);

  // Outgoing bytes gather up to this much before a write.
  static constexpr std::size_t kWriteThreshold = 65536;

  ResponseSink* sink_;
  ResponseContext ctx_;
  ResponseHeaders headers_;
  int status_ = 0;
  State state_ = State::kBuffering;
  // The connection closes after this answer. Apart from the state: it may be
  // decided in every state (by the request, the handler or the framing).
  bool close_after_ = false;
  std::uint64_t declared_ = 0;    // the body's length in state kLength
  std::uint64_t sent_ = 0;        // body bytes sent so far in state kLength
  std::uint64_t head_count_ = 0;  // body bytes a HEAD handler wrote (dropped)
  std::string buffer_;            // body bytes before the framing is settled (at most kBufferSize)
  std::string out_;               // wire bytes not yet written: header, framed body
};

}  // namespace http
