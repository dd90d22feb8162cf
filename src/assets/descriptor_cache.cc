// The per-thread descriptor caches and the thread that sweeps them once a
// second. The caches live in a registry that is never destroyed, so the
// sweeper may run until the process ends.
#include "assets/descriptor_cache.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace assets {
namespace {

// An entry is closed by the sweep that finds it unused for two ticks: between
// one and two seconds after its last use.
constexpr auto kTick = std::chrono::seconds(1);

struct Registry {
  std::atomic<std::uint32_t> ticks{0};
  std::mutex mu;
  std::vector<DescriptorCache*> caches;
};

// Never destroyed: the sweeper and threads that end late may still use it.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void run_sweeper() {
  Registry& r = registry();
  while (true) {
    std::this_thread::sleep_for(kTick);
    const std::uint32_t now = r.ticks.fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard lock(r.mu);
    for (DescriptorCache* cache : r.caches) cache->sweep(now);
  }
}

// A thread's cache, registered with the sweeper while the thread lives.
struct ThreadCache {
  DescriptorCache cache{registry().ticks};
  ThreadCache() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(run_sweeper).detach(); });
    std::lock_guard lock(registry().mu);
    registry().caches.push_back(&cache);
  }
  ~ThreadCache() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.caches.erase(std::find(r.caches.begin(), r.caches.end(), &cache));
  }
};

}  // namespace

DescriptorCache::~DescriptorCache() = default;

DescriptorCache& DescriptorCache::for_this_thread() {
  thread_local ThreadCache mine;
  return mine.cache;
}

SharedFd DescriptorCache::find(std::string_view path, const base::FileIdentity& identity) {
  std::lock_guard lock(mu_);
  const auto found = by_path_.find(path);
  if (found == by_path_.end()) return nullptr;
  const Order::iterator it = found->second;
  if (it->identity != identity) {
    erase_locked(it);
    return nullptr;
  }
  it->used_at = ticks_->load(std::memory_order_relaxed);
  if (it != order_.begin()) order_.splice(order_.begin(), order_, it);
  return it->fd;
}

void DescriptorCache::insert(std::string_view path, SharedFd fd,
                             const base::FileIdentity& identity) {
  std::lock_guard lock(mu_);
  if (const auto found = by_path_.find(path); found != by_path_.end()) erase_locked(found->second);
  if (order_.size() >= kMaxEntries) erase_locked(std::prev(order_.end()));
  order_.push_front(
      Entry{std::string(path), std::move(fd), identity, ticks_->load(std::memory_order_relaxed)});
  by_path_.emplace(order_.front().path, order_.begin());
}

void DescriptorCache::clear() {
  std::lock_guard lock(mu_);
  by_path_.clear();
  order_.clear();
}

void DescriptorCache::clear_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (DescriptorCache* cache : r.caches) cache->clear();
}

void DescriptorCache::sweep(std::uint32_t now) {
  std::lock_guard lock(mu_);
  // The least recently used are at the back: stop at the first one in use.
  while (!order_.empty() && now - order_.back().used_at >= 2) erase_locked(std::prev(order_.end()));
}

std::size_t DescriptorCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void DescriptorCache::erase(std::string_view path) {
  std::lock_guard lock(mu_);
  if (const auto found = by_path_.find(path); found != by_path_.end()) erase_locked(found->second);
}

void DescriptorCache::erase_locked(Order::iterator it) {
  by_path_.erase(it->path);
  order_.erase(it);
}

}  // namespace assets
