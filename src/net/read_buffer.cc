/*
 * Holds unread bytes between begin_ and end_, in a pooled block or, past the usual size, in memory
 * of its own; cap_ tells which. A full buffer is first compacted, then grown, and split_head
 * passes a head to a second buffer.
 */
#include "net/read_buffer.h"

#include <cstring>
#include <utility>

namespace net {

void ReadBuffer::swap(ReadBuffer& other) noexcept {
  std::swap(blocks_, other.blocks_);
  std::swap(data_, other.data_);
  std::swap(cap_, other.cap_);
  std::swap(begin_, other.begin_);
  std::swap(end_, other.end_);
}

bool ReadBuffer::make_room(std::size_t max_total) {
  if (end_ < cap_) return true;
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return true;
  }
  if (cap_ >= max_total) return false;
  if (cap_ == 0) {
    allocate(1);
    return true;
  }
  // Here begin_ is 0, so the end_ bytes copied are all that is held. With max_total 65536, a cap_
  // of 40000 grows to 65536, not 80000.
  std::size_t cap = cap_ * 2;
  if (cap > max_total) cap = max_total;
  auto grown = std::make_unique_for_overwrite<char[]>(cap);
  if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
  if (cap_ == blocks_->block_size()) blocks_->give(std::move(data_));
  data_ = std::move(grown);
  cap_ = cap;
  return true;
}

bool ReadBuffer::split_head(std::size_t n, ReadBuffer& keep) {
  // Gives keep's old block back first: allocate would overwrite data_ and free it past the pool.
  keep.clear();
  keep.trim();
  // `n` must not exceed size(), or this wraps. Of 1000 bytes, a head of 600 stays put and 400 are
  // copied; a head of 300 is copied itself.
  const std::size_t rest = size() - n;
  if (rest <= n) {
    swap(keep);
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

void ReadBuffer::allocate(std::size_t n) {
  const std::size_t usual = blocks_->block_size();
  if (n <= usual) {
    data_ = blocks_->take();
    cap_ = usual;
    return;
  }
  data_ = std::make_unique_for_overwrite<char[]>(n);
  cap_ = n;
}

void ReadBuffer::release() {
  if (!data_) return;
  if (cap_ == blocks_->block_size()) {
    blocks_->give(std::move(data_));
  } else {
    data_.reset();
  }
  cap_ = begin_ = end_ = 0;
}

}  // namespace net
