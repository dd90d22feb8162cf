// What the server keeps from one request to the next for reuse, and how much
// at most: every cap of memory (or descriptors) kept for later is here, with
// why it is that size, or, for the libraries under http that cannot see this
// file, named here with where it lives. What goes past a cap is given back
// (or, in a cache, its least recently used entry let go), so one unusual
// request or one busy moment does not leave the process holding its peak for
// good. What a loop keeps (its pools, frames and descriptors) is owned by
// the loop's base::LoopMemory and goes with the loop; a loop quiet for a
// while also gives back half of what it keeps unused, again and again
// (net::Loop::kQuietTrim).
#pragma once

#include <cstddef>

namespace http {

// A pooled exchange (request, header lists, writer) is trimmed while it waits
// in its loop's pool: room up to these sizes stays for the next request.

// Request::path: the usual path is a few hundred bytes at most.
inline constexpr std::size_t kKeptPathBytes = 1024;
// RequestHeaders: room for this many fields; a head with more gives the
// extra room back as soon as the next head starts.
inline constexpr std::size_t kKeptRequestFields = 64;
// RequestHeaders: bytes of fields added by hand rather than parsed.
inline constexpr std::size_t kKeptAddedFieldBytes = kKeptRequestFields * 32;
// ResponseWriter: its body buffer and its outgoing bytes, each: a usual
// answer's header and a short body many times over.
inline constexpr std::size_t kKeptWriterBytes = 16384;
// ResponseHeaders of a writer: room for the fields of a usual answer, each
// name and value up to this many bytes.
inline constexpr std::size_t kKeptResponseFields = 16;
inline constexpr std::size_t kKeptResponseFieldBytes = 128;

// The transport's pools, per loop (net::LoopPools). Each holds what its
// loop's connections used at once at their busiest, up to:
// 4 KiB read blocks (read buffers, heads, short files): one per connection
// reading at that moment, 1 MiB in all.
inline constexpr std::size_t kKeptReadBlocks = 256;
// 16 KiB batches (answers to a pipelining client, lingering reads): rarer,
// 256 KiB in all.
inline constexpr std::size_t kKeptBatches = 16;
// Exchanges, one per request in progress: as many as read blocks.
inline constexpr std::size_t kKeptExchanges = kKeptReadBlocks;

// The static route, per loop (assets::DescriptorCache, assets/static_route.cc).
// Open descriptors of static files: a site's usual set of assets many times
// over, while all caches together take at most a quarter of the process's
// limit (assets::DescriptorBudget).
inline constexpr std::size_t kKeptDescriptors = 256;
// Bytes of small settled files kept with their descriptors: 128 files of
// 4 KiB, the usual set of small assets.
inline constexpr std::size_t kKeptFileBytes = 512 * 1024;
// The buffer a file's path is built in, per loop thread: PATH_MAX, the
// longest path open(2) takes.
inline constexpr std::size_t kKeptFilePathBytes = 4096;

// The home page, per loop thread (pages/pages.cc): a longer page is sent as
// it is rendered and not kept.
inline constexpr std::size_t kKeptPageBytes = 1 << 20;

// Kept below http, where this file cannot be seen:
// - base::FrameCache::kKeepPerClass (base/frame_cache.h): 64 coroutine frames
//   of each 64-byte class up to 2,048 bytes, at most 2,162,688 bytes per
//   loop: a request in progress holds a few frames of different classes, so
//   each class keeps what some 64 requests at once used.
// - kMaxCachedSets (templating/template_set.cc): the template sets that
//   load_files keeps per thread, 8, more than the site has.

}  // namespace http
