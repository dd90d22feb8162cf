// Known classes of HTTP/1 parsing attacks, one connection per case: each gets
// its defined answer, and afterwards the connection is either closed or the
// next request on it is read at the right boundary (never a smuggled one).
#include <gtest/gtest.h>

#include <string>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using testing_support::Connection;
using testing_support::ServerProcess;
using testing_support::TempDir;

// What must hold on the connection once the first answer is in. kNext: the request sent behind it
// gets its own 404. kClosed: that request gets no answer and the peer closes.
enum class After { kNext, kClosed };

// One request and the two things checked about it. They vary independently: a 200 can go with
// kClosed, as when a handler answers although the chunked body behind it could not be read.
struct HostileCase {
  const char* name;
  // A std::string rather than a const char*, since some cases carry a NUL byte and the length must
  // not stop there.
  std::string request;
  // Status of the first answer alone; the answer to the following request is checked through the
  // after field.
  int status;
  After after;
};

// Each line in headers brings its own CRLF; only the empty line that ends the head is added here.
// Nothing is computed from body, so a case can announce one length and send another:
// "Content-Length: 5, 6" goes with the six bytes of "hello!", which would leave a stray "!" before
// the next request if 5 were believed.
std::string post_home(const std::string& headers, const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}
// The argument is the raw chunked body, size lines and last chunk included, so any part of it can
// be malformed. Valid and broken bodies alike expect a 200 here, which leaves the After value to
// tell them apart: chunk_valid_ext keeps the connection, chunk_ext_bare_cr ends it.
std::string chunked_signup(const std::string& chunks) {
  return "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         chunks;
}
// Stands in for NUL bytes, which can't be written straight into the literals: converting a const
// char* to std::string stops at the first NUL. Every '@' is replaced, so a case that needs a real
// '@', such as method_odd_byte, must not pass through here.
std::string with_nul(std::string s) {
  for (auto& c : s) {
    if (c == '@') c = '\0';
  }
  return s;
}

