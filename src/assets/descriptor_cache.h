// Open descriptors of static files kept between requests, each with the
// identity (device, inode, size, times, mode, owner) it was opened with. A
// request looks its path up with one statx(2) and uses the kept descriptor
// only while that identity is unchanged, so what it answers is what a fresh
// open would give; anything else closes the entry. Plain system calls; no HTTP.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "assets/unique_fd.h"
#include "base/file_identity.h"

namespace assets {

// A descriptor shared by the cache and the requests that send from it: it is
// closed when the last of them lets go, so an entry dropped while a slow
// client is still being served stays open for that client alone.
using SharedFd = std::shared_ptr<const UniqueFd>;

class DescriptorCache {
 public:
  // Entries per cache; the least recently used goes first.
  static constexpr std::size_t kMaxEntries = 256;

  // `ticks` counts the sweeper's ticks: an entry is closed by the sweep that
  // finds it unused for two of them.
  explicit DescriptorCache(const std::atomic<std::uint32_t>& ticks) : ticks_(&ticks) {}
  ~DescriptorCache();
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;

  // The calling thread's cache. Its entries unused for one to two seconds
  // are closed by a thread of their own, so a removed file's space is given
  // back even when no request comes.
  static DescriptorCache& for_this_thread();

  // The descriptor kept for `path` when it was opened with exactly
  // `identity`; null otherwise, and an entry for another identity is closed.
  SharedFd find(std::string_view path, const base::FileIdentity& identity);

  // Keeps `fd`, opened for `path` with `identity`, replacing what was kept
  // for that path.
  void insert(std::string_view path, SharedFd fd, const base::FileIdentity& identity);

  // Closes the entry for `path`, if there is one.
  void erase(std::string_view path);

  // Closes every entry.
  void clear();

  // Closes every entry of every thread's cache: the process has run out of
  // descriptors.
  static void clear_all();

  // Closes the entries last used before tick `now - 1`.
  void sweep(std::uint32_t now);

  std::size_t size() const;

 private:
  struct Entry {
    std::string path;
    SharedFd fd;
    base::FileIdentity identity;
    std::uint32_t used_at = 0;  // the tick of the last use
  };
  using Order = std::list<Entry>;  // most recently used first

  void erase_locked(Order::iterator it);

  const std::atomic<std::uint32_t>* ticks_;
  mutable std::mutex mu_;  // taken by the owning thread and by the sweeper
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> by_path_;  // keys view Entry::path
};

}  // namespace assets
