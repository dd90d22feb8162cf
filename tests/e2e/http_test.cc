// The HTTP layer seen from a client: refusals with their exact bytes,
// persistent connections and pipelining, body framing, 100-continue, the
// unread-body rule, and the process's start-up lines and exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/site.h"
#include "support/test_client.h"

namespace {

using testing_support::Connection;
using testing_support::ServerProcess;
using testing_support::TempDir;

// The plain site (support/site.h).
class HttpTest : public testing_support::SiteTest {};

// The plain site's home page is 54 bytes: 19 for the paragraph that fills the content block and 35
// for the layout around it. The long-page test relies on those 35, so a change to the layout has
// to be followed there as well.
const std::string kPage = "<html><title>Velmora</title><p>Velmora home</p></html>";

TEST_F(HttpTest, RefusalsHaveExactBytesAndClose) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  // The expected answer has no Date and no Content-Length; the body ends where the connection
  // does. The status argument is everything after the protocol version, so a detailed reason
  // appears both in the status line and in the body.
  auto refusal = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  };
  // The bad_value request gives its length explicitly: 16 bytes of request line, 9 of Host and 5
  // for the X field make 30, so the string ends with the control byte 0x01 and the blank line is
  // added after it. In two_lengths the declared lengths disagree, and that is refused although two
  // body bytes do follow.
  const Case cases[] = {
      {"missing_host", "GET / HTTP/1.1\r\n\r\n",
       refusal("400 Bad Request: missing required Host header",
               "400 Bad Request: missing required Host header")},
      {"malformed_host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       refusal("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
      {"bad_name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
       refusal("400 Bad Request: invalid header name", "400 Bad Request: invalid header name")},
      {"bad_value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\x01", 30) + "\r\n\r\n",
       refusal("400 Bad Request: invalid header value", "400 Bad Request: invalid header value")},
      {"version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version",
               "505 HTTP Version Not Supported: unsupported protocol version")},
      {"transfer_coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"bad_request_line", "GET /\r\nHost: a\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request")},
      {"two_lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       refusal("400 Bad Request", "400 Bad Request")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port());
    conn.send(c.request);
    // The whole stream is compared, so an extra header or a second answer would fail the case too.
    EXPECT_EQ(conn.read_all(3000), c.want);
  }
}

TEST_F(HttpTest, OversizedHeadGets431ThenTheConnectionCloses) {
  Connection conn(port());
  // The padding alone is 1 MiB plus 4096 bytes (1048576 + 4096 = 1052672), so the head is over the
  // limit whatever the other lines add.
  std::string head =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1052672, 'a') + "\r\n\r\n";
  conn.send(head);
  const std::string got = conn.read_all(5000);
  EXPECT_EQ(
      got,
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(HttpTest, HeadJustUnderOneMebibyteIsServed) {
  Connection conn(port());
  // With 32 bytes before the padding and 4 after it, the head is 1048036 bytes, 540 short of 1
  // MiB. Together with the test above this brackets the limit; lengthening the other lines by more
  // than 540 bytes would defeat the purpose.
  conn.send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1048000, 'a') + "\r\n\r\n");
  const auto r = conn.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpTest, PageWithLengthAndDate) {
  const auto r = testing_support::roundtrip(port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, kPage);
  // A missing header compares unequal to any string, so these comparisons check presence as well
  // as value.
  EXPECT_EQ(r->header("Content-Length"), std::to_string(kPage.size()));
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  const auto date = r->header("Date");
  ASSERT_TRUE(date);
  // Only the shape is checked: a known weekday and month, the digit counts and the GMT suffix.
  // Whether the weekday fits the date is not.
  EXPECT_TRUE(std::regex_match(
      *date,
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << *date;
}

TEST_F(HttpTest, LongPageIsChunkedOn11AndCloseDelimitedOn10) {
  // The template is replaced in the fixture's directory, and the length expected below can only
  // come from the new text. At 54 bytes the home page gets a Content-Length; at this size it must
  // not.
  dir_.write("templates/index.html", "{{define \"content\"}}" + std::string(6000, 'x') + "{{end}}");
  Connection c11(port());
  c11.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = c11.read_response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_FALSE(r->has("Content-Length"));
  // The 6000 bytes of content plus the 35 bytes of layout that surround it in kPage.
  EXPECT_EQ(r->body.size(), 6000u + 35u);
  // The connection stays usable after a chunked answer.
  c11.send("GET /nope HTTP/1.1\r\nHost: a\r\n\r\n");
  r = c11.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  Connection c10(port());
  // HTTP/1.0 has no chunked coding, so a body sent without a length can only end with the
  // connection, even though the client asked to keep it alive. No Host is needed either, unlike on
  // 1.1.
  c10.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = c10.read_response();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has("Content-Length"));
  EXPECT_FALSE(r->has("Transfer-Encoding"));
  EXPECT_EQ(r->body.size(), 6000u + 35u);
}

TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  Connection conn(port());
  // All three requests go out in one send, so the server may find the second and third already in
  // its buffer when it finishes the first.
  conn.send(
      "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /missing HTTP/1.1\r\nHost: a\r\n\r\nHEAD / "
      "HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r1 = conn.read_response();
  auto r2 = conn.read_response();
  // The flag tells the reader that no body follows: a HEAD answer announces the 54 bytes GET would
  // send but carries none, and waiting for them would stall.
  auto r3 = conn.read_response(true);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r2->status, 404);
  EXPECT_EQ(r2->body, "404 page not found\n");
  EXPECT_EQ(r3->status, 200);
  EXPECT_EQ(r3->header("Content-Length"), std::to_string(kPage.size()));
  EXPECT_FALSE(conn.closed_by_peer(200));
}

