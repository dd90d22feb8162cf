// File bodies on a real socket: a short file leaves with its header in one
// write and a long one by sendfile, with the same bytes either way; a file
// that ends before its announced length cuts the answer off and closes the
// connection; HEAD sends the header alone; the answers to pipelined requests
// arrive whole and in order, without waiting for the request after them.
// Serves in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/listener.h"
#include "net/server.h"
#include "support/test_client.h"

namespace {

// Byte i of every test file; no run of it repeats at a power of two, so a
// piece from the wrong offset shows.
char file_byte(std::uint64_t i) {
  return static_cast<char>('a' + (i * 7 + i / 251) % 26);
}

std::uint64_t query_number(std::string_view query, std::string_view key) {
  const auto at = query.find(std::string(key) + "=");
  if (at == std::string_view::npos) return 0;
  std::uint64_t v = 0;
  const char* from = query.data() + at + key.size() + 1;
  std::from_chars(from, query.data() + query.size(), v);
  return v;
}

// "/file?size=S&offset=O&length=L&declared=D": a file of S bytes, of which L
// from O are sent under a Content-Length of D (L when absent).
http::Task<void> serve_test_file(http::Request& req, http::ResponseWriter& w) {
  const auto size = query_number(req.query, "size");
  const auto offset = query_number(req.query, "offset");
  const auto length = query_number(req.query, "length");
  auto declared = query_number(req.query, "declared");
  if (declared == 0) declared = length;

  char name[] = "/tmp/velmora-file-body-XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = file_byte(i);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    co_return;
  }
  w.headers().set("Content-Length", std::to_string(declared));
  co_await w.send_file(fd, offset, length);
  ::close(fd);
}

class FileBody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto listener = net::open_listener("0");
    ASSERT_TRUE(listener);
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin6_port);
    static const http::Handler handler = serve_test_file;
    // Serving never returns; the thread ends with the test process.
    std::thread([l = *listener] { (void)net::serve(l, handler); }).detach();
  }
  static int port_;
};
int FileBody::port_ = 0;

std::string expected_bytes(std::uint64_t offset, std::uint64_t length) {
  std::string s(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) s[i] = file_byte(offset + i);
  return s;
}

TEST_F(FileBody, SameBytesOnBothSidesOfTheInlineLimit) {
  constexpr std::uint64_t kMax = net::kFileInWriteMax;
  struct Case {
    const char* name;
    std::uint64_t size, offset, length;
  };
  const Case cases[] = {
      {"one_byte", 1, 0, 1},
      {"a_range_inside", 1000, 10, 100},
      {"at_the_limit", kMax, 0, kMax},
      {"a_range_at_the_limit", 3 * kMax, kMax + 3, kMax},
      {"just_past_the_limit", kMax + 1, 0, kMax + 1},
      {"large", 1 << 20, 0, 1 << 20},
  };
  // One connection for all of them: every answer leaves it reusable.
  testing_support::Connection c(port_);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.send(testing_support::get_request("/file?size=" + std::to_string(k.size) +
                                        "&offset=" + std::to_string(k.offset) +
                                        "&length=" + std::to_string(k.length)));
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(k.length));
    EXPECT_TRUE(r->body == expected_bytes(k.offset, k.length)) << "body differs";
  }
  EXPECT_FALSE(c.closed_by_peer(100));
}

TEST_F(FileBody, HeadSendsTheHeaderAlone) {
  testing_support::Connection c(port_);
  c.send(testing_support::get_request("/file?size=100&length=100", "", "HEAD") +
         testing_support::get_request("/file?size=5&length=5"));
  const auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "100");
  // The next answer starts right after the header: no body bytes came between.
  const auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, expected_bytes(0, 5));
}

TEST_F(FileBody, FileShorterThanAnnouncedIsCutOff) {
  constexpr std::uint64_t kMax = net::kFileInWriteMax;
  struct Case {
    const char* name;
    std::uint64_t size, length;
  };
  const Case cases[] = {
      {"short_file", 100, 200},
      {"long_file", kMax + 100, kMax + 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing_support::Connection c(port_);
    c.send(testing_support::get_request("/file?size=" + std::to_string(k.size) +
                                        "&length=" + std::to_string(k.length)));
    const std::string all = c.read_all();
    const auto body_at = all.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_NE(all.find("Content-Length: " + std::to_string(k.length) + "\r\n"), std::string::npos);
    // What the file has, then the close.
    EXPECT_TRUE(all.substr(body_at + 4) == expected_bytes(0, k.size)) << "body differs";
  }
}

// A client that pipelines gets its short answers held back and sent together.
// Whatever follows them (half a head, a body still to come, a refused head, a
// long answer), every answer to a request already sent arrives at once.
TEST_F(FileBody, PipelinedAnswersDoNotWaitForTheNextRequest) {
  using testing_support::get_request;
  const std::string small = get_request("/file?size=700&offset=3&length=600");
  const std::string large = get_request("/file?size=70000&length=70000");
  const std::string last = get_request("/file?size=5&length=5");
  struct Case {
    const char* name;
    std::string first;                // sent at once
    std::vector<std::uint64_t> sent;  // lengths of the answers it must bring
    std::string rest;                 // completes the last request
    std::uint64_t last_length;        // of the answer to that
  };
  std::string many;
  for (int i = 0; i < 40; ++i) many += small;  // more than one batch holds
  const Case cases[] = {
      {"more_than_a_batch_then_half_a_head", many + last.substr(0, 20),
       std::vector<std::uint64_t>(40, 600), last.substr(20), 5},
      {"a_long_answer_between",
       small + small + large + small + last.substr(0, 20),
       {600, 600, 70000, 600},
       last.substr(20),
       5},
      {"a_body_still_to_come",
       small + small + get_request("/file?size=9&length=9", "Content-Length: 10\r\n", "POST") +
           "12345",
       {600, 600},
       "67890",
       9},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing_support::Connection c(port_);
    c.send(k.first);
    for (std::size_t i = 0; i < k.sent.size(); ++i) {
      const auto r = c.read_response(false, 2000);
      ASSERT_TRUE(r) << "answer " << i << " did not arrive";
      const std::uint64_t offset = k.sent[i] == 600 ? 3 : 0;
      EXPECT_TRUE(r->body == expected_bytes(offset, k.sent[i])) << "answer " << i << " differs";
    }
    c.send(k.rest);
    const auto r = c.read_response(false, 2000);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == expected_bytes(0, k.last_length));
    EXPECT_FALSE(c.closed_by_peer(100));
  }
  // A refused head after held answers: they arrive, then the refusal and the close.
  testing_support::Connection c(port_);
  c.send(small + small + "GET /file HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    const auto r = c.read_response(false, 2000);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == expected_bytes(3, 600));
  }
  const auto refused = c.read_response(false, 2000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
