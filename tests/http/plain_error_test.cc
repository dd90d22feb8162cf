// The plain-text error answer on a writer that is used again, as a pooled
// connection uses it: the bytes it sends, and that an error answer short
// enough for the writer's buffer costs no heap allocation (every 404 of the
// server goes this way).
#include "http/plain_error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/loop_memory.h"
#include "http/string_sink.h"
#include "support/allocation_count.h"

namespace http {
namespace {

struct PlainErrorCase {
  const char* name;
  ResponseContext ctx;
  int status;
  std::string message;
  std::string want;  // the answer, its Date line left out
};

std::string strip_date(std::string s) {
  const auto d = s.find("Date: ");
  if (d != std::string::npos) s.erase(d, s.find("\r\n", d) + 2 - d);
  return s;
}

TEST(PlainError, SendsTheMessageWithoutAllocatingOnceTheWriterIsWarm) {
  const std::string long_message(3000, 'x');
  const PlainErrorCase cases[] = {
      {"not_found",
       {},
       404,
       "404 page not found",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
      {"head",
       {true, true, true},
       404,
       "404 page not found",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n"},
      {"fills_the_buffer",
       {},
       500,
       std::string(ResponseWriter::kBufferSize - 1, 'e'),
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 2048\r\n\r\n" +
           std::string(ResponseWriter::kBufferSize - 1, 'e') + "\n"},
      // Longer than the buffer: one chunk holding the message and its line feed.
      {"chunked",
       {},
       500,
       long_message,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nTransfer-Encoding: chunked\r\n\r\nbb9\r\n" +
           long_message + "\n\r\n0\r\n\r\n"},
  };
  // Coroutine frames come from a frame cache, as on a loop, so that the
  // second round reuses the first one's. Under AddressSanitizer every frame
  // comes from the heap (to catch a frame used after its end), so the count
  // holds them too and is checked only in the other builds (ThreadSanitizer's
  // among them).
  struct InstalledFrames {
    base::LoopMemory memory;
    base::LoopMemory* saved = std::exchange(base::LoopMemory::current(), &memory);
    ~InstalledFrames() { base::LoopMemory::current() = saved; }
  } frames;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StringSink sink;
    ResponseWriter w(sink, c.ctx);
    long during = -1;
    testing::run_to_end([&]() -> Task<void> {
      // The first answer gives the writer, the sink and the coroutine
      // frames their room; the second is the one counted.
      for (int round = 0; round < 2; ++round) {
        sink.out.clear();
        w.reset(sink, c.ctx);
        w.headers().set("Content-Length", "7");  // dropped: the message has its own length
        const long before = testing_support::allocations_counted();
        testing_support::count_allocations(round == 1);
        co_await write_plain_error(w, c.status, c.message);
        testing_support::count_allocations(false);
        during = testing_support::allocations_counted() - before;
        co_await w.finish();
      }
    });
    EXPECT_EQ(strip_date(sink.out), c.want);
    if (c.message.size() < ResponseWriter::kBufferSize && base::kFramesKept) {
      EXPECT_EQ(during, 0);
    }
  }
}

}  // namespace
}  // namespace http
