#include "net/output.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "http/file_reads.h"
#include "net/loop.h"

namespace net {

using http::Task;

Output::Output(Socket& socket, BlockPools& pools) : socket_(socket), pools_(pools) {}

Output::~Output() {
  clear_batch();
}

char* Output::batch_data() {
  if (!batch_) batch_ = pools_.batches.take();
  return batch_.get();
}

void Output::uncork() {
  if (cork_on_) {
    cork_on_ = false;
    msg_more_ = false;
    const int off = 0;
    ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  } else if (msg_more_) {
    msg_more_ = false;
    const int on = 1;
    ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
}

void Output::cork_for_batch() {
  if (cork_on_) return;
  cork_on_ = true;
  const int on = 1;
  ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

void Output::append_to_batch(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(batch_data() + batch_size_, bytes.data(), bytes.size());
  batch_size_ += static_cast<std::uint32_t>(bytes.size());
}

void Output::clear_batch() {
  batch_size_ = 0;
  if (batch_) pools_.batches.give(std::move(batch_));
}

Task<bool> Output::send_held() {
  const bool sent = co_await flush();
  uncork();
  co_return sent;
}

Task<bool> Output::give_way() {
  const bool sent = co_await send_held();
  co_await socket_.loop().yield(socket_.owner());
  co_return sent;
}

Task<void> Output::wait_writable() {
  socket_.write_blocked();
  uncork();
  co_await socket_.writable();
}

Task<bool> Output::retry_after_write_error(int err) {
  if (err == EINTR) co_return true;
  if (err != EAGAIN && err != EWOULDBLOCK) co_return false;
  co_await wait_writable();
  co_return true;
}

bool Output::send_now(Parts& parts, bool more, int& err) {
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
    const ssize_t n = socket_.send_some(msg, more ? MSG_MORE : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    msg_more_ = more;
    auto done = static_cast<std::size_t>(n);
    for (auto& part : parts) {
      const std::size_t taken = done < part.size() ? done : part.size();
      part.remove_prefix(taken);
      done -= taken;
    }
  }
}

Task<bool> Output::send_parts(Parts parts, bool more, int err) {
  while (err != 0 || !send_now(parts, more, err)) {
    const bool go_on = co_await retry_after_write_error(err);
    if (!go_on) co_return false;
    err = 0;
  }
  co_return true;
}

Task<bool> Output::flush(bool more) {
  if (!holds_batch()) return Task<bool>::ready(true);
  return send_batch(more);
}

Task<bool> Output::send_batch(bool more) {
  const std::string_view held(batch_data(), batch_size_);
  const bool sent = co_await send_parts({held, {}, {}}, more);
  clear_batch();
  co_return sent;
}

bool Output::write_now(std::string_view a, std::string_view b, bool more, Parts& parts, int& err) {
  if (pipelined_ && a.size() + b.size() <= kBatchCapacity - batch_size_) {
    append_to_batch(a);
    append_to_batch(b);
    return true;
  }
  // Held answers leave with this write, which fills segments by itself; a
  // long answer alone is corked so that it merges with the answers after it.
  if (pipelined_ && !holds_batch()) cork_for_batch();
  const std::string_view held =
      holds_batch() ? std::string_view(batch_data(), batch_size_) : std::string_view();
  parts = {held, a, b};
  if (!send_now(parts, more, err)) return false;
  clear_batch();
  return true;
}

Task<bool> Output::write_rest([[maybe_unused]] PooledBlock keep, Parts parts, bool more, int err,
                              bool whole) {
  bool sent = false;
  if (err == EAGAIN || err == EWOULDBLOCK) sent = co_await send_parts(parts, more, err);
  clear_batch();
  co_return sent&& whole;
}

Task<bool> Output::write_parts(std::string_view a, std::string_view b, bool more, PooledBlock keep,
                               bool whole) {
  Parts parts;
  int err = 0;
  if (write_now(a, b, more, parts, err)) return Task<bool>::ready(whole);
  // The socket is full: the rest of the write waits for room.
  return write_rest(std::move(keep), parts, more, err, whole);
}

Task<bool> Output::write2(std::string_view a, std::string_view b) {
  return write_parts(a, b, false, PooledBlock(pools_.blocks));
}

// The most one sendfile(2) is asked for. A call the peer keeps up with runs
// to its end inside the kernel, holding the loop for as long: a whole long
// file in one call kept the loop for tens of milliseconds, and cost about a
// third more CPU per byte than pieces of 1 MiB, after each of which a socket
// past its turn's budget gives way (Socket::spend).
constexpr std::size_t kSendFileCall = 1024 * 1024;

Task<bool> Output::send_file(int file, std::uint64_t offset, std::uint64_t length) {
  if (pipelined_) cork_for_batch();
  if (holds_batch()) {
    const bool flushed = co_await flush(true);
    if (!flushed) co_return false;
  }
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    const std::size_t chunk =
        length > kSendFileCall ? kSendFileCall : static_cast<std::size_t>(length);
    // SIGPIPE is blocked in every serving thread, so a peer that has gone
    // gives EPIPE here instead of ending the process.
    const ssize_t n = socket_.send_file(file, &off, chunk);
    if (n == 0) co_return false;  // the file is shorter than announced
    if (n < 0) {
      const bool go_on = co_await retry_after_write_error(errno);
      if (!go_on) co_return false;
      continue;
    }
    msg_more_ = false;
    length -= static_cast<std::uint64_t>(n);
    if (socket_.spend(static_cast<std::size_t>(n)) && length > 0) {
      const bool sent = co_await give_way();
      if (!sent) co_return false;
    }
  }
  co_return true;
}

Task<bool> Output::write_file_rest(std::string_view head, int file, std::uint64_t offset,
                                   std::size_t length, PooledBlock block, std::size_t got) {
  // Whatever is held leaves now: the peer may be waiting for it, and the
  // disk may take a while.
  const bool held_sent = co_await send_held();
  if (!held_sent) co_return false;
  const std::size_t rest =
      co_await http::read_elsewhere(file, offset + got, length - got, block.data() + got);
  const std::size_t all = got + rest;
  const std::string_view bytes(block.data(), all);
  const bool written = co_await write_parts(head, bytes, false, std::move(block), all == length);
  co_return written;
}

Task<bool> Output::send_long_file(std::string_view head, int file, std::uint64_t offset,
                                  std::uint64_t length) {
  if (!head.empty()) {
    // Held back with MSG_MORE, so that it shares a segment with the file.
    const bool written = co_await write_parts(head, {}, true, PooledBlock(pools_.blocks));
    if (!written) co_return false;
  }
  const bool sent = co_await send_file(file, offset, length);
  co_return sent;
}

Task<bool> Output::write_then_file(std::string_view head, int file, std::uint64_t offset,
                                   std::uint64_t length) {
  if (length > kFileInWriteMax) return send_long_file(head, file, offset, length);
  const auto n = static_cast<std::size_t>(length);
  // While the client pipelines, header and bytes join the batch when they
  // fit. A file that ends early or cannot be read: what there is goes out,
  // as sendfile would have sent it, and the answer fails. Bytes that are not
  // in memory are read off the loop, and follow what was.
  if (pipelined_ && head.size() + n <= kBatchCapacity - batch_size_) {
    append_to_batch(head);
    const http::NowRead now = http::read_now(file, offset, n, batch_data() + batch_size_);
    batch_size_ += static_cast<std::uint32_t>(now.got);
    if (!now.done) {
      return write_file_rest({}, file, offset + now.got, n - now.got, PooledBlock(pools_.blocks),
                             0);
    }
    if (batch_size_ == 0) clear_batch();  // nothing came: no block is held for nothing
    return Task<bool>::ready(now.got == n);
  }
  PooledBlock block(pools_.blocks);
  const http::NowRead now = http::read_now(file, offset, n, block.data());
  if (!now.done) return write_file_rest(head, file, offset, n, std::move(block), now.got);
  const std::string_view bytes(block.data(), now.got);
  return write_parts(head, bytes, false, std::move(block), now.got == n);
}

}  // namespace net
