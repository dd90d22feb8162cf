// Memory that hostile connections leave behind once they have gone: the
// server must give it back to the system, not keep it resident.
//
// What is measured is the allocator the server ships with, so these tests
// start a server built without sanitizers (VELMORA_PLAIN_BINARY; in a
// sanitizer build tree it is built beside the instrumented one). A
// sanitizer's allocator keeps freed blocks in a quarantine and maps large
// ones itself: against it the figures would say nothing about the release
// server, either way.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Connection;
using testing_support::get_request;
using testing_support::rss_kib;
using testing_support::ServerProcess;
using testing_support::TempDir;

const char kSmall[] = "served before and after the attack\n";

// A request head of `size` bytes that never reaches its blank line.
std::string unfinished_head(std::size_t size) {
  std::string head = "GET /static/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  head.resize(size, 'a');
  return head;
}

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("static/small.txt", kSmall);
    // The server runs a thread per CPU it may use. Started on one CPU, it
    // serves every connection from one thread and one malloc arena, so that
    // a couple of hundred connections load that arena as a thousand spread
    // over the threads of a large host would.
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &saved)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    server_ =
        std::make_unique<ServerProcess>(dir_.path(), "", std::map<std::string, std::string>{}, true,
                                        testing_support::RunAs::kTestUser, VELMORA_PLAIN_BINARY);
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  }

  void TearDown() override {
    int status = 0;
    EXPECT_EQ(::waitpid(server_->pid(), &status, WNOHANG), 0) << "the server is gone; log:\n"
                                                              << server_->log();
    const std::string log = server_->log();
    for (const char* bad : {"panic", "server failed"}) {
      EXPECT_EQ(log.find(bad), std::string::npos) << "\"" << bad << "\" in the log:\n" << log;
    }
  }

  int port() const { return server_->port(); }
  pid_t pid() const { return server_->pid(); }

  ::testing::AssertionResult small_file_served() {
    Connection conn(port());
    conn.send(get_request("/static/small.txt"));
    const auto r = conn.read_response();
    if (!r) return ::testing::AssertionFailure() << "no answer for /static/small.txt";
    if (r->status != 200 || r->body != kSmall) return ::testing::AssertionFailure() << r->raw;
    return ::testing::AssertionSuccess();
  }

  // Polls the server's resident set every 50 ms for up to `timeout`; true
  // once `holds(rss_kib)` does.
  template <typename Pred>
  bool rss_eventually(Pred holds, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (holds(rss_kib(pid()))) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

// Connections that each send 1 MiB of a head and then wait hold 1 MiB of read
// buffer each, as they may. Once they close, the resident set must come back
// to where it was. The attack runs twice: the first time through also decides
// how a malloc that adapts to the sizes it sees serves such buffers later, and
// memory kept from the second time is what a long-running server would keep.
TEST_F(MemoryTest, UnfinishedLargeHeadsGiveTheirMemoryBackOnceClosed) {
  constexpr int kConnections = 200;
  constexpr std::size_t kHeadBytes = 1024 * 1024;
  // A fresh server given the same load ends about 2.5 MiB above where it
  // started; keeping the buffers shows as about 190 MiB.
  constexpr long kSlackKiB = 16 * 1024;

  ASSERT_TRUE(small_file_served());
  const long baseline = rss_kib(pid());
  const std::string head = unfinished_head(kHeadBytes);

  for (int round = 1; round <= 2; ++round) {
    {
      std::vector<std::unique_ptr<Connection>> attackers;
      for (int i = 0; i < kConnections; ++i) {
        attackers.push_back(std::make_unique<Connection>(port()));
        attackers.back()->send(head);
      }
      // The server has read the heads: they are in its memory now.
      const long expected_kib = static_cast<long>(kConnections * kHeadBytes / 1024) * 9 / 10;
      ASSERT_TRUE(rss_eventually([&](long rss) { return rss - baseline >= expected_kib; }, 20s))
          << "round " << round << ": resident set " << rss_kib(pid()) << " KiB, baseline "
          << baseline << " KiB";
      EXPECT_FALSE(attackers.front()->closed_by_peer(50))
          << "round " << round << ": an unfinished head within the limit was cut off";
    }
    const bool returned = rss_eventually([&](long rss) { return rss - baseline < kSlackKiB; }, 5s);
    EXPECT_TRUE(returned) << "round " << round << ": " << (rss_kib(pid()) - baseline)
                          << " KiB still resident above the " << baseline
                          << " KiB before the attack, 5 s after its connections closed";
    EXPECT_TRUE(small_file_served()) << "round " << round;
  }
}

// A body the handler leaves unread is read and dropped after the answer, so
// that the connection can be reused. Connections that trickle such a body
// must cost the server little more than their read buffers while it waits.
TEST_F(MemoryTest, UnreadBodiesWaitingToBeDroppedHoldLittle) {
  constexpr int kConnections = 400;
  // The read buffer and the connection's frames come to about 8 KiB here;
  // a 16 KiB block held per waiting drop showed as 16 KiB.
  constexpr long kMaxKiBPerConnection = 11;

  ASSERT_TRUE(small_file_served());
  const long baseline = rss_kib(pid());
  const std::string request =
      "POST /static/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\n" +
      std::string(20000, 'b');
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Connection>(port()));
    clients.back()->send(request);
  }
  for (auto& c : clients) ASSERT_TRUE(c->read_response()) << "no answer before the body ended";
  std::this_thread::sleep_for(200ms);
  const long per_connection = (rss_kib(pid()) - baseline) / kConnections;
  EXPECT_LE(per_connection, kMaxKiBPerConnection)
      << per_connection << " KiB per connection waiting for the rest of an unread body";
  EXPECT_FALSE(clients.front()->closed_by_peer(50));
}

