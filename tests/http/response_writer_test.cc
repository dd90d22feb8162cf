#include "http/response_writer.h"
#include "http/plain_error.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <string>

namespace http {
namespace {

// Records every byte the writer sends.
class RecordingSink : public ResponseSink {
 public:
  std::string out;
  int writes = 0;
  bool close_on_settle = false;
  Task<bool> write2(std::string_view a, std::string_view b) override {
    ++writes;
    out.append(a);
    out.append(b);
    co_return true;
  }
  Task<bool> send_file(int, std::uint64_t offset, std::uint64_t length) override {
    out += "<file " + std::to_string(offset) + "+" + std::to_string(length) + ">";
    co_return true;
  }
  Task<bool> settle_unread_body() override { co_return close_on_settle; }
};

// Runs `body` against a writer and then finishes it, as the connection does.
std::string run(ResponseContext ctx, const std::function<Task<void>(ResponseWriter&)>& body,
                bool* must_close = nullptr, RecordingSink* sink_out = nullptr) {
  RecordingSink sink;
  ResponseWriter w(sink, ctx);
  asio::io_context io;
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await body(w);
    co_await w.finish();
  }, asio::detached);
  io.run();
  if (must_close) *must_close = w.must_close();
  if (sink_out) *sink_out = sink;
  // Drop the Date line: it changes every second.
  std::string s = sink.out;
  const auto d = s.find("Date: ");
  if (d != std::string::npos) s.erase(d, s.find("\r\n", d) + 2 - d);
  return s;
}

TEST(ResponseWriter, SmallBodyGetsContentLength) {
  bool close = true;
  RecordingSink sink;
  const auto out = run({}, [](ResponseWriter& w) -> Task<void> {
    w.headers().set("Content-Type", "text/plain");
    co_await w.write("hello ");
    co_await w.write("world");
  }, &close, &sink);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_FALSE(close);
  EXPECT_EQ(sink.writes, 1) << "header and body go out in one write";
}

TEST(ResponseWriter, ExactlyTheBufferStillGetsALength) {
  const std::string body(ResponseWriter::kBufferSize, 'x');
  const auto out = run({}, [&](ResponseWriter& w) -> Task<void> { co_await w.write(body); });
  EXPECT_NE(out.find("Content-Length: 2048\r\n"), std::string::npos);
}