// Several numbers are chosen so that a lax parser would find a plausible body.
// 18446744073709551616 is 2^64 and wraps to 0, an empty body. The chunk size 10000000000000005 is
// hex for 2^64 + 5 and wraps to 5, the length of "email". "1_0" with the underscore skipped is
// 0x10, the 16 bytes of "email=abcdefghij". In smuggled_in_body, 33 is the exact size of the inner
// request: 22 for its first line, 9 for Host, 2 for the empty line. Keep length and body matched
// when editing a case.
const HostileCase kCases[] = {
    // Content-Length
    {"cl_plus_sign", post_home("Content-Length: +5\r\n", "hello"), 400, After::kClosed},
    {"cl_minus_sign", post_home("Content-Length: -5\r\n", "hello"), 400, After::kClosed},
    {"cl_surrounding_spaces", post_home("Content-Length:   5  \r\n", "hello"), 200, After::kNext},
    {"cl_inner_space", post_home("Content-Length: 5 5\r\n", "hello"), 400, After::kClosed},
    {"cl_hex", post_home("Content-Length: 0x5\r\n", "hello"), 400, After::kClosed},
    {"cl_same_twice", post_home("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 200,
     After::kNext},
    {"cl_same_list", post_home("Content-Length: 5, 5\r\n", "hello"), 200, After::kNext},
    {"cl_different_twice", post_home("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), 400,
     After::kClosed},
    {"cl_different_list", post_home("Content-Length: 5, 6\r\n", "hello!"), 400, After::kClosed},
    {"cl_overflow", post_home("Content-Length: 18446744073709551616\r\n", ""), 400, After::kClosed},
    // Content-Length with Transfer-Encoding: chunked wins, and the connection is not reused.
    {"cl_and_te",
     post_home("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
     200, After::kClosed},
    {"te_and_cl", post_home("Transfer-Encoding: chunked\r\nContent-Length: 100\r\n", "0\r\n\r\n"),
     200, After::kClosed},
    // Transfer-Encoding spellings
    {"te_odd_case", post_home("Transfer-Encoding: cHuNkEd\r\n", "0\r\n\r\n"), 200, After::kNext},
    {"te_whitespace", post_home("Transfer-Encoding: \t chunked \t\r\n", "0\r\n\r\n"), 200,
     After::kNext},
    {"te_list", post_home("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501,
     After::kClosed},
    {"te_chunked_chunked", post_home("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 501,
     After::kClosed},
    {"te_repeated",
     post_home("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 501,
     After::kClosed},
    {"te_unknown", post_home("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n"), 501, After::kClosed},
    {"te_empty", post_home("Transfer-Encoding:\r\n", ""), 501, After::kClosed},
    {"te_on_http10",
     "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: "
     "5\r\n\r\nhello",
     200, After::kClosed},
    // Chunk sizes and extensions: the body cannot be read, so the connection ends after the answer.
    {"chunk_sign", chunked_signup("+5\r\nemail\r\n0\r\n\r\n"), 200, After::kClosed},
    {"chunk_hex_prefix", chunked_signup("0x5\r\nemail\r\n0\r\n\r\n"), 200, After::kClosed},
    {"chunk_underscore", chunked_signup("1_0\r\nemail=abcdefghij\r\n0\r\n\r\n"), 200,
     After::kClosed},
    {"chunk_overflow", chunked_signup("10000000000000005\r\nemail\r\n0\r\n\r\n"), 200,
     After::kClosed},
    {"chunk_trailing_junk", chunked_signup("5 x\r\nemail\r\n0\r\n\r\n"), 200, After::kClosed},
    {"chunk_ext_bare_cr", chunked_signup("5;a\rb\r\nemail\r\n0\r\n\r\n"), 200, After::kClosed},
    {"chunk_ext_bare_lf", chunked_signup("5;a\nb\r\nemail\r\n0\r\n\r\n"), 200, After::kClosed},
    {"chunk_size_bare_lf", chunked_signup("5\nemail\r\n0\r\n\r\n"), 200, After::kClosed},
    {"chunk_valid_ext", chunked_signup("5;name=\"v\"\r\nemail\r\n0\r\n\r\n"), 200, After::kNext},
    {"chunk_valid_trailer", chunked_signup("5\r\nemail\r\n0\r\nX-Sum: 1\r\n\r\n"), 200,
     After::kNext},
    // The body ends after its last chunk without the empty line: the next
    // request is no trailer field, so it fails the body rather than vanishing into it.
    {"chunk_no_end_of_trailers", chunked_signup("5\r\nemail\r\n0\r\n"), 200, After::kClosed},
    // Line ends
    {"bare_lf_head", "GET / HTTP/1.1\nHost: x\n\n", 200, After::kNext},
    {"bare_cr_head", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400, After::kClosed},
    {"bare_cr_in_value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400, After::kClosed},
    // White space around names
    {"space_before_colon", "GET / HTTP/1.1\r\nHost: x\r\nX-A : 1\r\n\r\n", 400, After::kClosed},
    {"tab_before_colon", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", 400, After::kClosed},
    {"space_before_first_header", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400, After::kClosed},
    {"obs_fold", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", 400, After::kClosed},
    // Odd bytes in names and values
    {"nul_in_name", with_nul("GET / HTTP/1.1\r\nHost: x\r\nX@Y: 1\r\n\r\n"), 400, After::kClosed},
    {"nul_in_value", with_nul("GET / HTTP/1.1\r\nHost: x\r\nX: a@b\r\n\r\n"), 400, After::kClosed},
    {"high_byte_in_name", "GET / HTTP/1.1\r\nHost: x\r\nX\xff: 1\r\n\r\n", 400, After::kClosed},
    {"high_byte_in_value", "GET / HTTP/1.1\r\nHost: x\r\nX: caf\xc3\xa9\r\n\r\n", 200,
     After::kNext},
    {"control_in_value",
     "GET / HTTP/1.1\r\nHost: x\r\nX: a\x1b"
     "b\r\n\r\n",
     400, After::kClosed},
    // Versions
    {"version_1_32", "GET / HTTP/1.32\r\nHost: x\r\n\r\n", 400, After::kClosed},
    {"version_01_1", "GET / HTTP/01.1\r\nHost: x\r\n\r\n", 400, After::kClosed},
    {"version_2_0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, After::kClosed},
    {"version_0_9", "GET / HTTP/0.9\r\n\r\n", 505, After::kClosed},
    {"version_3_0", "GET / HTTP/3.0\r\n\r\n", 505, After::kClosed},
    {"version_1_2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 200, After::kNext},
    // Methods and targets
    {"method_odd_byte", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, After::kClosed},
    {"method_lower_case", "get / HTTP/1.1\r\nHost: x\r\n\r\n", 200, After::kNext},
    {"target_space", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400, After::kClosed},
    {"target_high_byte", "GET /\xe9 HTTP/1.1\r\nHost: x\r\n\r\n", 400, After::kClosed},
    {"target_bad_escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, After::kClosed},
    {"target_relative", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400, After::kClosed},
    {"target_quote", "GET /a\"b HTTP/1.1\r\nHost: x\r\n\r\n", 404, After::kNext},
    // Host
    {"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, After::kClosed},
    {"host_with_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, After::kClosed},
    // A request hidden in a body is body, not a request.
    // (Were it served, its answer would be a 307, not the next request's 404.)
    {"smuggled_in_body",
     post_home("Content-Length: 33\r\n", "GET /static HTTP/1.1\r\nHost: x\r\n\r\n"), 200,
     After::kNext},
};

TEST(Hostile, EachCaseGetsItsAnswerAndTheConnectionStaysInStep) {
  // Declared before the server, so it is destroyed after it and the directory outlives the process
  // that was given its path.
  TempDir dir;
  dir.write("templates/base.html", R"({{define "base"}}home{{end}})");
  dir.write("templates/index.html", "");
  dir.write("templates/partials/waitlist_confirmation.html", "ok {{.Email}}");
  ServerProcess server(dir.path());
  // A path that yields 404, so its answer can't be confused with the 200 that "/" gives.
  const std::string next = "GET /next-request HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case keeps a close or leftover bytes from reaching the next one.
    // The server process is shared by all of them.
    Connection conn(server.port());
    // Both requests go out in one send, so the second lies directly behind the first. A body read
    // one byte short or long would then damage the start of the next request and show up in the
    // second answer.
    conn.send(c.request + next);
    const auto first = conn.read_response();
    // Guards the dereferences below, and a failure ends the whole test, leaving the remaining
    // cases unrun. The EXPECT checks let the loop go on.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, c.status) << first->raw;
    if (c.after == After::kClosed) {
      const auto second = conn.read_response(false, 1000);
      // The message is evaluated only when the check fails, which is when second holds an answer,
      // so reading second->raw is fine here.
      EXPECT_FALSE(second) << "a request after the refusal was answered: " << second->raw;
      // Silence alone is not enough: a connection left open with the next
      // request swallowed would be silent too.
      EXPECT_TRUE(conn.closed_by_peer()) << "the connection stayed open";
    } else {
      const auto second = conn.read_response();
      ASSERT_TRUE(second) << "no answer to the next request";
      EXPECT_EQ(second->status, 404) << second->raw;
      // The body is compared too, so the answer must be complete and correctly delimited, not just
      // begin with the right status line.
      EXPECT_EQ(second->body, "404 page not found\n");
    }
  }
}

}  // namespace
