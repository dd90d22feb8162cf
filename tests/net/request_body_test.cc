// The request body over a real TCP pair: framing, 100-continue, and what is
// decided about a body the handler leaves unread.
#include "net/request_body.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "loopback.h"
#include "net/input.h"

namespace {

using net_testing::Loopback;

struct Fixture : net_testing::ConnectedIo {
  net::RequestBody body;

  void start(http::BodyFraming framing, std::uint64_t length = 0, bool expect_continue = false) {
    http::RequestFraming f;
    f.body = framing;
    f.content_length = length;
    f.expect_continue = expect_continue;
    body.start(f, in, out);
  }
  // The whole body as the handler reads it, or the error's token.
  std::string read_all() {
    return pair.run([this]() -> http::Task<std::string> {
      std::string got;
      char buf[7];  // small reads: a body spans many of them
      while (true) {
        const auto r = co_await body.read(buf, sizeof buf);
        if (!r) co_return "error:" + std::string(r.error().token);
        if (*r == 0) co_return got;
        got.append(buf, *r);
      }
    }());
  }
};

TEST(RequestBody, ReadsWhatTheHeadFramed) {
  struct Case {
    const char* name;
    http::BodyFraming framing;
    std::uint64_t length;
    std::string sent;
    bool close_after;  // the client closes after sending
    std::string want;
  };
  using F = http::BodyFraming;
  const Case cases[] = {
      {"length", F::kLength, 11, "hello worldGET /next", false, "hello world"},
      {"length_cut_short", F::kLength, 20, "hello", true, "error:http1.unexpected_eof"},
      {"chunked", F::kChunked, 0, "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n", false,
       "hello world"},
      {"chunked_bad_size", F::kChunked, 0, "5\r\nhello\r\nzz\r\n", false,
       "error:http1.bad_chunked"},
      {"chunked_cut_short", F::kChunked, 0, "5\r\nhel", true, "error:http1.unexpected_eof"},
      {"none", F::kNone, 0, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    x.start(c.framing, c.length);
    x.pair.client_sends(c.sent);
    if (c.close_after) ::shutdown(x.pair.client, SHUT_WR);
    EXPECT_EQ(x.read_all(), c.want);
    EXPECT_EQ(x.body.failed(), c.want.starts_with("error:"));
    EXPECT_EQ(x.body.done(), !c.want.starts_with("error:"));
    if (c.name == std::string("length")) {
      EXPECT_EQ(x.in.buffer().view(), "GET /next");  // the next request stays buffered
    }
  }
}

// A connection reset while the body comes is a failed read, told apart from
// a peer that closed its side early ("http1.unexpected_eof"), with its errno.
TEST(RequestBody, AResetIsAFailedReadWithItsErrno) {
  using F = http::BodyFraming;
  for (const F framing : {F::kLength, F::kChunked}) {
    SCOPED_TRACE(framing == F::kLength ? "length" : "chunked");
    Fixture x;
    x.start(framing, 20);
    x.pair.client_sends(framing == F::kLength ? "hello" : "5\r\nhel");
    x.pair.client_resets();
    const auto failure = x.pair.run([&]() -> http::Task<base::Error> {
      char buf[64];
      while (true) {
        const auto r = co_await x.body.read(buf, sizeof buf);
        if (!r) co_return r.error();
        if (*r == 0) co_return base::make_error("ended");
      }
    }());
    EXPECT_EQ(failure.token, "http1.read_failed");
    EXPECT_EQ(failure.code, base::Errc::kIo);
    EXPECT_EQ(failure.sys_errno, ECONNRESET);
    EXPECT_TRUE(x.body.failed());
  }
}

TEST(RequestBody, ContinueGoesOutBeforeTheFirstReadAndNeverAfterTheAnswer) {
  {
    Fixture x;
    x.start(http::BodyFraming::kLength, 3, true);
    EXPECT_FALSE(x.pair.client_has_bytes());  // not invited before the handler reads
    x.pair.client_sends("abc");
    EXPECT_EQ(x.read_all(), "abc");
    EXPECT_EQ(x.pair.client_reads(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  {
    // The answer starts with the body unread and the client maybe waiting:
    // no 100 is sent, and the connection must close.
    Fixture x;
    x.start(http::BodyFraming::kLength, 3, true);
    EXPECT_TRUE(x.pair.run(x.body.settle_unread()));
    EXPECT_FALSE(x.pair.client_has_bytes());
  }
}

TEST(RequestBody, AnUnreadBodyClosesTheConnectionOnlyWhenTooMuchIsLeft) {
  struct Case {
    const char* name;
    http::BodyFraming framing;
    std::uint64_t length;
    std::string sent;
    bool want_close;
  };
  using F = http::BodyFraming;
  const std::string long_chunk = "40001\r\n" + std::string(0x40001, 'x') + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"short_length", F::kLength, 100, "", false},  // dropped later, no read ahead
      {"length_at_the_limit", F::kLength, net::kMaxUnreadBody, "", true},
      {"short_chunked_ends", F::kChunked, 0, "3\r\nabc\r\n0\r\n\r\n", false},
      {"long_chunked", F::kChunked, 0, long_chunk, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    x.start(c.framing, c.length);
    std::thread sender([&] { x.pair.client_sends(c.sent); });
    EXPECT_EQ(x.pair.run(x.body.settle_unread()), c.want_close);
    sender.join();
  }
}

}  // namespace