TEST_F(HttpTest, KeepAliveRules) {
  {
    Connection conn(port());
    // HTTP/1.0 closes by default, so the answer need not say so.
    conn.send("GET / HTTP/1.0\r\n\r\n");
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has("Connection"));
    EXPECT_TRUE(conn.closed_by_peer());
  }
  {
    Connection conn(port());
    // Persistence works on 1.0 here because the short page has a Content-Length that marks its
    // end; the long page above has none.
    conn.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    EXPECT_FALSE(conn.closed_by_peer(300));
  }
  {
    Connection conn(port());
    // On 1.1 the connection would persist by default, so the close has to be asked for and is
    // echoed in the answer.
    conn.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.closed_by_peer());
  }
}

TEST_F(HttpTest, ServerLevelAnswers) {
  auto r = testing_support::roundtrip(port(), "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0");

  // An expectation other than 100-continue is refused with an empty body, and the connection ends.
  r = testing_support::roundtrip(port(), "GET / HTTP/1.1\r\nHost: a\r\nExpect: tea\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 417);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "");

  Connection conn(port());
  // This is the HTTP/2 connection preface. It gets 400, whereas an ordinary GET naming HTTP/2.0
  // gets 505 in the refusal table.
  conn.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  r = conn.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(conn.closed_by_peer());
}

TEST_F(HttpTest, ChunkedRequestBody) {
  Connection conn(port());
  // Chunk sizes are hexadecimal: 6 covers "email=" and 8 covers "a%40b.io". The split falls
  // between name and value, so the form decoder must join the pieces, and the chunk extension and
  // trailer must be consumed without reaching the form or the next request.
  conn.send(
      "POST /partials/waitlist HTTP/1.1\r\nHost: a\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n6\r\nemail=\r\n8;ext=1\r\na%40b.io\r\n0\r\nTrailer: "
      "x\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = conn.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<p>Thanks a@b.io</p>");
  r = conn.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404) << "the next request is read at the right boundary";
  EXPECT_TRUE(server_->wait_log("Waitlist signup: a@b.io\n"));
}

