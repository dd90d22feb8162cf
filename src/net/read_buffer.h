// Bytes read from a connection's socket and not yet used, and the split of a
// parsed request head from the bytes behind it. Memory is held only while
// bytes are buffered: an idle connection owns no buffer. No sockets here.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "net/pool.h"

namespace net {

class ReadBuffer {
 public:
  // Blocks of the usual size come from, and go back to, `blocks`; a buffer
  // that grows past that size has memory of its own until it is trimmed.
  explicit ReadBuffer(BlockList& blocks) : blocks_(&blocks) {}
  ~ReadBuffer() { release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  void swap(ReadBuffer& other) noexcept;

  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }
  std::size_t capacity() const { return cap_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }
  // Makes room for at least one more byte, growing up to `max_total` bytes
  // held; false when `max_total` bytes are held already.
  bool make_room(std::size_t max_total);
  char* write_ptr() { return data_.get() + end_; }
  std::size_t room() const { return cap_ - end_; }
  void commit(std::size_t n) { end_ += n; }
  // Gives the memory back when nothing is buffered.
  void trim() {
    if (empty()) release();
  }

  // Moves the first `n` bytes (a parsed head) into `keep`, where they stay in
  // place until `keep` is cleared; the rest stays here. The smaller part is
  // copied: the rest into a fresh block, this block going to `keep` whole, or
  // else the head into a block of its own. Either way a head costs at most
  // one copy of its size. Returns whether the head's bytes moved.
  bool split_head(std::size_t n, ReadBuffer& keep);

 private:
  // Gives a buffer that holds no memory room for at least `n` bytes.
  void allocate(std::size_t n);
  void release();

  BlockList* blocks_ = nullptr;
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace net
