#include "net/connection.h"

#include <errno.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "http/chunked.h"
#include "http/http1_parser.h"
#include "http/response_writer.h"
#include "logging/log.h"

namespace net {
namespace {

using namespace asio::experimental::awaitable_operators;
using http::BodyFraming;
using http::BodyReader;
using http::ChunkedDecoder;
using http::Handler;
using http::HeadError;
using http::HeadScan;
using http::parse_request_head;
using http::ParseResult;
using http::ParserLimits;
using http::refusal_bytes;
using http::Request;
using http::RequestFraming;
using http::ResponseContext;
using http::ResponseSink;
using http::ResponseWriter;
using http::Task;

constexpr std::size_t kInitialBuffer = 4096;
// A body left unread when the answer starts: up to this much is read and
// thrown away so the connection can be reused; more, and it is closed.
constexpr std::uint64_t kMaxUnreadBody = 262144;
// "OPTIONS *" reads and drops at most this much of a body.
constexpr std::uint64_t kOptionsBodyLimit = 4096;
constexpr std::size_t kMaxStackTrace = 65536;
// A connection the server closes with bytes of the peer still unread is kept
// half-open this long at most, and this much of what arrives is dropped at
// most, so that the peer can read all of the last answer (close_after_answer).
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;
// After the 431 answer the sending side is closed and the connection ends
// 500 milliseconds later at most.
constexpr std::chrono::milliseconds kRefusalLingerTime{500};

// Bytes read from the socket and not yet used. Memory is held only while
// bytes are buffered: an idle connection owns no buffer.
class ReadBuffer {
  static constexpr std::size_t kMaxCachedBlocks = 256;
  static std::vector<std::unique_ptr<char[]>>& block_cache() {
    thread_local std::vector<std::unique_ptr<char[]>> cache;
    return cache;
  }

 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }
  // Makes room for at least one more byte; grows up to `max_total` bytes held.
  bool make_room(std::size_t max_total) {
    if (end_ < cap_) return true;
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      return true;
    }
    if (cap_ >= max_total) return false;
    if (cap_ == 0) {
      allocate(kInitialBuffer);
      return true;
    }
    std::size_t cap = cap_ * 2;
    if (cap > max_total) cap = max_total;
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
    data_ = std::move(grown);
    cap_ = cap;
    return true;
  }
  char* write_ptr() { return data_.get() + end_; }
  std::size_t room() const { return cap_ - end_; }
  void commit(std::size_t n) { end_ += n; }
  // Gives the memory back when nothing is buffered: buffers of the usual size
  // go to a per-thread cache for the next connection that has bytes to read.
  void trim() {
    if (!empty() || cap_ == 0) return;
    auto& cache = block_cache();
    if (cap_ == kInitialBuffer && cache.size() < kMaxCachedBlocks)
      cache.push_back(std::move(data_));
    data_.reset();
    cap_ = 0;
  }

  // Moves the first `n` bytes (a parsed head) into `keep`, where they stay
  // in place until `keep` is cleared; the rest stays here. The smaller part
  // is copied: the rest into a fresh block, this block going to `keep`
  // whole, or else the head into a block of its own. Either way a head costs
  // at most one copy of its size. Returns whether the head's bytes moved.
  bool split_head(std::size_t n, ReadBuffer& keep) {
    keep.clear();
    keep.trim();
    const std::size_t rest = size() - n;
    if (rest <= n) {
      std::swap(*this, keep);
      if (rest > 0) {
        allocate(rest);
        std::memcpy(write_ptr(), keep.view().data() + n, rest);
        commit(rest);
      }
      keep.end_ = keep.begin_ + n;
      return false;
    }
    keep.allocate(n);
    std::memcpy(keep.write_ptr(), view().data(), n);
    keep.commit(n);
    consume(n);
    return true;
  }

