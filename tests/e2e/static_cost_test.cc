// What one hostile static request may cost the server: the memory held for a
// large directory listing that its client does not read, and what a Range of
// tens of thousands of parts is answered with.
//
// Both are measured on the server built without sanitizers
// (VELMORA_PLAIN_BINARY): a sanitizer's allocator and its instrumentation
// would say nothing about the release server's memory or CPU.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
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

std::unique_ptr<ServerProcess> start_plain(const TempDir& dir) {
  return std::make_unique<ServerProcess>(dir.path(), "", std::map<std::string, std::string>{}, true,
                                         testing_support::RunAs::kTestUser, VELMORA_PLAIN_BINARY);
}

// CPU time (user and system) that process `pid` has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // spaces: utime is the 14th field of the line and stime the 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// True once bytes of an answer wait on `fd`, which are left unread.
bool answer_started(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) == 1;
}

// Clients that ask for a listing of about 15 MB and read none of it. The
// server may hold the directory's names (2 MB here) for each, as it reads and
// sorts them in memory, but the page itself must leave in pieces as the
// socket takes them: built whole, it stays resident for each client until
// that client reads it all.
TEST(StaticCost, UnreadLargeListingHoldsLittlePerClient) {
  TempDir dir;
  dir.mkdir("static/big");
  // Each 206-byte name is escaped into a link and a text about seven times
  // as long as itself.
  const std::string tail = std::string(100, '<') + std::string(101, '\'');
  std::size_t listing_bytes = 0;
  for (int i = 0; i < 10000; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%05d", i);
    const std::string name = number + tail;
    const int fd =
        ::open((dir.path() + "/static/big/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    listing_bytes += 16 + 5 * 2 + 100 * (3 + 4) + 101 * (3 + 5);
  }
  ASSERT_GT(listing_bytes, 14'000'000u);
  const auto server = start_plain(dir);

  // One full read first: the listing is right, and the server has met a
  // directory of this size once.
  {
    Connection conn(server->port());
    conn.send(get_request("/static/big/"));
    const auto r = conn.read_response(false, 20000);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200);
    EXPECT_GE(r->body.size(), listing_bytes);
    EXPECT_NE(r->body.find("<a href=\"09999%3C"), std::string::npos);
  }
  std::this_thread::sleep_for(200ms);
  const long baseline = rss_kib(server->pid());

  constexpr int kClients = 20;
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Connection>(server->port()));
    clients.back()->send(get_request("/static/big/"));
  }
  for (auto& c : clients) ASSERT_TRUE(answer_started(c->fd(), 20000)) << "no answer began";
  // Give every connection's answer time to fill its socket and wait.
  std::this_thread::sleep_for(500ms);
  const long grown = rss_kib(server->pid()) - baseline;
  // Built whole, each client held the whole page (about 15 MiB); streamed,
  // the names and one piece of the page, under 3 MiB.
  const long bound_kib = static_cast<long>(kClients * listing_bytes / 1024 / 3);
  EXPECT_LT(grown, bound_kib) << grown << " KiB more resident for " << kClients
                              << " clients that do not read a listing of " << listing_bytes
                              << " bytes";
  int status = 0;
  EXPECT_EQ(::waitpid(server->pid(), &status, WNOHANG), 0) << server->log();
}

// Every part of a multipart answer may be a disk read on the loop that
// serves it: 52,000 one-byte parts over a file pushed out of the page cache
// held the loop for 3.4 s. Up to 200 ranges are answered part by part; more
// get the whole file with 200, as when the parts would outweigh the file, and
// cost little CPU however many there are.
TEST(StaticCost, RangeOfManyPartsGetsTheWholeFile) {
  TempDir dir;
  constexpr std::size_t kFileBytes = 24u << 20;
  std::string content(kFileBytes, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  dir.write("static/big.bin", content);
  const auto server = start_plain(dir);

  for (const int parts : {200, 201, 60000}) {
    SCOPED_TRACE(std::to_string(parts) + " ranges");
    std::string range = "Range: bytes=";
    for (int i = 0; i < parts; ++i) {
      if (i > 0) range += ',';
      const std::string at = std::to_string(i * 7);
      range += at + "-" + at;
    }
    range += "\r\n";

    Connection conn(server->port());
    const double before = cpu_seconds(server->pid());
    conn.send(get_request("/static/big.bin", range));
    const auto r = conn.read_response(false, 30000);
    const double spent = cpu_seconds(server->pid()) - before;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_LT(spent, 0.2) << spent << " s of CPU for one request of " << parts << " ranges";
    if (parts > 200) {
      EXPECT_EQ(r->status, 200);
      EXPECT_FALSE(r->has("Content-Range"));
      EXPECT_TRUE(r->body == content) << "not the whole file";
      continue;
    }
    ASSERT_EQ(r->status, 206);
    // Every part's byte, in the order asked: the byte follows its header's blank line.
    std::size_t at = 0;
    for (int i = 0; i < parts; ++i) {
      const std::string field = "Content-Range: bytes " + std::to_string(i * 7) + "-" +
                                std::to_string(i * 7) + "/" + std::to_string(kFileBytes) + "\r\n";
      at = r->body.find(field, at);
      ASSERT_NE(at, std::string::npos) << "part " << i;
      at = r->body.find("\r\n\r\n", at) + 4;
      ASSERT_EQ(r->body[at], content[static_cast<std::size_t>(i) * 7]) << "part " << i;
    }
  }
}

}  // namespace