// A URL-encoded sign-up that declares the largest body decoded (10 MiB) and
// sends one byte must cost its connection what has arrived, not the length it
// declared: reserved ahead, 500 of them took 5 GB of address space, which
// fails outright under strict overcommit or an address-space limit.
TEST_F(MemoryTest, DeclaredBodiesReserveNoAddressSpaceBeforeTheyArrive) {
  constexpr int kConnections = 500;
  // Grown as the bytes arrive, they fit in what the allocator has mapped already.
  constexpr long kMaxGrowthKiB = 256 * 1024;

  ASSERT_TRUE(small_file_served());
  const long baseline = testing_support::status_kib(pid(), "VmSize");
  const std::string request =
      "POST /partials/waitlist HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10485760\r\n\r\ne";
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Connection>(port()));
    clients.back()->send(request);
  }
  // One loop serves them all, in order: once a later request is answered, it
  // has read every body's first byte.
  ASSERT_TRUE(small_file_served());
  std::this_thread::sleep_for(200ms);
  const long growth = testing_support::status_kib(pid(), "VmSize") - baseline;
  EXPECT_LT(growth, kMaxGrowthKiB)
      << growth << " KiB of address space for " << kConnections << " bodies of one byte each";
  EXPECT_FALSE(clients.front()->closed_by_peer(50));
}

// A sign-up needs one field of its body. Connections that each send 9 MiB of
// a 10 MiB body, its address first, and then stop must hold what the answer
// needs (the address), not the body: as a URL-encoded body of declared length,
// a chunked one, and a multipart one whose second field runs on.
TEST_F(MemoryTest, UnfinishedSignupBodiesHoldOnlyTheirAddress) {
  constexpr int kConnections = 20;
  constexpr std::size_t kSent = 9 << 20;
  // The read buffer and the decoder's come to a few dozen KiB; keeping the
  // body showed as 9 MiB.
  constexpr long kMaxKiBPerConnection = 256;
  const std::string post = "POST /partials/waitlist HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ";
  const std::string filler(kSent, 'z');
  std::string chunked;
  for (std::size_t at = 0; at < kSent; at += 1 << 20) {
    chunked += "100000\r\n" + filler.substr(0, 1 << 20) + "\r\n";
  }
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"urlencoded", post +
                         "application/x-www-form-urlencoded\r\nContent-Length: 10485760\r\n\r\n" +
                         "email=a%40b.c&zzzz=" + filler},
      {"urlencoded_chunked",
       post + "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
           "13\r\nemail=a%40b.c&zzzz=\r\n" + chunked},
      {"multipart", post + "multipart/form-data; boundary=b\r\nContent-Length: 41943040\r\n\r\n" +
                        "--b\r\nContent-Disposition: form-data; name=email\r\n\r\na@b.c\r\n"
                        "--b\r\nContent-Disposition: form-data; name=zzzz\r\n\r\n" +
                        filler},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(small_file_served());
    const long baseline = rss_kib(pid());
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<Connection>(port()));
      clients.back()->send(c.request);
    }
    // The server reads on as the bytes are there; a body kept shows within this.
    const bool held = rss_eventually(
        [&](long rss) { return rss - baseline > kConnections * kMaxKiBPerConnection; }, 1000ms);
    EXPECT_FALSE(held) << (rss_kib(pid()) - baseline) / kConnections
                       << " KiB per connection holding 9 MiB of an unfinished sign-up";
    EXPECT_FALSE(clients.front()->closed_by_peer(50));
  }
}

// An idle keep-alive connection holds no buffer, no request state and no
// coroutine frame: little more than its connection object. Measured as the
// growth of the resident set from one batch of idle connections to two, so
// that memory made once (pools, arenas) does not count. Each batch fits a
// descriptor limit of 1024 in this process and in the server.
TEST_F(MemoryTest, IdleKeepAliveConnectionsHoldLittleEach) {
  constexpr int kBatch = 400;
  constexpr long kMaxBytesPerConnection = 512;

  ASSERT_TRUE(small_file_served());
  std::vector<std::unique_ptr<Connection>> idle;
  const auto add_batch = [&] {
    // One in ten makes a request first and stays open, as a browser's does.
    for (int i = 0; i < kBatch; ++i) {
      idle.push_back(std::make_unique<Connection>(port()));
      if (i % 10 == 9) {
        idle.back()->send(get_request("/static/small.txt"));
        ASSERT_TRUE(idle.back()->read_response());
      }
    }
    // One loop adopts them in order: the last one answered, all are adopted.
    std::this_thread::sleep_for(200ms);
  };
  add_batch();
  const long one_batch = rss_kib(pid());
  add_batch();
  const long growth_bytes = (rss_kib(pid()) - one_batch) * 1024;
  EXPECT_LE(growth_bytes / kBatch, kMaxBytesPerConnection)
      << growth_bytes << " bytes resident for " << kBatch << " more idle connections";
  EXPECT_FALSE(idle.front()->closed_by_peer(50));
  EXPECT_TRUE(small_file_served());
}

}  // namespace
