// Open descriptors of static files kept between requests, each with the
// identity (device, inode, size, times, mode, owner) it was opened with. A
// request looks its path up with one statx(2) and uses the kept descriptor
// only while that identity is unchanged, so what it answers is what a fresh
// open would give; anything else closes the entry. All caches together keep
// at most a quarter of the process's descriptors, so that connections always
// find room. A small file that has been left alone long enough also keeps its
// bytes with its descriptor (see Handle::kept), so that a request for it
// reads nothing. Each event loop has its own, in the loop's memory
// (base::LoopMemory), closed when the loop goes. Plain system calls; no HTTP.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "assets/unique_fd.h"
#include "base/file_identity.h"
#include "http/retention.h"

namespace assets {

// How many descriptors the caches that share it may keep, together. Taken
// for each entry that goes into a table and given back when it leaves.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t limit) : limit_(limit) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // A quarter of the process's limit on open descriptors (RLIMIT_NOFILE, the
  // soft one) as it is now: the rest is for connections and everything else.
  static std::size_t share_of_process_limit();

  // One more descriptor, when the limit allows it.
  bool try_take();
  void give_back() { held_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// A per-loop table, looked up by the file's device and inode and then by its
// path, of at most kMaxEntries descriptors, the least recently used out.
// The loop's thread uses it on every request; the sweeper (once a second)
// and clear_all (from any thread that runs out of descriptors) reach it too.
// They share one small lock that the owner holds for a few instructions per
// request, so the others almost never find it taken. When the budget shared
// with the other loops' caches is spent, an insert closes this cache's least
// recently used entry instead; with none left, the descriptor serves its
// request alone and is closed after it.
class DescriptorCache {
  struct Entry;

 public:
  // Entries per cache; the least recently used goes first.
  static constexpr std::size_t kMaxEntries = http::kKeptDescriptors;

  // Files of up to this many bytes keep their bytes once settled: the files
  // the transport reads into memory for each answer anyway (a longer one is
  // sent by sendfile, from the page cache without a copy), one page each.
  static constexpr std::uint64_t kMaxKeptFile = 4096;
  // The bytes a cache keeps, in all; to keep more it lets go of its least
  // recently used entries, descriptors and bytes together.
  static constexpr std::size_t kMaxKeptBytes = http::kKeptFileBytes;
  // A file's bytes are kept only when they were read after a look-up that
  // found the file unchanged for this long. Time stamps come from a coarse
  // clock, so two writes within one tick may leave size and times alike; a
  // change made this long after the last one always stamps a later time, and
  // so shows in the identity that every request compares.
  static constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(2);
  // A descriptor a request holds from the cache: an entry dropped from the
  // cache while a slow client is still being served stays open for that
  // client alone, and is closed when the last holder lets go. Handles of a
  // cache must be let go before the cache is destroyed: those of a loop's
  // cache are held by its connections' requests, which end before the loop.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept
        : cache_(other.cache_), entry_(std::exchange(other.entry_, nullptr)), fd_(other.fd_) {}
    Handle& operator=(Handle&& other) noexcept {
      if (this != &other) {
        reset();
        cache_ = other.cache_;
        entry_ = std::exchange(other.entry_, nullptr);
        fd_ = other.fd_;
      }
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    // The descriptor, or -1 for an empty handle. It is not closed while the
    // handle holds it.
    int get() const { return entry_ != nullptr ? fd_ : -1; }
    explicit operator bool() const { return entry_ != nullptr; }
    void reset() {
      if (entry_ != nullptr) cache_->release(std::exchange(entry_, nullptr));
    }

    // The file's bytes, kept with the descriptor: the whole file as it was
    // when found with the identity the handle was looked up by, so they may
    // be sent instead of reading it. Null data when none are kept.
    std::string_view kept() const;
    // Whether the file's bytes may be kept now: it is small, still in the
    // table, and the look-up that found it came at least kSettleTime after
    // its last change (mtime and ctime).
    bool may_keep() const;
    // Keeps `bytes` (the whole file, read after the look-up that found it)
    // when may_keep(), taking them from `bytes`, and gives the kept ones.
    // Null data, and `bytes` left alone, when they are not kept.
    std::string_view keep(std::unique_ptr<char[]>& bytes);
    // The whole file was found in memory (the page cache) at this tick or the
    // one before, so another check may wait for the next tick.
    bool in_memory_lately() const;
    void mark_in_memory();

   private:
    friend class DescriptorCache;
    Handle(DescriptorCache* cache, Entry* entry, int fd) : cache_(cache), entry_(entry), fd_(fd) {}
    DescriptorCache* cache_ = nullptr;
    Entry* entry_ = nullptr;
    int fd_ = -1;
  };

  // `ticks` counts the sweeper's ticks: an entry is closed by the sweep that
  // finds it unused for two of them. `budget` bounds the entries of every
  // cache that shares it; both must outlive the cache.
  // `clock` reads the wall clock in nanoseconds since the epoch (the one
  // that stamps files).
  using Clock = std::int64_t (*)();
  DescriptorCache(const std::atomic<std::uint32_t>& ticks, DescriptorBudget& budget,
                  Clock clock = &wall_clock_ns);
  static std::int64_t wall_clock_ns();
  ~DescriptorCache();
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;

  // The cache of the calling thread's loop (base::LoopMemory::of_this_thread:
  // on a thread without a loop, the thread's own), made on first use and
  // closed with the loop. Its entries unused for one to two seconds are
  // closed by a thread of their own, so a removed file's space is given back
  // even when no request comes.
  static DescriptorCache& for_this_loop();

  // The descriptor kept for `path` when it was opened with exactly
  // `identity`; empty otherwise, and an entry of the path and inode that has
  // another identity now is closed. Called just after the look-up that gave
  // `identity`.
  Handle find(std::string_view path, const base::FileIdentity& identity);

  // Keeps `fd`, opened for `path` with `identity`, replacing what was kept
  // for that path and inode, and hands it back held. Not kept when neither
  // the budget nor this cache has a descriptor to spare: the handle is then
  // the only holder, and closes it when let go.
  Handle insert(std::string_view path, UniqueFd fd, const base::FileIdentity& identity);

  // Closes every entry.
  void clear();

  // Closes every entry of every loop's cache: the process has run out of
  // descriptors. Registered with base::on_descriptor_shortage once the first
  // cache is made, so every open or accept that meets EMFILE or ENFILE calls it.
  static void clear_all();

  // Closes the entries last used before tick `now - 1`.
  void sweep(std::uint32_t now);

  std::size_t size() const;
  // The bytes kept with all entries.
  std::size_t kept_bytes() const;

 private:
  struct Entry {
    UniqueFd fd;
    base::FileIdentity identity;
    std::string path;
    std::uint32_t used_at = 0;  // the tick of the last use
    std::uint32_t holders = 0;  // handles held by requests
    bool in_table = true;       // false once dropped: the last holder closes it
    // A small file not yet found settled: a wall clock reading taken no
    // later than the next look-up that finds this entry.
    std::int64_t checked_ns = 0;
    bool settled = false;            // a look-up found it unchanged for kSettleTime
    std::unique_ptr<char[]> kept;    // identity.size bytes, once settled
    std::uint32_t in_memory_at = 0;  // 1 + the tick the whole file was last found in memory
    Entry* next_in_bucket = nullptr;
    Entry* newer = nullptr;  // towards the most recently used
    Entry* older = nullptr;
  };

  // A lock of one atomic flag: the owner takes it a few times per request
  // and the sweeper once a second, so a wait is rare and short.
  class SpinLock {
   public:
    void lock();
    void unlock() { taken_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> taken_{false};
  };

  static constexpr std::size_t kBuckets = 2 * kMaxEntries;
  static std::size_t bucket_of(const base::FileIdentity& id);

  void release(Entry* entry);
  void link_newest(Entry* e);
  void unlink(Entry* e);
  void drop_locked(Entry* e);
  // Settles what a look-up that found `e` says about keeping its bytes.
  void note_look_up(Entry* e);
  std::string_view keep(Entry* e, std::unique_ptr<char[]>& bytes);

  const std::atomic<std::uint32_t>* ticks_;
  DescriptorBudget* budget_;
  Clock clock_;
  mutable SpinLock lock_;  // taken by the owning thread and by the sweeper
  std::array<Entry*, kBuckets> buckets_{};
  Entry* newest_ = nullptr;
  Entry* oldest_ = nullptr;
  std::size_t size_ = 0;
  std::size_t kept_bytes_ = 0;
};

}  // namespace assets