 private:
  // Gives a buffer that holds no memory room for at least `n` bytes.
  void allocate(std::size_t n) {
    auto& cache = block_cache();
    if (n <= kInitialBuffer && !cache.empty()) {
      data_ = std::move(cache.back());
      cache.pop_back();
      cap_ = kInitialBuffer;
      return;
    }
    cap_ = n < kInitialBuffer ? kInitialBuffer : n;
    data_ = std::make_unique_for_overwrite<char[]>(cap_);
  }

  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

enum class ReadStatus { kOk, kEof, kError, kFull, kIdle };

// A block of kSize bytes from a per-thread pool, held by whoever took it and
// given back when it is dropped, so that no idle connection holds one. Looked
// up afresh on release, since the holder may have waited and a coroutine may
// resume on another thread.
template <std::size_t kSize>
class PooledBlock {
  static constexpr std::size_t kMaxPooled = 16;
  [[gnu::noinline]] static std::vector<std::unique_ptr<char[]>>& pool() {
    thread_local std::vector<std::unique_ptr<char[]>> blocks;
    return blocks;
  }

 public:
  PooledBlock() = default;
  ~PooledBlock() { release(); }
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;

  char* data() {
    if (data_) return data_.get();
    auto& blocks = pool();
    if (blocks.empty()) {
      data_ = std::make_unique_for_overwrite<char[]>(kSize);
    } else {
      data_ = std::move(blocks.back());
      blocks.pop_back();
    }
    return data_.get();
  }
  void release() {
    if (!data_) return;
    auto& blocks = pool();
    if (blocks.size() < kMaxPooled) {
      blocks.push_back(std::move(data_));
    } else {
      data_.reset();
    }
  }

 private:
  std::unique_ptr<char[]> data_;
};

// Room for the bytes of a short file while its answer is written.
using FileBlock = PooledBlock<kFileInWriteMax>;

// Short answers to a client that pipelines, held back so that the answers to
// requests it has already sent leave in one write. At most kCapacity bytes
// are held; the block is given back when they are sent.
class Batch {
 public:
  static constexpr std::size_t kCapacity = 16384;
  bool empty() const { return size_ == 0; }
  std::size_t room() const { return kCapacity - size_; }
  std::string_view view() {
    return size_ == 0 ? std::string_view() : std::string_view(block_.data(), size_);
  }
  // Room for `n` more bytes at the end (n <= room()); commit() what was written there.
  char* tail() { return block_.data() + size_; }
  void commit(std::size_t n) { size_ += n; }
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(tail(), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  void clear() {
    size_ = 0;
    block_.release();
  }

 private:
  PooledBlock<kCapacity> block_;
  std::size_t size_ = 0;
};

// Everything a request in progress needs beyond the connection itself. An idle
// connection holds none of it: it is taken from a per-thread pool when a
// request's first bytes arrive and given back while the connection waits for
// the next request, so thousands of idle connections cost little memory.
struct Exchange {
  static constexpr std::size_t kUsualHeaderFields = 16;
  static constexpr std::size_t kUsualHeaderBytes = 128;
  explicit Exchange(ResponseSink& sink) : writer(sink, {}) {}
  Request req;             // parsed in place; its views point into head_bytes
  RequestFraming framing;  // what the head said about the body and the connection
  ReadBuffer head_bytes;
  ResponseWriter writer;
  ChunkedDecoder chunked;
  Batch batch;  // answers held back while the client pipelines
  // The request being answered was followed by bytes of the next one, so its
  // short answer may wait in `batch` for the answers after it.
  bool pipelined = false;

  // Drops the request and gives back any memory beyond the usual size.
  void trim_memory() {
    req.trim_memory();
    head_bytes.clear();
    head_bytes.trim();
    // The header list keeps its usual room for the next request.
    writer.headers().trim_memory(kUsualHeaderFields, kUsualHeaderBytes);
    writer.trim_memory();
    batch.clear();
    pipelined = false;
  }
};

constexpr std::size_t kMaxPooledExchanges = 256;

// Room for bytes that are read only to be dropped, one per thread. Looked up
// afresh after every wait, since a coroutine may resume on another thread.
[[gnu::noinline]] std::span<char> discard_scratch() {
  thread_local char scratch[16384];
  return scratch;
}

std::vector<std::unique_ptr<Exchange>>& exchange_pool() {
  thread_local std::vector<std::unique_ptr<Exchange>> pool;
  return pool;
}

// A socket whose registration with the loop's reactor the connection uses
// directly, for wait_readable below.
class ReactorSocket : public Socket {
 public:
  explicit ReactorSocket(Socket&& s) : Socket(std::move(s)) {}
  asio::detail::reactor::per_descriptor_data& reactor_data() {
    return impl_.get_implementation().reactor_data_;
  }
};

// The wait for bytes to read that wait_readable starts. Asio's async_wait
// re-arms the descriptor with an epoll_ctl on every wait, because it cannot
// know whether bytes came while nobody waited. The connection knows: it waits
// only after a read has said EAGAIN, with no turn of the loop since. The descriptor is registered
// edge-triggered, so any byte that comes later raises an event at the next epoll_wait, and the wait
// can simply be queued. The reactor first offers such an op a speculative try, taken here as "not
// yet" when the socket was just drained (EAGAIN; a short read proves nothing, since an
// end-of-stream may sit behind its bytes); every later try, which the reactor makes only for an
// event on the descriptor, completes it. (The speculative try is skipped only after an op said the
// socket was exhausted, which no op on these sockets ever says: they wait, and read themselves.)
template <typename Handler, typename IoExecutor>
class ReadableOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ReadableOp);

