// Free lists of reusable memory: fixed-size blocks and per-request objects.
// One set belongs to each event loop (LoopPools, part of the loop's memory)
// and is used only on that loop's thread, since a connection and its
// coroutines never leave their loop. Knows nothing of sockets.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace net {

// Keeps up to `max_kept` objects that were given back, and hands them out
// again before making new ones. An object taken from the list is in whatever
// state it was given back in: the taker resets it before use.
template <class T>
class FreeList {
 public:
  using Ptr = std::unique_ptr<T>;
  explicit FreeList(std::size_t max_kept) : max_kept_(max_kept) {}
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // A kept object, or make() when none is kept.
  template <class Make>
  Ptr take(Make&& make) {
    if (kept_.empty()) return std::forward<Make>(make)();
    Ptr p = std::move(kept_.back());
    kept_.pop_back();
    return p;
  }
  // Keeps `p` for the next take(), or frees it when the list is full.
  void give(Ptr p) {
    if (p && kept_.size() < max_kept_) kept_.push_back(std::move(p));
  }
  std::size_t kept() const { return kept_.size(); }
  // Frees half of the kept objects, rounded up, those kept longest first, so
  // that trims in a row free them all; returns how many it freed.
  std::size_t trim() noexcept {
    const std::size_t n = (kept_.size() + 1) / 2;
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
    if (kept_.empty()) std::vector<Ptr>().swap(kept_);
    return n;
  }

 private:
  std::vector<Ptr> kept_;
  std::size_t max_kept_;
};

// Blocks of one size, each a char[block_size].
class BlockList {
 public:
  BlockList(std::size_t block_size, std::size_t max_kept) : size_(block_size), list_(max_kept) {}
  std::size_t block_size() const { return size_; }
  std::unique_ptr<char[]> take() {
    return list_.take([this] { return std::make_unique_for_overwrite<char[]>(size_); });
  }
  // `p` must be a block of block_size() bytes.
  void give(std::unique_ptr<char[]> p) { list_.give(std::move(p)); }
  std::size_t kept() const { return list_.kept(); }
  // FreeList::trim; returns the bytes freed.
  std::size_t trim() noexcept { return list_.trim() * size_; }

 private:
  std::size_t size_;
  FreeList<char[]> list_;
};

// The two block lists a connection's output and input draw on: a part of
// the loop's pools (LoopPools), named apart so that Output and Input hold one
// reference for both.
struct BlockPools {
  BlockList blocks;   // read buffers, heads, short files
  BlockList batches;  // pipelined batches, lingering reads
};

// A block taken from a BlockList when first used and given back when
// released or dropped, so that whoever holds one while idle holds no memory.
class PooledBlock {
 public:
  explicit PooledBlock(BlockList& from) : from_(&from) {}
  ~PooledBlock() { release(); }
  PooledBlock(PooledBlock&& other) noexcept = default;
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;

  std::size_t size() const { return from_->block_size(); }
  char* data() {
    if (!data_) data_ = from_->take();
    return data_.get();
  }
  bool held() const { return data_ != nullptr; }
  void release() {
    if (data_) from_->give(std::move(data_));
  }

 private:
  BlockList* from_;
  std::unique_ptr<char[]> data_;
};

}  // namespace net
