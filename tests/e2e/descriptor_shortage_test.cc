// The server out of descriptors. A passing shortage must not change which
// document a URL gives: an index.html that cannot be opened for want of a
// descriptor is a failure (500), never the directory's listing. And the
// descriptor caches keep only a share of the process's limit, so that one
// client cycling through many files does not keep new connections out.
//
// The limits are lowered with prlimit(2) on the running server, which only a
// process of the same user (or root) may do, so the server runs as the test's
// own user. It is built without sanitizers, whose checks open and close pipes
// of their own while a request is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Connection;
using testing_support::get_request;
using testing_support::Response;
using testing_support::ServerProcess;
using testing_support::TempDir;

std::unique_ptr<ServerProcess> start_plain(const TempDir& dir) {
  return std::make_unique<ServerProcess>(dir.path(), "", std::map<std::string, std::string>{}, true,
                                         testing_support::RunAs::kTestUser, VELMORA_PLAIN_BINARY);
}

// The descriptor numbers process `pid` has open.
std::set<int> numbers_in_use(pid_t pid) {
  std::set<int> used;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoi(e.path().filename().string()));
  }
  return used;
}

// The lowest `count` numbers that /proc shows free in process `pid`, once
// it holds no sockets but `sockets` (the listener and the test's connections:
// one closed a moment ago would free its number later). The server's
// accepting thread waits in accept4(2), which holds the first of them for the
// connection to come: a limit at the second leaves no descriptor free, one at
// the third leaves one.
std::vector<int> free_numbers(pid_t pid, std::size_t count, std::size_t sockets) {
  for (int i = 0; i < 250; ++i) {
    const auto targets = testing_support::descriptor_targets(pid);
    if (static_cast<std::size_t>(std::count_if(targets.begin(), targets.end(), [](const auto& t) {
          return t.starts_with("socket:");
        })) == sockets) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const std::set<int> used = numbers_in_use(pid);
  std::vector<int> free;
  for (int n = 0; free.size() < count; ++n) {
    if (used.count(n) == 0) free.push_back(n);
  }
  return free;
}

Response get(Connection& c, const std::string& target) {
  c.send(get_request(target));
  auto r = c.read_response();
  EXPECT_TRUE(r.has_value()) << target;
  return r.value_or(Response{});
}

// GET /static/sub/ with one descriptor left free: the directory takes it, and
// its index.html finds none. Emptying the caches makes room when they hold
// something; when they hold nothing, the answer is the 500 of a failed open.
// Either way, never the listing, which names what the index was meant to hide.
TEST(DescriptorShortage, IndexThatCannotBeOpenedIsNeverReplacedByTheListing) {
  TempDir dir;
  dir.write("static/sub/index.html", "<p>index</p>\n");
  dir.write("static/sub/hidden.txt", "not for the listing\n");
  for (int i = 0; i < 5; ++i) dir.write("static/kept" + std::to_string(i), "x");
  const auto server = start_plain(dir);
  const pid_t pid = server->pid();

  struct Case {
    const char* name;
    int kept;  // files in the descriptor cache when the index is opened
    int status;
    const char* body;
  };
  const Case kCases[] = {
      {"cache_holds_nothing", 0, 500, "500 Internal Server Error\n"},
      {"cache_gives_back", 5, 200, "<p>index</p>\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty cache: nothing was kept for two seconds.
    ASSERT_TRUE(
        testing_support::wait_until_no_descriptor_below(pid, dir.path() + "/static/", 5000));
    Connection conn(server->port());
    // Once beforehand, so that nothing the first answer of a kind needs is
    // still to be opened; the directory and its index are never kept.
    ASSERT_EQ(get(conn, "/static/sub/").body, "<p>index</p>\n");
    for (int i = 0; i < c.kept; ++i) {
      ASSERT_EQ(get(conn, "/static/kept" + std::to_string(i)).status, 200);
    }
    // The index is closed once its answer has been sent, which may be after
    // the client has read it.
    ASSERT_TRUE(
        testing_support::wait_until_no_descriptor_below(pid, dir.path() + "/static/sub/", 5000));
    std::optional<Response> during;
    {
      const testing_support::LoweredFileLimit limit(
          pid, static_cast<rlim_t>(free_numbers(pid, 3, 2)[2]));
      conn.send(get_request("/static/sub/"));
      during = conn.read_response();
    }
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->status, c.status) << during->raw;
    EXPECT_EQ(during->body, c.body);
    EXPECT_EQ(during->body.find("hidden.txt"), std::string::npos) << "the listing was served";
    EXPECT_EQ(get(conn, "/static/sub/").body, "<p>index</p>\n");
  }
}

// With no descriptor free and files kept in the cache, a template file and a
// new connection find room all the same: the caches give theirs back and the
// open or accept4 is tried once more.
TEST(DescriptorShortage, OpensAndAcceptsMakeRoomFromTheCaches) {
  TempDir dir;
  const auto write_templates = [&dir](const std::string& title) {
    dir.write("templates/base.html", "{{define \"base\"}}<p>" + title + "</p>{{end}}");
    dir.write("templates/index.html", "");
  };
  write_templates("first");
  for (int i = 0; i < 5; ++i) dir.write("static/kept" + std::to_string(i), "x");
  const auto server = start_plain(dir);
  const pid_t pid = server->pid();
  Connection conn(server->port());
  ASSERT_EQ(get(conn, "/").status, 200);

  const auto home_page = [&] {
    // Written just now, the templates are read again.
    write_templates("second");
    const Response r = get(conn, "/");
    return std::to_string(r.status) + " " + r.body;
  };
  const auto new_connection = [&] {
    // The kept files are asked for meanwhile, so that they stay in use and
    // no sweep closes them: only the caches' giving back can make room.
    std::atomic<bool> done{false};
    std::thread keep_using([&] {
      for (int i = 0; !done.load(); i = (i + 1) % 5) {
        get(conn, "/static/kept" + std::to_string(i));
        std::this_thread::sleep_for(20ms);
      }
    });
    // The first is accepted on the number accept4 held; the second needs one.
    Connection first(server->port());
    Connection second(server->port());
    second.send(get_request("/static/missing"));
    const auto r = second.read_response(false, 3000);
    done = true;
    keep_using.join();
    return r ? std::to_string(r->status) : std::string("no answer");
  };
  struct Case {
    const char* name;
    std::function<std::string()> run;
    const char* want;
  };
  const Case kCases[] = {
      {"template_file", home_page, "200 <p>second</p>"},
      {"accepted_connection", new_connection, "404"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(get(conn, "/static/kept" + std::to_string(i)).status, 200);
    }
    std::string got;
    {
      const testing_support::LoweredFileLimit limit(
          pid, static_cast<rlim_t>(free_numbers(pid, 2, 2)[1]));
      got = c.run();
    }
    EXPECT_EQ(got, c.want);
  }
}

// At a limit of 300 descriptors, one client that asks for 256 files in turn,
// again and again, kept them all open in its loop's cache: the few
// descriptors left were all there was for connections, and newcomers went
// unanswered for as long as it went on. The caches together now keep a
// quarter of the limit, however much room the connections leave them.
TEST(DescriptorShortage, ClientCyclingManyFilesLeavesRoomForConnections) {
  constexpr int kLimit = 300;
  constexpr int kFiles = 256;
  TempDir dir;
  for (int i = 0; i < kFiles; ++i) dir.write("static/f" + std::to_string(i), std::to_string(i));
  const auto server = start_plain(dir);
  const pid_t pid = server->pid();
  // Set before the first file is served: the caches take their share of the
  // limit then, as they would under a limit the server was started with.
  const testing_support::LoweredFileLimit limit(pid, kLimit);

  // Connections to fill half of what the server does not hold now (its
  // loops, the listener): the rest would leave the caches room for more
  // than their quarter.
  const int base = static_cast<int>(numbers_in_use(pid).size());
  const int newcomers = (kLimit - base) / 2;
  ASSERT_GT(newcomers, 100) << base << " descriptors open before any connection";
  ASSERT_TRUE(testing_support::ensure_open_files(static_cast<std::size_t>(newcomers) + 64));

  std::atomic<bool> stop{false};
  std::atomic<int> cycled{0};
  std::atomic<int> failed{0};
  std::thread cycler([&] {
    Connection c(server->port());
    for (int i = 0; !stop.load(); i = (i + 1) % kFiles) {
      c.send(get_request("/static/f" + std::to_string(i)));
      const auto r = c.read_response();
      if (!r || r->status != 200 || r->body != std::to_string(i)) {
        ++failed;
        if (!r) return;
      }
      ++cycled;
    }
  });
  // One whole round first: every file has been opened once.
  const auto round_deadline = std::chrono::steady_clock::now() + 20s;
  while (cycled.load() < kFiles && std::chrono::steady_clock::now() < round_deadline) {
    std::this_thread::sleep_for(5ms);
  }

  // The newcomers ask for a name that is not there, which costs no
  // descriptor: only the caches could give room to their connections.
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < newcomers; ++i) {
    conns.push_back(std::make_unique<Connection>(server->port()));
    conns.back()->send(get_request("/static/missing"));
  }
  // The newcomers are all held open at once, each answered while the client
  // goes on cycling.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int answered = 0;
  for (int i = 0; i < newcomers; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto r = conns[static_cast<std::size_t>(i)]->read_response(
        false, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    if (r && r->status == 404) ++answered;
  }
  // The files kept open, looked at while the client goes on cycling: never
  // more than the caches' quarter (and the one its request in progress holds).
  std::size_t most_kept = 0;
  for (int i = 0; i < 50; ++i) {
    std::size_t kept = 0;
    for (const auto& t : testing_support::descriptor_targets(pid)) {
      if (t.starts_with(dir.path() + "/static/")) ++kept;
    }
    most_kept = std::max(most_kept, kept);
    std::this_thread::sleep_for(2ms);
  }
  const int cycled_during = cycled.load();
  stop = true;
  cycler.join();
  EXPECT_LE(most_kept, static_cast<std::size_t>(kLimit / 4 + 1)) << "files kept open";
  EXPECT_GE(cycled_during, kFiles) << "the client did not get through its first round";
  EXPECT_EQ(answered, newcomers) << "newcomers answered while a client cycled " << kFiles
                                 << " files at a limit of " << kLimit;
  EXPECT_EQ(failed.load(), 0) << "the cycling client's answers went wrong";
}

}  // namespace