  ReadableOp(Handler& handler, const IoExecutor& io_ex, bool drained)
      : reactor_op(asio::error_code(), &ReadableOp::do_perform, &ReadableOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex),
        pass_first_(drained) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<ReadableOp*>(base);
    if (o->pass_first_) {
      o->pass_first_ = false;
      return not_done;
    }
    return done;
  }

  static void do_complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                          std::size_t) {
    auto* o = static_cast<ReadableOp*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    asio::detail::binder1<Handler, asio::error_code> handler(o->handler_, o->ec_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) w.complete(handler, handler.handler_);
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
  bool pass_first_;
};

// Waits until `socket` has bytes to read, has ended or failed, without
// touching its epoll registration. `drained`: a read has just said EAGAIN and
// the loop has not run since (else the wait completes at once, and
// the next read tells).
template <typename Token>
auto wait_readable(ReactorSocket& socket, bool drained, Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code)>(
      [&socket, drained](auto handler) {
        using Op = ReadableOp<decltype(handler), Socket::executor_type>;
        typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
        p.p = new (p.v) Op(handler, socket.get_executor(), drained);
        auto& reactor = asio::use_service<asio::detail::reactor>(socket.get_executor().context());
        reactor.start_op(asio::detail::reactor::read_op, socket.native_handle(),
                         socket.reactor_data(), p.p, false, true);
        p.v = p.p = 0;
      },
      token);
}

std::string make_stack_trace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  if (symbols == nullptr) return out;
  for (int i = 0; i < n && out.size() < kMaxStackTrace; ++i) {
    out.append(symbols[i]);
    out.push_back('\n');
  }
  std::free(symbols);  // NOLINT: allocated by backtrace_symbols
  if (out.size() > kMaxStackTrace) out.resize(kMaxStackTrace);
  return out;
}

