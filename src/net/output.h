// The output queue of one connection: every byte of the answers leaves
// through it. It holds the short answers to a client that pipelines, so that
// the answers to requests already sent leave in one write, and owns the one
// policy for how bytes and files reach the socket (see Output). It never
// reads from the socket.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "http/task.h"
#include "net/pool.h"
#include "net/socket.h"

namespace net {

// A file body up to this many bytes is read into memory and leaves in the
// same write as the header before it; a longer one goes by sendfile(2). For a
// 1 KiB file the copy costs less than sendfile's page splicing; at 16 KiB the
// two copies (into memory, into the socket) already cost more.
inline constexpr std::uint64_t kFileInWriteMax = 4096;

// Up to this many bytes of short answers are held for a client that pipelines.
inline constexpr std::size_t kBatchCapacity = 16384;

// The policy, in one place:
// - While the client pipelines (set_pipelined: bytes of a next request were
//   buffered when this answer started), answers that fit join the batch;
//   one that does not leaves with the batch before it, and the socket is
//   corked (TCP_CORK) so that it merges with the answers after it.
// - A file of up to kFileInWriteMax bytes is read into memory and leaves in
//   the header's write (or joins the batch); bytes of it that are not in
//   memory are read by a worker thread, not on the loop, after what is held
//   has been sent. A longer one leaves by sendfile,
//   its header sent just before with MSG_MORE, so that both share a segment.
// - The batch is sent, and every cork lifted, before the connection waits for
//   anything (flush, uncork, send_held): bytes are never held for a request
//   that may not come, nor behind a wait for something else.
// - A file sent by sendfile counts toward the turn's budget of the socket:
//   a fast reader of a long file does not keep its loop to itself.
// Invariants: only answers written while pipelining join the batch, and the
// batch is sent before any wait; its block is held only while bytes are in it;
// `msg_more_` is set only between a write made with MSG_MORE and the next
// write or wait; `cork_on_` only while a pipelined batch is being answered.
class Output {
 public:
  // `socket` belongs to the connection, `pools` (blocks of at least
  // kFileInWriteMax bytes, and batches of kBatchCapacity) to its loop.
  Output(Socket& socket, BlockPools& pools);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Each returns false once the connection has failed; nothing more can be written.
  // Writes `a` then `b` (either may be empty).
  http::Task<bool> write2(std::string_view a, std::string_view b);
  // `head` (may be empty), then `length` bytes of `fd` from `offset`; also
  // false when the file ends early (what there is of it still goes out).
  http::Task<bool> write_then_file(std::string_view head, int fd, std::uint64_t offset,
                                   std::uint64_t length);

  // The answer being written was followed by bytes of the next request.
  void set_pipelined(bool on) { pipelined_ = on; }
  // Answers are held back for a pipelining client.
  bool holds_batch() const { return batch_size_ != 0; }
  // Sends the held answers; with `more`, the last bytes may wait for what follows.
  http::Task<bool> flush(bool more = false);
  // Lifts TCP_CORK or the MSG_MORE of the last write: called before every wait.
  void uncork();
  // flush, then uncork: before a wait for something other than the socket.
  http::Task<bool> send_held();
  // send_held, then lets the loop run everything else that is ready before
  // going on (Loop::yield): for a connection whose turn's budget is spent.
  http::Task<bool> give_way();
  // Waits until the socket takes bytes again (after a write said EAGAIN).
  http::Task<void> wait_writable();

  Socket& socket() const { return socket_; }
  BlockPools& pools() const { return pools_; }

 private:
  using Parts = std::array<std::string_view, 3>;
  void cork_for_batch();
  void append_to_batch(std::string_view bytes);
  void clear_batch();
  char* batch_data();  // takes the batch's block when none is held
  // Sends what the socket takes now. True when all is sent; false with `err`
  // set (EAGAIN when the socket is full, and `parts` are what is left).
  bool send_now(Parts& parts, bool more, int& err);
  // Finishes a send that send_now could not: waits for room while the socket
  // is full. `err` is the failure of the attempt already made, if any.
  http::Task<bool> send_parts(Parts parts, bool more, int err = 0);
  // After a write failed with `err`: true to try again (having waited for
  // room when the socket had none), false when the connection failed.
  http::Task<bool> retry_after_write_error(int err);
  // Writes `a` then `b` (with MSG_MORE when `more`); true once all is sent
  // and `whole`. `b` may point into `keep`, which is held until the write ends.
  http::Task<bool> write_parts(std::string_view a, std::string_view b, bool more, PooledBlock keep,
                               bool whole = true);
  // write_parts without a wait: true when done, else `parts` and `err` for write_rest.
  bool write_now(std::string_view a, std::string_view b, bool more, Parts& parts, int& err);
  http::Task<bool> write_rest(PooledBlock keep, Parts parts, bool more, int err, bool whole);
  // `length` bytes of `fd` from `offset` by sendfile, behind the held batch.
  http::Task<bool> send_file(int fd, std::uint64_t offset, std::uint64_t length);
  // write_then_file of a file longer than kFileInWriteMax.
  http::Task<bool> send_long_file(std::string_view head, int fd, std::uint64_t offset,
                                  std::uint64_t length);
  // flush when a batch is held.
  http::Task<bool> send_batch(bool more);
  // write_then_file of a short file whose bytes from `offset + got` on were
  // not in memory: they are read off the loop into `block` (which holds the
  // `got` bytes before them), then written behind `head`.
  http::Task<bool> write_file_rest(std::string_view head, int fd, std::uint64_t offset,
                                   std::size_t length, PooledBlock block, std::size_t got);
  int fd() { return socket_.native_handle(); }

  // Four words: an idle connection holds one of these (a batch is held only
  // while answers are in it).
  Socket& socket_;
  BlockPools& pools_;
  std::unique_ptr<char[]> batch_;  // a block of pools_.batches while held
  std::uint32_t batch_size_ = 0;
  bool pipelined_ = false;
  bool msg_more_ = false;  // the last write was held back with MSG_MORE
  bool cork_on_ = false;   // TCP_CORK is set for a pipelined batch
};

}  // namespace net
