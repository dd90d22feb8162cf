// The descriptor caches of the loops, each a part of its loop's memory, and
// the thread that sweeps them once a second. The registry that lists them
// for the sweeper and for clear_all is never destroyed, so the sweeper may
// run until the process ends.
#include "assets/descriptor_cache.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/descriptor_shortage.h"
#include "base/loop_memory.h"

namespace assets {
namespace {

// An entry is closed by the sweep that finds it unused for two ticks: between
// one and two seconds after its last use.
constexpr auto kTick = std::chrono::seconds(1);

struct Registry {
  std::atomic<std::uint32_t> ticks{0};
  // Made with the first cache, after start-up has set the process's limit.
  DescriptorBudget budget{DescriptorBudget::share_of_process_limit()};
  std::mutex mu;
  std::vector<DescriptorCache*> caches;  // of the loops that live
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

// A loop's cache, in the loop's memory and listed with the sweeper while the
// loop lives. When the loop goes its entries are closed and their budget is
// given back. Nothing of it is kept unused that a trim could give back: its
// sweeper closes what goes unused.
struct LoopCache final : base::LoopMemory::Part {
  DescriptorCache cache{registry().ticks, registry().budget};
  LoopCache() {
    static std::once_flag started;
    std::call_once(started, [] {
      std::thread(run_sweeper).detach();
      base::on_descriptor_shortage(&DescriptorCache::clear_all);
    });
    std::lock_guard lock(registry().mu);
    registry().caches.push_back(&cache);
  }
  ~LoopCache() override {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.caches.erase(std::find(r.caches.begin(), r.caches.end(), &cache));
  }
  LoopCache(const LoopCache&) = delete;
  LoopCache& operator=(const LoopCache&) = delete;
};

}  // namespace

std::size_t DescriptorBudget::share_of_process_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return DescriptorCache::kMaxEntries;
  if (rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(rl.rlim_cur / 4);
}

bool DescriptorBudget::try_take() {
  std::size_t n = held_.load(std::memory_order_relaxed);
  while (n < limit_) {
    if (held_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void DescriptorCache::SpinLock::lock() {
  while (taken_.exchange(true, std::memory_order_acquire)) {
    while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
}

DescriptorCache::DescriptorCache(const std::atomic<std::uint32_t>& ticks, DescriptorBudget& budget,
                                 Clock clock)
    : ticks_(&ticks), budget_(&budget), clock_(clock) {}

std::int64_t DescriptorCache::wall_clock_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

DescriptorCache::~DescriptorCache() {
  clear();
}

DescriptorCache& DescriptorCache::for_this_loop() {
  return base::LoopMemory::of_this_thread().part<LoopCache>().cache;
}

std::size_t DescriptorCache::bucket_of(const base::FileIdentity& id) {
  const std::uint64_t key = id.inode ^ (static_cast<std::uint64_t>(id.dev_major) << 52) ^
                            (static_cast<std::uint64_t>(id.dev_minor) << 40);
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) % kBuckets;
}

DescriptorCache::Handle DescriptorCache::find(std::string_view path,
                                              const base::FileIdentity& identity) {
  std::lock_guard lock(lock_);
  for (Entry* e = buckets_[bucket_of(identity)]; e != nullptr; e = e->next_in_bucket) {
    if (e->identity.inode != identity.inode || e->path != path) continue;
    if (e->identity != identity) {
      drop_locked(e);  // the same file changed: what was opened is stale
      return {};
    }
    e->used_at = ticks_->load(std::memory_order_relaxed);
    if (e != newest_) {
      unlink(e);
      link_newest(e);
    }
    note_look_up(e);
    ++e->holders;
    return Handle(this, e, e->fd.get());
  }
  return {};
}

DescriptorCache::Handle DescriptorCache::insert(std::string_view path, UniqueFd fd,
                                                const base::FileIdentity& identity) {
  auto* fresh = new Entry;
  fresh->fd = std::move(fd);
  fresh->identity = identity;
  fresh->path = std::string(path);
  // After the look-up that gave `identity`, before any later one.
  if (identity.size <= kMaxKeptFile) fresh->checked_ns = clock_();
  std::lock_guard lock(lock_);
  Entry*& head = buckets_[bucket_of(identity)];
  for (Entry* e = head; e != nullptr; e = e->next_in_bucket) {
    if (e->identity.inode == identity.inode && e->path == path) {
      drop_locked(e);
      break;
    }
  }
  if (size_ >= kMaxEntries) drop_locked(oldest_);
  // The other threads' caches may hold the whole budget: this one makes room
  // from its own entries, oldest first.
  bool kept = budget_->try_take();
  while (!kept && oldest_ != nullptr) {
    drop_locked(oldest_);
    kept = budget_->try_take();
  }
  fresh->used_at = ticks_->load(std::memory_order_relaxed);
  fresh->holders = 1;
  if (!kept) {
    fresh->in_table = false;
    return Handle(this, fresh, fresh->fd.get());
  }
  fresh->next_in_bucket = head;
  head = fresh;
  link_newest(fresh);
  ++size_;
  return Handle(this, fresh, fresh->fd.get());
}

void DescriptorCache::clear() {
  std::lock_guard lock(lock_);
  while (oldest_ != nullptr) drop_locked(oldest_);
}

void DescriptorCache::clear_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (DescriptorCache* cache : r.caches) cache->clear();
}

void DescriptorCache::sweep(std::uint32_t now) {
  std::lock_guard lock(lock_);
  // The least recently used are oldest: stop at the first one in use.
  while (oldest_ != nullptr && now - oldest_->used_at >= 2) drop_locked(oldest_);
}

std::size_t DescriptorCache::size() const {
  std::lock_guard lock(lock_);
  return size_;
}

std::size_t DescriptorCache::kept_bytes() const {
  std::lock_guard lock(lock_);
  return kept_bytes_;
}

// The look-up that found `e` came after `checked_ns`: when that was
// kSettleTime past the file's last change, a later change stamps a later
// time, so bytes read from now on are the file's for as long as its identity
// holds. Otherwise the next look-up may tell, from a reading taken now.
void DescriptorCache::note_look_up(Entry* e) {
  if (e->settled || e->identity.size == 0 || e->identity.size > kMaxKeptFile) return;
  const std::int64_t changed = std::max(e->identity.mtime_ns, e->identity.ctime_ns);
  if (e->checked_ns - changed >= kSettleTime.count()) {
    e->settled = true;
    return;
  }
  e->checked_ns = clock_();
}

std::string_view DescriptorCache::keep(Entry* e, std::unique_ptr<char[]>& bytes) {
  std::lock_guard lock(lock_);
  if (!e->in_table || !e->settled || e->kept != nullptr) return {};
  const auto size = static_cast<std::size_t>(e->identity.size);
  while (kept_bytes_ + size > kMaxKeptBytes && oldest_ != nullptr && oldest_ != e) {
    drop_locked(oldest_);
  }
  if (kept_bytes_ + size > kMaxKeptBytes) return {};
  e->kept = std::move(bytes);
  kept_bytes_ += size;
  return {e->kept.get(), size};
}

std::string_view DescriptorCache::Handle::kept() const {
  // Set once, by the loop's thread, the only one that reads it.
  if (entry_ == nullptr || entry_->kept == nullptr) return {};
  return {entry_->kept.get(), static_cast<std::size_t>(entry_->identity.size)};
}

bool DescriptorCache::Handle::may_keep() const {
  if (entry_ == nullptr) return false;
  std::lock_guard lock(cache_->lock_);
  return entry_->in_table && entry_->settled && entry_->kept == nullptr;
}

std::string_view DescriptorCache::Handle::keep(std::unique_ptr<char[]>& bytes) {
  return entry_ != nullptr ? cache_->keep(entry_, bytes) : std::string_view();
}

bool DescriptorCache::Handle::in_memory_lately() const {
  if (entry_ == nullptr || entry_->in_memory_at == 0) return false;
  return cache_->ticks_->load(std::memory_order_relaxed) - (entry_->in_memory_at - 1) <= 1;
}

void DescriptorCache::Handle::mark_in_memory() {
  if (entry_ != nullptr) entry_->in_memory_at = cache_->ticks_->load(std::memory_order_relaxed) + 1;
}

void DescriptorCache::release(Entry* entry) {
  std::lock_guard lock(lock_);
  if (--entry->holders == 0 && !entry->in_table) delete entry;
}

void DescriptorCache::link_newest(Entry* e) {
  e->older = newest_;
  e->newer = nullptr;
  if (newest_ != nullptr) newest_->newer = e;
  newest_ = e;
  if (oldest_ == nullptr) oldest_ = e;
}

void DescriptorCache::unlink(Entry* e) {
  (e->newer != nullptr ? e->newer->older : newest_) = e->older;
  (e->older != nullptr ? e->older->newer : oldest_) = e->newer;
}

// Takes `e` out of the table; its descriptor is closed now, or by the last
// request that holds it.
void DescriptorCache::drop_locked(Entry* e) {
  Entry** link = &buckets_[bucket_of(e->identity)];
  while (*link != e) link = &(*link)->next_in_bucket;
  *link = e->next_in_bucket;
  unlink(e);
  --size_;
  if (e->kept != nullptr) kept_bytes_ -= static_cast<std::size_t>(e->identity.size);
  budget_->give_back();
  e->in_table = false;
  if (e->holders == 0) delete e;
}

}  // namespace assets