class Connection final : public ResponseSink, public BodyReader {
 public:
  Connection(Socket socket, std::string peer, const Handler& handler)
      : socket_(std::move(socket)), peer_(std::move(peer)), handler_(handler) {}
  ~Connection() override { release_exchange(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection ends (false) or waits idle for the
  // next request with nothing buffered (true): the caller then parks it.
  Task<bool> run();
  ReactorSocket& socket() { return socket_; }
  // The connection is about to wait on the reactor outside its coroutines;
  // returns whether a read has left the socket empty since it last waited.
  bool mark_waited() {
    const bool drained = drained_ && !waited_;
    waited_ = true;
    uncork();
    return drained;
  }
  // Bytes held back (TCP_CORK over a pipelined batch, or MSG_MORE) must not
  // wait for a request that may never come: they are pushed out before any wait.
  void uncork() {
    if (cork_on_) {
      cork_on_ = false;
      corked_ = false;
      const int off = 0;
      ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    } else if (corked_) {
      corked_ = false;
      const int on = 1;
      ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  }
  // A client that pipelines gets the answers of the requests it has already
  // sent in as few segments as possible: the socket is corked until the
  // connection has to wait for more requests.
  void cork_for_batch() {
    if (cork_on_) return;
    cork_on_ = true;
    const int on = 1;
    ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }

  // ResponseSink
  Task<bool> write2(std::string_view a, std::string_view b) override;
  Task<bool> send_file(int fd, std::uint64_t offset, std::uint64_t length) override;
  Task<bool> write_then_file(std::string_view head, int file, std::uint64_t offset,
                             std::uint64_t length) override;
  Task<bool> settle_unread_body() override;
  bool body_settled() const override { return body_done_; }
  void more_follows() override { more_ = true; }
  // Bytes of a next request are already buffered: the client pipelines.
  // Whether they make a whole head does not matter: the socket is uncorked
  // before any wait, so a batch that stops short holds nothing back.
  bool next_request_buffered() const { return !in_.empty(); }

  // BodyReader
  Task<base::Result<std::size_t>> read_some(std::span<char> out) override;
  // read_some into `out`, or dropping the bytes when `out` is null.
  Task<base::Result<std::size_t>> read_body(char* out, std::size_t max);
  std::optional<std::uint64_t> declared_length() const override {
    if (ex_->framing.body == BodyFraming::kLength) return ex_->framing.content_length;
    if (ex_->framing.body == BodyFraming::kNone) return 0;
    return std::nullopt;
  }

 private:
  int fd() { return socket_.native_handle(); }
  // Reads more bytes. With `may_park`, an empty buffer and nothing to read
  // gives kIdle instead of waiting.
  Task<ReadStatus> read_more(std::size_t max_total, bool may_park = false);
  Task<bool> wait_writable();
  // After a write to the socket failed with `err`: true to try again, having
  // waited for room when the socket had none; false when the connection
  // failed and nothing more can be written.
  Task<bool> retry_after_write_error(int err);
  Task<bool> write_raw(std::string_view data);
  // Writes the non-empty parts in order, in one system call where the socket
  // takes them all; with `more`, the last bytes may be held for what follows.
  // `err` is the failure of an attempt already made, if any.
  Task<bool> send_parts(std::array<std::string_view, 3> parts, bool more, int err = 0);
  // The part of send_parts that needs no wait: sends what the socket takes
  // now. True when all is sent; false with `err` set (EAGAIN when the socket
  // is full, and the parts are what is left).
  bool send_now(std::array<std::string_view, 3>& parts, bool more, int& err);
  // write2 without a wait: holds `a` and `b` in the batch while the client
  // pipelines and they fit, else sends them behind any held answers. True
  // when done; false with `err` and what is left in `parts` otherwise, for
  // write_waiting to finish.
  bool write_now(std::string_view a, std::string_view b, bool more,
                 std::array<std::string_view, 3>& parts, int& err);
  Task<bool> write_waiting(std::array<std::string_view, 3> parts, bool more, int err);
  // Sends the answers held back for a pipelining client, if any. Called where
  // holds_batch() says there are some, which saves a coroutine on every read.
  Task<bool> flush_batch(bool more = false);
  bool holds_batch() const { return ex_ && !ex_->batch.empty(); }
  // Reads and drops up to `limit` bytes of what is left of the body; true
  // when the body ended within that.
  Task<bool> discard_body(std::uint64_t limit);
  Task<bool> send_continue_if_pending();
  // Writes the fixed answer for a refused head, then ends the connection.
  Task<void> refuse(HeadError e);
  // Bytes of the peer may be left that the server never reads: buffered,
  // the rest of a body, or queued in the socket.
  bool may_have_unread_bytes();
  // Prepares the close of a connection the server ends after its answer.
  // Closing a socket with unread bytes makes the kernel send a reset, which
  // throws away whatever of the answer is still on its way to the peer. So
  // when such bytes may be left, the sending side is shut (the peer sees the
  // answer end at once), and what arrives is read and dropped until the peer
  // closes, `wait` has passed or kMaxLingerBytes were dropped. Holds no
  // buffer meanwhile, and waits on the loop like any read.
  Task<void> close_after_answer(std::chrono::milliseconds wait);
  Task<bool> serve_one(ResponseWriter& w);
  void acquire_exchange() {
    if (ex_) return;
    auto& pool = exchange_pool();
    if (pool.empty()) {
      ex_ = std::make_unique<Exchange>(*this);
    } else {
      ex_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  void release_exchange() {
    if (!ex_) return;
    auto& pool = exchange_pool();
    if (pool.size() >= kMaxPooledExchanges) {
      ex_.reset();
      return;
    }
    ex_->trim_memory();
    pool.push_back(std::move(ex_));
  }

  ReactorSocket socket_;
  std::string peer_;
  const Handler& handler_;
  ReadBuffer in_;
  std::unique_ptr<Exchange> ex_;  // held while a request is in progress
  std::uint64_t body_left_ = 0;   // Content-Length bytes not yet read
  bool body_done_ = true;
  bool body_failed_ = false;
  bool continue_pending_ = false;
  bool more_ = false;  // the next write is followed at once by a sendfile
  // Readiness bookkeeping for edge-triggered waits: the last read said
  // EAGAIN (the socket was empty then, with no end-of-stream), and whether this
  // connection has waited on the reactor since (which may have consumed the
  // edge of bytes that arrived meanwhile).
  bool drained_ = false;
  bool waited_ = false;
  bool corked_ = false;   // the last write was held back with MSG_MORE
  bool cork_on_ = false;  // TCP_CORK is set for a pipelined batch
};

Task<ReadStatus> Connection::read_more(std::size_t max_total, bool may_park) {
  // Answers held back must not wait for bytes that may never come.
  if (holds_batch()) {
    const bool flushed = co_await flush_batch();
    if (!flushed) co_return ReadStatus::kError;
  }
  // The last read said EAGAIN and nothing has been waited for since: any byte
  // or end-of-stream that came after it raises an event at the next turn of
  // the loop, so park at once instead of making a read that would only say
  // EAGAIN again.
  if (may_park && in_.empty() && drained_ && !waited_) {
    in_.trim();
    co_return ReadStatus::kIdle;
  }
  if (!in_.make_room(max_total)) co_return ReadStatus::kFull;
  while (true) {
    const std::size_t room = in_.room();
    const ssize_t n = ::read(fd(), in_.write_ptr(), room);
    if (n > 0) {
      in_.commit(static_cast<std::size_t>(n));
      // A short read does not prove the socket empty: an end-of-stream that
      // came in the same segment is still there to be read, and an
      // edge-triggered registration raises no new event for it. Only EAGAIN
      // proves it, so the next read is made, and a wait follows only that.
      drained_ = false;
      waited_ = false;
      co_return ReadStatus::kOk;
    }
    if (n == 0) co_return ReadStatus::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ReadStatus::kError;
    drained_ = true;
    waited_ = false;
    // Nothing to read: wait without holding a buffer when none is in use.
    const bool was_empty = in_.empty();
    if (was_empty) in_.trim();
    if (was_empty && may_park) co_return ReadStatus::kIdle;
    asio::error_code ec;
    waited_ = true;
    uncork();
    co_await wait_readable(socket_, true, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ReadStatus::kError;
    if (was_empty && !in_.make_room(max_total)) co_return ReadStatus::kFull;
  }
}

Task<bool> Connection::wait_writable() {
  asio::error_code ec;
  waited_ = true;
  uncork();
  co_await socket_.async_wait(asio::socket_base::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

Task<bool> Connection::retry_after_write_error(int err) {
  if (err == EINTR) co_return true;
  if (err != EAGAIN && err != EWOULDBLOCK) co_return false;
  const bool awaited = co_await wait_writable();
  co_return awaited;
}

bool Connection::send_now(std::array<std::string_view, 3>& parts, bool more, int& err) {
  while (true) {
    iovec iov[3];
    int cnt = 0;
    for (const auto part : parts) {
      if (!part.empty()) iov[cnt++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    if (cnt == 0) return true;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(cnt);
    const ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    corked_ = more;
    auto done = static_cast<std::size_t>(n);
    for (auto& part : parts) {
      const std::size_t taken = done < part.size() ? done : part.size();
      part.remove_prefix(taken);
      done -= taken;
    }
  }
}

Task<bool> Connection::send_parts(std::array<std::string_view, 3> parts, bool more, int err) {
  while (err != 0 || !send_now(parts, more, err)) {
    const bool go_on = co_await retry_after_write_error(err);
    if (!go_on) co_return false;
    err = 0;
  }
  co_return true;
}

Task<bool> Connection::flush_batch(bool more) {
  if (!holds_batch()) co_return true;
  const bool sent = co_await send_parts({ex_->batch.view(), {}, {}}, more);
  ex_->batch.clear();
  co_return sent;
}

bool Connection::write_now(std::string_view a, std::string_view b, bool more,
                           std::array<std::string_view, 3>& parts, int& err) {
  if (!ex_) {
    parts = {a, b, {}};
    return send_now(parts, more, err);
  }
  Batch& batch = ex_->batch;
  if (ex_->pipelined && a.size() + b.size() <= batch.room()) {
    batch.append(a);
    batch.append(b);
    return true;
  }
  // Held answers leave with this write, which fills segments by itself; a
  // long answer alone is corked so that it merges with the answers after it.
  if (ex_->pipelined && batch.empty()) cork_for_batch();
  parts = {batch.view(), a, b};
  if (!send_now(parts, more, err)) return false;
  batch.clear();
  return true;
}

Task<bool> Connection::write_waiting(std::array<std::string_view, 3> parts, bool more, int err) {
  bool sent = false;
  if (err == EAGAIN || err == EWOULDBLOCK) sent = co_await send_parts(parts, more, err);
  if (ex_) ex_->batch.clear();
  co_return sent;
}

Task<bool> Connection::write2(std::string_view a, std::string_view b) {
  const bool more = more_;
  more_ = false;
  std::array<std::string_view, 3> parts;
  int err = 0;
  if (write_now(a, b, more, parts, err)) co_return true;
  const bool sent = co_await write_waiting(parts, more, err);
  co_return sent;
}

Task<bool> Connection::write_raw(std::string_view data) {
  const auto result = co_await write2(data, {});
  co_return result;
}

Task<bool> Connection::send_file(int file, std::uint64_t offset, std::uint64_t length) {
  if (ex_ && ex_->pipelined) cork_for_batch();
  if (holds_batch()) {
    const bool flushed = co_await flush_batch(true);
    if (!flushed) co_return false;
  }
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    const std::size_t chunk = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
    // SIGPIPE is blocked in every serving thread, so a peer that has gone
    // gives EPIPE here instead of ending the process.
    const ssize_t n = ::sendfile(fd(), file, &off, chunk);
    if (n == 0) co_return false;  // the file is shorter than announced
    if (n < 0) {
      const bool go_on = co_await retry_after_write_error(errno);
      if (!go_on) co_return false;
      continue;
    }
    corked_ = false;
    length -= static_cast<std::uint64_t>(n);
  }
  co_return true;
}

Task<bool> Connection::write_then_file(std::string_view head, int file, std::uint64_t offset,
                                       std::uint64_t length) {
  if (length > kFileInWriteMax) {
    const bool sent = co_await ResponseSink::write_then_file(head, file, offset, length);
    co_return sent;
  }
  // While the client pipelines, header and bytes join the batch when they fit.
  const bool batched = ex_ && ex_->pipelined && head.size() + length <= ex_->batch.room();
  FileBlock block;
  char* to = nullptr;
  if (batched) {
    more_ = false;
    ex_->batch.append(head);
    to = ex_->batch.tail();
  } else {
    to = block.data();
  }
  std::size_t got = 0;
  bool whole = true;
  while (got < length) {
    const ssize_t n = ::pread(file, to + got, static_cast<std::size_t>(length) - got,
                              static_cast<off_t>(offset + got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The file ended early or cannot be read: what there is goes out, as
    // sendfile would have sent it, and the answer fails.
    whole = false;
    break;
  }
  if (batched) {
    ex_->batch.commit(got);
    co_return whole;
  }
  const bool more = more_;
  more_ = false;
  std::array<std::string_view, 3> parts;
  int err = 0;
  if (write_now(head, std::string_view(to, got), more, parts, err)) co_return whole;
  const bool written = co_await write_waiting(parts, more, err);
  co_return written&& whole;
}

Task<bool> Connection::send_continue_if_pending() {
  if (!continue_pending_) co_return true;
  continue_pending_ = false;
  const auto result = co_await write_raw("HTTP/1.1 100 Continue\r\n\r\n");
  co_return result;
}

Task<base::Result<std::size_t>> Connection::read_some(std::span<char> out) {
  const auto r = co_await read_body(out.data(), out.size());
  co_return r;
}

Task<base::Result<std::size_t>> Connection::read_body(char* out, std::size_t max) {
  if (body_done_ || max == 0) co_return std::size_t{0};
  if (body_failed_) co_return base::make_error("http1.body_failed");
  const bool ok1 = co_await send_continue_if_pending();
  if (!ok1) {
    body_failed_ = true;
    co_return base::make_error("http1.write_failed");
  }
  if (ex_->framing.body == BodyFraming::kLength) {
    if (in_.empty()) {
      const auto st = co_await read_more(64 * 1024);
      if (st != ReadStatus::kOk) {
        body_failed_ = true;
        co_return base::make_error("http1.unexpected_eof");
      }
    }
    std::size_t n = in_.size();
    if (n > max) n = max;
    if (n > body_left_) n = static_cast<std::size_t>(body_left_);
    if (out != nullptr) std::memcpy(out, in_.view().data(), n);
    in_.consume(n);
    body_left_ -= n;
    if (body_left_ == 0) body_done_ = true;
    co_return n;
  }
  // Chunked.
  while (true) {
    const auto step = ex_->chunked.next(in_.view(), max);
    using Kind = ChunkedDecoder::Step::Kind;
    if (step.kind == Kind::kData) {
      if (out != nullptr) std::memcpy(out, step.data.data(), step.data.size());
      in_.consume(step.consumed);
      co_return step.data.size();
    }
    in_.consume(step.consumed);
    if (step.kind == Kind::kDone) {
      body_done_ = true;
      co_return std::size_t{0};
    }
    if (step.kind == Kind::kError) {
      body_failed_ = true;
      co_return base::make_error("http1.bad_chunked");
    }
    const auto st = co_await read_more(64 * 1024);
    if (st != ReadStatus::kOk) {
      body_failed_ = true;
      co_return base::make_error("http1.unexpected_eof");
    }
  }
}

Task<bool> Connection::discard_body(std::uint64_t limit) {
  // Dropped where they lie in the read buffer: no room is held for them.
  constexpr std::size_t kStep = 65536;
  std::uint64_t dropped = 0;
  continue_pending_ = false;  // never invite a body only to throw it away
  while (!body_done_) {
    if (body_failed_) co_return false;
    if (dropped > limit) co_return false;
    const auto r = co_await read_body(nullptr, kStep);
    if (!r) co_return false;
    dropped += *r;
  }
  co_return dropped <= limit;
}

Task<bool> Connection::settle_unread_body() {
  if (body_done_) co_return false;
  if (continue_pending_) {
    // The client waits for "100 Continue" before sending its body, or sends it
    // anyway after a while: there is no telling, so the connection is not reused.
    continue_pending_ = false;
    co_return true;
  }
  if (ex_->framing.body == BodyFraming::kLength) co_return body_left_ >= kMaxUnreadBody;
  // A chunked body has no declared length: read ahead to see whether it ends soon.
  co_return !co_await discard_body(kMaxUnreadBody);
}

Task<void> Connection::refuse(HeadError e) {
  const bool written = co_await write_raw(refusal_bytes(e));
  if (!written) co_return;
  // The refused head is still buffered, and its body may follow.
  co_await close_after_answer(e == HeadError::kTooLarge ? kRefusalLingerTime : kLingerTime);
}

bool Connection::may_have_unread_bytes() {
  if (!in_.empty() || !body_done_ || body_failed_) return true;
  int queued = 0;
  return ::ioctl(fd(), FIONREAD, &queued) != 0 || queued > 0;
}

Task<void> Connection::close_after_answer(std::chrono::milliseconds wait) {
  const bool flushed = co_await flush_batch();
  if (!flushed) co_return;
  if (!may_have_unread_bytes()) co_return;
  uncork();
  ::shutdown(fd(), SHUT_WR);
  // Nothing of the request is needed any more.
  in_.clear();
  in_.trim();
  release_exchange();

  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(wait);
  std::size_t dropped = 0;
  while (dropped < kMaxLingerBytes) {
    const auto scratch = discard_scratch();
    const ssize_t n = ::read(fd(), scratch.data(), scratch.size());
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return;  // the peer has closed: nothing more can come
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;
    asio::error_code read_ec, timer_ec;
    const auto first =
        co_await (socket_.async_wait(asio::socket_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, read_ec)) ||
                  timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (first.index() == 1 || read_ec) co_return;  // time is up, or the socket failed
  }
}

Task<bool> Connection::serve_one(ResponseWriter& w) {
  Request& req = ex_->req;
  req.body = this;
  req.peer = peer_;
  req.form.reset();

  if (ex_->framing.close) w.set_close_after();
  if (ex_->framing.expect_failed) {
    w.headers().set("Connection", "close");
    w.write_header(417);
    const auto result = co_await w.finish();
    co_return result;
  }
  if (req.method == "OPTIONS" && req.target == "*") {
    co_await discard_body(kOptionsBodyLimit);
    if (!body_done_) w.set_close_after();
    w.headers().set("Content-Length", "0");
    w.write_header(200);
    const auto result = co_await w.finish();
    co_return result;
  }

  try {
    co_await handler_(req, w);
  } catch (const std::exception& ex) {
    logging::log("http: panic serving " + peer_ + ": " + ex.what() + "\n" + make_stack_trace());
    co_return false;
  } catch (...) {
    logging::log("http: panic serving " + peer_ + ": unknown fault\n" + make_stack_trace());
    co_return false;
  }
  const auto result = co_await w.finish();
  co_return result;
}

Task<bool> Connection::run() {
  const ParserLimits limits;
  while (true) {
    // Read one request head.
    HeadScan scan;
    ParseResult pr;
    while (true) {
      if (!in_.empty()) {
        acquire_exchange();
        pr = parse_request_head(in_.view(), ex_->req, scan, limits);
        if (pr.status != ParseResult::Status::kNeedMore) break;
      } else {
        if (holds_batch()) {
          const bool flushed = co_await flush_batch();
          if (!flushed) co_return false;
        }
        release_exchange();  // idle between requests
      }
      const auto st = co_await read_more(limits.max_head_bytes + 1, scan.scanned == 0);
      if (st == ReadStatus::kIdle) co_return true;
      if (st == ReadStatus::kFull) {
        pr = ParseResult{ParseResult::Status::kError, 0, HeadError::kTooLarge, {}};
        break;
      }
      if (st != ReadStatus::kOk) co_return false;  // peer gone: nothing is written
    }
    if (pr.status == ParseResult::Status::kError) {
      co_await refuse(pr.error);
      co_return false;
    }

    // The request's views point into the head's bytes, which stay where they
    // are for the request's life; the read buffer goes on with the rest.
    const char* parsed_at = in_.view().data();
    if (in_.split_head(pr.consumed, ex_->head_bytes)) {
      ex_->req.move_head(parsed_at, ex_->head_bytes.view());
    }
    ex_->framing = pr.framing;

    body_done_ = ex_->framing.body == BodyFraming::kNone;
    body_failed_ = false;
    body_left_ = ex_->framing.content_length;
    ex_->chunked.reset();
    continue_pending_ = ex_->framing.expect_continue && !body_done_;

    ResponseContext ctx;
    ctx.head = ex_->req.method == "HEAD";
    ctx.http11 = ex_->req.is_http11_or_later();
    ctx.keep_alive_requested = ex_->framing.keep_alive;
    ex_->pipelined = body_done_ && next_request_buffered();
    ResponseWriter& w = ex_->writer;
    w.reset(*this, ctx);
    const bool ok = co_await serve_one(w);
    ex_->pipelined = false;
    if (!ok || w.must_close() || w.failed() || body_failed_) {
      co_await close_after_answer(kLingerTime);
      co_return false;
    }
    if (!body_done_) {
      const bool drained = co_await discard_body(kMaxUnreadBody);
      if (!drained) {
        co_await close_after_answer(kLingerTime);
        co_return false;
      }
    }
  }
}

}  // namespace

namespace {

void start(std::unique_ptr<Connection> c);

// An idle connection is parked: its coroutines end and only the connection
// object waits, held by the completion handler of a plain wait for bytes to
// read. Thousands of idle connections then cost little more than their sockets.
void park(std::unique_ptr<Connection> c) {
  auto& socket = c->socket();
  const bool drained = c->mark_waited();
  wait_readable(socket, drained, [c = std::move(c)](const asio::error_code& ec) mutable {
    if (!ec) start(std::move(c));
  });
}

Task<void> drive(std::unique_ptr<Connection> c) {
  bool idle = false;
  try {
    idle = co_await c->run();
  } catch (const std::exception& ex) {
    logging::log(std::string("http: panic serving connection: ") + ex.what());
  }
  if (idle) park(std::move(c));
}

void start(std::unique_ptr<Connection> c) {
  const auto executor = c->socket().get_executor();
  asio::co_spawn(executor, drive(std::move(c)), asio::detached);
}

}  // namespace

void serve_connection(Socket socket, std::string peer, const Handler& handler) {
  start(std::make_unique<Connection>(std::move(socket), std::move(peer), handler));
}

}  // namespace net
