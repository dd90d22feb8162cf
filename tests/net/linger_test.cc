// The lingering close: what arrives after the answer is read and dropped until
// the peer closes, or a limit in all passes, or one without a byte. However
// much the peer sends, it is never cut off while it keeps to the limits, and
// a drain that always finds bytes still gives its loop back.
#include "net/linger.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net_testing::Loopback;

// What the peer does once the server's side is shut.
struct PeerCase {
  const char* name;
  std::size_t bytes;              // sent in all, in 64 KiB writes
  std::chrono::milliseconds gap;  // pause between two writes
  bool closes;                    // closes after its last byte
  // When the drain must have ended, counted from its start.
  std::chrono::milliseconds not_before, not_after;
};

constexpr net::LingerLimits kLimits{1500ms, 300ms};

// The drain of the server's end of `pair`, run on its loop to its end.
void drain(Loopback& pair, net::LingerLimits limits) {
  net::BlockList scratch(net::kBatchCapacity, 2);
  const auto task = [&]() -> http::Task<bool> {
    co_await net::drain_until_peer_closes(*pair.server, limits, scratch);
    co_return true;
  };
  pair.run(task(), 1 << 20);
}

const PeerCase kPeers[] = {
    // More than any cap a drain might put on bytes: it runs to the peer's close.
    {"closes after 9 MiB at full speed", 9u << 20, 0ms, true, 0ms, 1400ms},
    {"sends nothing", 0, 0ms, false, 300ms, 1000ms},
    {"closes at once", 0, 0ms, true, 0ms, 250ms},
    // Bytes keep coming, each well within the quiet limit: the limit in all
    // ends it, checked as the bytes come.
    {"keeps sending at full speed", std::size_t{1} << 40, 0ms, false, 1500ms, 2500ms},
    {"keeps sending slowly", std::size_t{1} << 40, 40ms, false, 1500ms, 2500ms},
    // The quiet limit runs from the last byte.
    {"sends 5 writes, then stays quiet", 5u << 16, 100ms, false, 700ms, 1400ms},
};

// One case on a loop of its own.
void run_case(const PeerCase& c) {
  SCOPED_TRACE(c.name);
  Loopback pair;
  ::shutdown(pair.server->native_handle(), SHUT_WR);
  std::atomic<bool> stop = false;
  bool write_failed = false;
  std::thread peer([&] {
    const std::string chunk(65536, 'x');
    for (std::size_t sent = 0; sent < c.bytes && !stop; sent += chunk.size()) {
      if (::send(pair.client, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
        // A drain that gave up: expected only once the limit in all has passed.
        write_failed = true;
        break;
      }
      if (c.gap > 0ms) std::this_thread::sleep_for(c.gap);
    }
    if (c.closes) ::shutdown(pair.client, SHUT_WR);
  });
  const auto start = Clock::now();
  drain(pair, kLimits);
  const auto took = Clock::now() - start;
  stop = true;
  pair.server.reset();  // a peer still sending is reset, and stops
  peer.join();
  EXPECT_GE(took, c.not_before);
  EXPECT_LE(took, c.not_after);
  if (c.closes) {
    EXPECT_FALSE(write_failed) << "the peer was cut off before it closed";
  }
}

TEST(Linger, EndsWhenThePeerClosesOrALimitPasses) {
  // All at once: the longest case sets the time the test takes.
  std::vector<std::thread> cases;
  for (const PeerCase& c : kPeers) cases.emplace_back(run_case, std::cref(c));
  for (auto& t : cases) t.join();
}

TEST(Linger, ADrainThatAlwaysFindsBytesGivesItsLoopBack) {
  Loopback pair(8 << 20);
  ::shutdown(pair.server->native_handle(), SHUT_WR);
  const std::size_t queued = net_testing::send_repeated(pair.client, "x", 2u << 20);
  ASSERT_GE(queued, std::size_t{1} << 20);
  ::shutdown(pair.client, SHUT_WR);
  const std::uint64_t turn = pair.loop.turn();
  drain(pair, net::kLingeringClose);
  // Every byte was there to read without a wait; the drain still let the
  // loop turn about once per kLingerBytesPerTurn (reads do not end on it).
  EXPECT_GE(pair.loop.turn() - turn, queued / (2 * net::kLingerBytesPerTurn)) << queued;
  EXPECT_EQ(net_testing::unread_bytes(pair.server->native_handle()), 0u);
}

}  // namespace
