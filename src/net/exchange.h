// The state of one request in progress, and the memory a loop keeps for its
// connections. An idle connection holds no exchange: one is taken from the
// loop's pool when a request's first bytes arrive and given back while the
// connection waits for the next request, so thousands of idle connections
// cost little memory.
#pragma once

#include "base/loop_memory.h"
#include "http/http1_parser.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/retention.h"
#include "net/output.h"
#include "net/pool.h"
#include "net/read_buffer.h"
#include "net/request_body.h"

namespace net {

// Blocks of this size hold read buffers, request heads and short files.
inline constexpr std::size_t kReadBlockSize = 4096;
static_assert(kFileInWriteMax <= kReadBlockSize, "a short file must fit a read block");

// Taken from the pool in whatever state the last request left it (trimmed):
// the taker resets the request, the writer (reset with its sink) and the
// body (start) before use. Views in `req` point into `head_bytes` and stay
// valid until the next request's head is split off; the handler's task and
// every task it awaits end before that.
struct Exchange {
  Exchange(http::ResponseSink& sink, BlockList& blocks) : head_bytes(blocks), writer(sink, {}) {}

  http::Request req;             // parsed in place; its views point into head_bytes
  http::RequestFraming framing;  // what the head said about the body and the connection
  ReadBuffer head_bytes;
  http::ResponseWriter writer;
  RequestBody body;

  // Drops the request and gives back any memory beyond the usual size.
  void trim_memory() {
    req.trim_memory();
    head_bytes.clear();
    head_bytes.trim();
    // The header list keeps its usual room for the next request.
    writer.headers().trim_memory(http::kKeptResponseFields, http::kKeptResponseFieldBytes);
    writer.trim_memory();
    body.start_none();
  }
};

// The memory a loop keeps for reuse by its connections (the caps and their
// reasons: http/retention.h): a part of the loop's memory, made with its
// first connection and gone with the loop, used only on the loop's thread.
struct LoopPools final : base::LoopMemory::Part, BlockPools {
  LoopPools()
      : BlockPools{{kReadBlockSize, http::kKeptReadBlocks}, {kBatchCapacity, http::kKeptBatches}} {}

  FreeList<Exchange> exchanges{http::kKeptExchanges};

  // Each pool gives back half of what it keeps; an exchange counts as its
  // own size (the room its request and writer keep comes on top).
  std::size_t trim() noexcept override {
    const std::size_t freed = exchanges.trim() * sizeof(Exchange);
    return freed + blocks.trim() + batches.trim();
  }
  std::size_t kept_bytes() const noexcept override {
    return exchanges.kept() * sizeof(Exchange) + blocks.kept() * blocks.block_size() +
           batches.kept() * batches.block_size();
  }
};

}  // namespace net
