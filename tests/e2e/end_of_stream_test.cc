// A client that closes its sending side right behind its last request must
// see the server close promptly: the end-of-stream may arrive in the very
// segment that carries the last bytes of a head or of a body, and the server
// must not keep such a connection (and its descriptor) waiting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Connection;
using testing_support::get_request;
using testing_support::ServerProcess;
using testing_support::TempDir;

const std::string kFile = "a small file\n";
const std::string kSignup = "email=a%40b.c";

std::string signup_head() {
  return "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(kSignup.size()) + "\r\n\r\n";
}

// Sends `bytes` and the end-of-stream in one segment: the socket is corked
// while both are queued.
void send_with_fin(Connection& conn, const std::string& bytes) {
  int on = 1;
  ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  conn.send(bytes);
  conn.shutdown_write();
  int off = 0;
  ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

class EndOfStream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("templates/partials/waitlist_confirmation.html", "<p>Thanks {{.Email}}</p>");
    dir_.write("static/a.txt", kFile);
    server_ = std::make_unique<ServerProcess>(dir_.path());
  }
  int port() const { return server_->port(); }
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(EndOfStream, ServerClosesPromptlyAfterTheLastAnswer) {
  struct Case {
    const char* name;
    bool served_before;  // one request is answered on the connection first
    std::string first;   // sent on its own, and read by the server, before the rest
    std::string last;    // sent with the end-of-stream in the same segment
    std::string want_body;
  };
  const std::string get = get_request("/static/a.txt");
  const Case cases[] = {
      {"whole_request_with_fin", true, "", get, kFile},
      {"whole_request_with_fin_first_on_connection", false, "", get, kFile},
      {"fin_after_split_head", true, get.substr(0, 20), get.substr(20), kFile},
      {"fin_after_split_head_first_on_connection", false, get.substr(0, 5), get.substr(5), kFile},
      {"fin_after_body", true, signup_head(), kSignup, "<p>Thanks a@b.c</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port());
    if (c.served_before) {
      conn.send(get);
      const auto r = conn.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, kFile);
    }
    if (!c.first.empty()) {
      conn.send(c.first);
      std::this_thread::sleep_for(20ms);  // the server reads this part and waits for more
    }
    send_with_fin(conn, c.last);
    const auto r = conn.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want_body);
    EXPECT_TRUE(conn.closed_by_peer(2000)) << "the server kept the connection open";
  }
}

// Each client that leaves this way must cost the server nothing once it is
// gone: a flood of them would otherwise take every descriptor it has.
TEST_F(EndOfStream, ManyClosingClientsLeaveNoDescriptorsBehind) {
  const std::string get = get_request("/static/a.txt");
  // Warm up the server's threads and caches before the count is taken.
  ASSERT_TRUE(testing_support::roundtrip(port(), get));
  const std::size_t before = open_descriptors(server_->pid());
  constexpr int kClients = 2000;
  for (int i = 0; i < kClients; ++i) {
    Connection conn(port());
    conn.send(get);
    ASSERT_TRUE(conn.read_response()) << "client " << i;
    send_with_fin(conn, get);
    ASSERT_TRUE(conn.read_response()) << "client " << i;
  }
  // The last clients' closes may still be on their way.
  std::size_t after = open_descriptors(server_->pid());
  for (int i = 0; i < 100 && after > before + 16; ++i) {
    std::this_thread::sleep_for(20ms);
    after = open_descriptors(server_->pid());
  }
  EXPECT_LE(after, before + 16) << "descriptors before " << before << ", after " << after;
}

}  // namespace