TEST_F(HttpTest, ContinueIsSentWhenTheHandlerReads) {
  Connection conn(port());
  // Only the head is sent. The 11 bytes it declares, "email=x%40y", are held back until the
  // interim answer has come, so a server that waited for the body first would never get past this
  // point.
  conn.send(
      "POST /partials/waitlist HTTP/1.1\r\nHost: a\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n"
      "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  auto interim = conn.read_response(true);
  ASSERT_TRUE(interim);
  // Comparing the raw bytes shows that the interim answer carries no headers of its own.
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  conn.send("email=x%40y");
  auto r = conn.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<p>Thanks x@y</p>");
}

TEST_F(HttpTest, NoContinueWhenTheHandlerDoesNotRead) {
  Connection conn(port());
  // The five declared bytes are never sent. An interim answer would be returned as the first
  // response, as in the test above, so the 200 already shows that the page came without one.
  conn.send("GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto r = conn.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->raw.find("100 Continue"), std::string::npos);
}

// The limit is 256 KiB of declared length: 262143 bytes are read and dropped so that the
// connection can be reused, 262144 close it. A GET on the sign-up route is answered 405 without
// its body being read, which leaves the whole body over.
TEST_F(HttpTest, SmallUnreadBodyIsSkippedLargeOneCloses) {
  {
    Connection conn(port());
    // The body and the next request go in the same send: if the 1000 bytes were not skipped
    // exactly, the leftover would be parsed as a request line and the second answer would not be
    // 404.
    conn.send("GET /partials/waitlist HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" +
              std::string(1000, 'b') + "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_FALSE(r->has("Connection"));
    r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  {
    Connection conn(port());
    // No body byte is sent, so the decision to close can rest only on the declared length.
    conn.send("GET /partials/waitlist HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n");
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.closed_by_peer());
  }
  {
    // Just under the limit: still skipped.
    Connection conn(port());
    conn.send("GET /partials/waitlist HTTP/1.1\r\nHost: a\r\nContent-Length: 262143\r\n\r\n" +
              std::string(262143, 'c') + "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has("Connection"));
    r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

TEST_F(HttpTest, DualStack) {
  Connection v4(port(), "127.0.0.1");
  ASSERT_TRUE(v4.ok());
  v4.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(v4.read_response());
  Connection v6(port(), "::1");
  // The IPv4 half has already run by now, so a host without IPv6 skips only the rest.
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(v6.read_response());
}

TEST_F(HttpTest, TerminationSignalEndsTheProcessSilently) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // Each signal ends its server, so every round starts a fresh one and leaves the fixture's own
    // running.
    ServerProcess s(dir_.path());
    const std::string before = s.log();
    ::kill(s.pid(), sig);
    const int status = s.wait_exit(3000);
    ASSERT_NE(status, -1);
    // Death by the signal itself is required: a handler that cleaned up and called exit would give
    // WIFEXITED instead, and a supervisor would see a different status.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(s.log(), before);
  }
}

TEST_F(HttpTest, PeerThatGoesAwayDoesNotEndTheServer) {
  dir_.write("templates/index.html",
             "{{define \"content\"}}" + std::string(200000, 'x') + "{{end}}");
  // Each connection is destroyed at the end of its iteration with an answer of over 200000 bytes
  // still unread, so the server is likely to be writing to a socket whose peer has gone.
  // Unhandled, that raises SIGPIPE, which by default ends the process.
  for (int i = 0; i < 20; ++i) {
    Connection conn(port());
    conn.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  // Generous: under ThreadSanitizer each loop's first render of the big page is slow.
  Connection after(port());
  // An answer here shows that the server outlived all twenty aborted clients and still accepts new
  // ones.
  after.send("GET /missing HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto r = after.read_response(false, 60000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(::kill(server_->pid(), 0), 0) << "the server is gone";
}

// Start-up: the log lines and the exit status for each way opening the listener fails.
struct StartupCase {
  const char* name;
  // Passed and logged as text, since the cases include names, a leading space and stray
  // punctuation.
  const char* port;
  const char* failure;  // after "server failed: "
};

TEST(Startup, FailuresAreLoggedAndExitWithStatusOne) {
  TempDir dir;
  // Text that reads as a number but is out of range is an invalid port; text that does not is
  // looked up as a service name, and the leading space is enough for that. A colon or bracket
  // fails earlier, as a malformed address, and the message then quotes the address with its
  // leading colon.
  const StartupCase cases[] = {
      {"out_of_range", "70000", "listen tcp: address 70000: invalid port"},
      {"negative", "-1", "listen tcp: address -1: invalid port"},
      {"huge", "99999999999999999999999",
       "listen tcp: address 99999999999999999999999: invalid port"},
      {"unknown_service", "abc", "listen tcp: lookup tcp/abc: unknown port"},
      {"space_is_a_name", " 8080", "listen tcp: lookup tcp/ 8080: unknown port"},
      {"colon", "1:2", "listen tcp: address :1:2: too many colons in address"},
      {"bracket", "[1", "listen tcp: address :[1: unexpected '[' in address"},
  };
  // Removing the date and time from each line leaves text that can be compared whole, so an
  // unexpected extra line also fails.
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is false for the servers in these tests that may fail to open their port.
    ServerProcess s(dir.path(), c.port, {}, false);
    const int status = s.wait_exit(5000);
    ASSERT_NE(status, -1);
    // WEXITSTATUS means something only after a normal exit, so this has to stop the test first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string log = std::regex_replace(s.log(), stamp, "");
    // The starting line is logged before the port is opened, so it comes first even when opening
    // fails.
    EXPECT_EQ(log, std::string("Velmora server starting on :") + c.port +
                       "\nserver failed: " + c.failure + "\n");
  }
}

TEST(Startup, PortTakenGivesTwoLines) {
  TempDir dir;
  ServerProcess first(dir.path());
  // The first server must stay alive until the second has exited, because its listener is what
  // keeps the port taken.
  const std::string port = std::to_string(first.port());
  ServerProcess second(dir.path(), port, {}, false);
  const int status = second.wait_exit(5000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string log =
      std::regex_replace(second.log(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
  EXPECT_EQ(log, "Velmora server starting on :" + port + "\nserver failed: listen tcp :" + port +
                     ": bind: address already in use\n");
}

TEST(Startup, SignedPortListensOnTheNumberButLogsTheText) {
  TempDir dir;
  const int port = testing_support::free_port();
  // With port 40000, say, the server is given "+40000": it logs ":+40000" as written but listens
  // on 40000, where the plain number below reaches it.
  ServerProcess s(dir.path(), "+" + std::to_string(port));
  EXPECT_TRUE(s.wait_log("Velmora server starting on :+" + std::to_string(port) + "\n"));
  EXPECT_TRUE(testing_support::roundtrip(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
}

TEST(Startup, DefaultPortAndServiceNames) {
  TempDir dir;
  // PORT empty means 8080; whether 8080 is free here is not ours to decide,
  // so only the start-up line is checked.
  ServerProcess s(dir.path(), "", {{"PORT", ""}}, false);
  // The default itself is logged, not the empty text, unlike the signed port above, which is
  // logged as given.
  EXPECT_TRUE(s.wait_log("Velmora server starting on :8080\n"));
}

}  // namespace