TEST(ResponseWriter, LongBodyIsChunkedOnHttp11) {
  const std::string body(3000, 'y');
  const auto out = run({}, [&](ResponseWriter& w) -> Task<void> {
    co_await w.write(body.substr(0, 1000));
    co_await w.write(body.substr(1000));
  });
  ASSERT_EQ(out.find("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), 0u) << out;
  EXPECT_EQ(out.find("Content-Length"), std::string::npos);
  // Decode the chunks back.
  std::string rest = out.substr(out.find("\r\n\r\n") + 4), decoded;
  while (true) {
    const auto eol = rest.find("\r\n");
    const auto n = std::stoul(rest.substr(0, eol), nullptr, 16);
    rest.erase(0, eol + 2);
    if (n == 0) break;
    decoded += rest.substr(0, n);
    ASSERT_EQ(rest.substr(n, 2), "\r\n");
    rest.erase(0, n + 2);
  }
  EXPECT_EQ(decoded, body);
  EXPECT_EQ(rest, "\r\n");
}

TEST(ResponseWriter, LongBodyIsCloseDelimitedOnHttp10) {
  ResponseContext ctx;
  ctx.http11 = false;
  ctx.keep_alive_requested = true;
  bool close = false;
  const std::string body(3000, 'z');
  const auto out = run(ctx, [&](ResponseWriter& w) -> Task<void> { co_await w.write(body); }, &close);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n\r\n" + body);
  EXPECT_TRUE(close);
}

TEST(ResponseWriter, Http10KeepAliveIsConfirmed) {
  ResponseContext ctx;
  ctx.http11 = false;
  ctx.keep_alive_requested = true;
  const auto out = run(ctx, [](ResponseWriter& w) -> Task<void> { co_await w.write("x"); });
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx");
}

TEST(ResponseWriter, HeadDropsTheBodyButKeepsTheLength) {
  ResponseContext ctx;
  ctx.head = true;
  const auto out = run(ctx, [](ResponseWriter& w) -> Task<void> { co_await w.write("12345"); });
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  const auto long_out = run(ctx, [](ResponseWriter& w) -> Task<void> { co_await w.write(std::string(5000, 'a')); });
  EXPECT_EQ(long_out, "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(ResponseWriter, NoBodyStatuses) {
  const auto out = run({}, [](ResponseWriter& w) -> Task<void> {
    w.write_header(304);
    co_await w.write("ignored");
  });
  EXPECT_EQ(out, "HTTP/1.1 304 Not Modified\r\n\r\n");
}

TEST(ResponseWriter, EmptyBodyGetsLengthZero) {
  const auto out = run({}, [](ResponseWriter& w) -> Task<void> {
    w.write_header(404);
    co_return;
  });
  EXPECT_EQ(out, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseWriter, DeclaredLengthAndFile) {
  const auto out = run({}, [](ResponseWriter& w) -> Task<void> {
    w.headers().set("Content-Length", "13");
    co_await w.write("abc");
    co_await w.send_file(3, 100, 10);
  });
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nabc<file 100+10>");
}

TEST(ResponseWriter, ShortBodyAgainstDeclaredLengthClosesConnection) {
  bool close = false;
  run({}, [](ResponseWriter& w) -> Task<void> {
    w.headers().set("Content-Length", "10");
    co_await w.write("abc");
    co_await w.write(std::string(3000, 'x'));
  }, &close);
  EXPECT_TRUE(close);
}

TEST(ResponseWriter, HandlerConnectionCloseIsHonoured) {
  bool close = false;
  const auto out = run({}, [](ResponseWriter& w) -> Task<void> {
    w.headers().set("Connection", "close");
    co_return;
  }, &close);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(close);
}

TEST(ResponseWriter, UnreadBodyForcesClose) {
  RecordingSink sink;
  sink.close_on_settle = true;
  ResponseWriter w(sink, {});
  asio::io_context io;
  asio::co_spawn(io, [&]() -> Task<void> { co_await w.finish(); }, asio::detached);
  io.run();
  EXPECT_TRUE(w.must_close());
  EXPECT_NE(sink.out.find("Connection: close\r\n"), std::string::npos);
}

TEST(ResponseWriter, HeadersAfterTheStatusLineHaveNoEffect) {
  const auto out = run({}, [](ResponseWriter& w) -> Task<void> {
    co_await w.write(std::string(3000, 'a'));
    w.headers().set("X-Late", "1");
  });
  EXPECT_EQ(out.find("X-Late"), std::string::npos);
}

}  // namespace
}  // namespace http

namespace http {
namespace {

TEST(ResponseWriter, RenderedPageLeavesInOneWrite) {
  RecordingSink sink;
  run({}, [](ResponseWriter& w) -> Task<void> {
    co_await w.write(std::string(1500, 'a'));
    co_await w.write(std::string(6000, 'b'));
  }, nullptr, &sink);
  EXPECT_EQ(sink.writes, 1) << "header, chunks and the last chunk gather into one write";
  EXPECT_NE(sink.out.find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST(ResponseWriter, FileAfterHeaderIsAnnouncedAsFollowing) {
  struct MoreSink : RecordingSink {
    int more = 0;
    void more_follows() override { ++more; }
  } sink;
  ResponseWriter w(sink, {});
  asio::io_context io;
  asio::co_spawn(io, [&]() -> Task<void> {
    w.headers().set("Content-Length", "10");
    co_await w.send_file(3, 0, 10);
    co_await w.finish();
  }, asio::detached);
  io.run();
  EXPECT_EQ(sink.more, 1);
  EXPECT_EQ(sink.writes, 1);
}

// A handler whose body fails midway: while the status line is unsent the
// buffered bytes are dropped for the plain 500; after it the answer is cut off
// (no last chunk, a short length) and the connection closes.
TEST(ResponseWriter, FailureMidwayTable) {
  const std::string plain_500 =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\n\r\n";
  const std::string a3000(3000, 'a');
  ResponseContext http10;
  http10.http11 = false;
  ResponseContext head;
  head.head = true;
  struct Case {
    const char* name;
    ResponseContext ctx;
    std::size_t prefix;    // body bytes written before the failure
    std::size_t declared;  // a Content-Length the handler set, or 0
    std::string want;
    bool close;
  };
  const Case cases[] = {
      {"before_any_output", {}, 0, 0, plain_500 + "Internal Server Error\n", false},
      {"within_the_buffer", {}, ResponseWriter::kBufferSize, 0,
       plain_500 + "Internal Server Error\n", false},
      {"declared_length_is_dropped", {}, 100, 5000, plain_500 + "Internal Server Error\n", false},
      {"head_past_the_buffer", head, 5000, 0, plain_500, false},
      {"after_a_chunked_prefix", {}, 3000, 0,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           a3000 + "\r\n",
       true},
      {"after_a_close_delimited_prefix", http10, 3000, 0,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + a3000, true},
      {"short_of_a_declared_length", {}, 3000, 5000,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n" + a3000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool close = !c.close;
    const auto out = run(c.ctx, [&](ResponseWriter& w) -> Task<void> {
      w.headers().set("Content-Type", "text/html");
      if (c.declared != 0) w.headers().set("Content-Length", std::to_string(c.declared));
      if (c.prefix != 0) co_await w.write(std::string(c.prefix, 'a'));
      if (w.discard_unsent()) {
        co_await write_plain_error(w, 500, "Internal Server Error");
        co_return;
      }
      w.abort();
      const bool more = co_await w.write("late");
      EXPECT_FALSE(more);
      EXPECT_FALSE(w.discard_unsent());
    }, &close);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(close, c.close);
  }
}

}  // namespace
}  // namespace http
