// Static files changed on disk between requests while the server keeps their
// descriptors open: each change is followed at once by a request on the same
// keep-alive connection (so the same loop, and the same cache, answers), and
// every answer must be the one a fresh open of the file would give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_date.h"
#include "support/server_process.h"
#include "support/test_client.h"
#include "support/unprivileged.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Connection;
using testing_support::get_request;
using testing_support::Response;
using testing_support::ServerProcess;
using testing_support::TempDir;

class FileChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d/e.txt", "t1.txt", "t2.txt", "f.txt",
                             "g/h.txt", "touched.txt", "gone.txt", "rewritten.txt"}) {
      dir_.write(std::string("static/") + name, std::string("first bytes of ") + name + "\n");
    }
    ASSERT_EQ(::symlink("t1.txt", path("link.txt").c_str()), 0);
    // The server runs as a user for whom permission bits bind.
    testing_support::open_to_everyone(dir_.path());
    server_ = std::make_unique<ServerProcess>(dir_.path(), "", std::map<std::string, std::string>{},
                                              true, testing_support::RunAs::kUnprivileged);
    conn_ = std::make_unique<Connection>(server_->port());
  }

  std::string path(const std::string& rel) const { return dir_.path() + "/static/" + rel; }

  Response get(const std::string& rel) {
    conn_->send(get_request("/static/" + rel));
    auto r = conn_->read_response();
    EXPECT_TRUE(r.has_value()) << rel;
    return r.value_or(Response{});
  }

  // The answer matches the file as it is on disk now: its bytes, its length
  // and its modification time.
  ::testing::AssertionResult fresh(const Response& r, const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    struct stat st;
    if (::stat(path(rel).c_str(), &st) != 0) return ::testing::AssertionFailure() << "no " << rel;
    const std::string modified = http::format_http_date(st.st_mtim.tv_sec);
    if (r.status != 200 || r.body != content || r.header("Last-Modified") != modified ||
        r.header("Content-Length") != std::to_string(content.size())) {
      return ::testing::AssertionFailure()
             << "want 200 with \"" << content << "\" modified " << modified << "; got:\n"
             << r.raw;
    }
    return ::testing::AssertionSuccess();
  }

  bool server_holds(const std::string& rel) const {
    const auto targets = testing_support::descriptor_targets(server_->pid());
    return std::find(targets.begin(), targets.end(), path(rel)) != targets.end();
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Connection> conn_;
};

void rewrite_in_place(const std::string& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void write_file(const std::string& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Rewrites that keep the size, the inode and (within one clock tick) the
// times: the kept descriptor reads the file's current bytes, so each answer
// is the latest write, two writes back to back included.
TEST_F(FileChanges, InPlaceRewritesShowAtOnce) {
  ASSERT_TRUE(fresh(get("rewritten.txt"), "rewritten.txt"));
  ASSERT_TRUE(server_holds("rewritten.txt")) << "the file's descriptor is not kept";
  const std::string file = path("rewritten.txt");
  const std::size_t size = std::string("first bytes of rewritten.txt\n").size();
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    std::string bytes = "rewrite " + std::to_string(i) + " ";
    bytes.resize(size, static_cast<char>('a' + i % 26));
    rewrite_in_place(file, std::string(size, '#'));
    rewrite_in_place(file, bytes);
    const Response r = get("rewritten.txt");
    ASSERT_TRUE(fresh(r, "rewritten.txt"));
    ASSERT_EQ(r.body, bytes);
  }
}

TEST_F(FileChanges, EachChangeShowsInTheNextAnswer) {
  struct Case {
    const char* name;
    std::string target;
    std::function<void()> change;
    int status;  // 200: the file as a fresh open gives it
  };
  const auto chmod_to = [this](const std::string& rel, mode_t mode) {
    return [this, rel, mode] { ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0) << rel; };
  };
  const Case cases[] = {
      {"rename_over", "a.txt",
       [&] {
         write_file(path("a.tmp"), "renamed over the old one\n");
         ASSERT_EQ(::rename(path("a.tmp").c_str(), path("a.txt").c_str()), 0);
       },
       200},
      {"unlink_then_create", "b.txt",
       [&] {
         ASSERT_EQ(::unlink(path("b.txt").c_str()), 0);
         write_file(path("b.txt"), "made anew, and longer than before\n");
       },
       200},
      {"chmod_000", "c.txt", chmod_to("c.txt", 0), 403},
      {"chmod_back", "c.txt", chmod_to("c.txt", 0644), 200},
      {"directory_on_the_way_closed", "d/e.txt", chmod_to("d", 0), 403},
      {"directory_on_the_way_open_again", "d/e.txt", chmod_to("d", 0755), 200},
      {"symlink_retargeted", "link.txt",
       [&] {
         ASSERT_EQ(::symlink("t2.txt", path("link.tmp").c_str()), 0);
         ASSERT_EQ(::rename(path("link.tmp").c_str(), path("link.txt").c_str()), 0);
       },
       200},
      {"file_swapped_for_directory", "f.txt",
       [&] {
         ASSERT_EQ(::unlink(path("f.txt").c_str()), 0);
         ASSERT_EQ(::mkdir(path("f.txt").c_str(), 0755), 0);
       },
       301},
      {"directory_on_the_way_swapped_for_file", "g/h.txt",
       [&] {
         ASSERT_EQ(::rename(path("g").c_str(), path("g.old").c_str()), 0);
         write_file(path("g"), "g is a file now\n");
       },
       404},
      {"touch_without_change", "touched.txt",
       [&] {
         const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path("touched.txt").c_str(), times, 0), 0);
       },
       200},
      {"removed", "gone.txt", [&] { ASSERT_EQ(::unlink(path("gone.txt").c_str()), 0); }, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response before = get(c.target);
    ASSERT_TRUE(before.status == 200 || before.status == 403) << before.raw;
    c.change();
    const Response r = get(c.target);
    if (c.status == 200) {
      EXPECT_TRUE(fresh(r, c.target));
    } else {
      EXPECT_EQ(r.status, c.status) << r.raw;
    }
  }
}

// A removed file's space is given back: its kept descriptor is closed within
// the sweep time even when no request comes at all.
TEST_F(FileChanges, RemovedFileIsLetGoWhileIdle) {
  ASSERT_TRUE(fresh(get("gone.txt"), "gone.txt"));
  ASSERT_TRUE(server_holds("gone.txt"));
  ASSERT_EQ(::unlink(path("gone.txt").c_str()), 0);
  EXPECT_TRUE(testing_support::wait_until_no_descriptor_below(server_->pid(), path(""), 4000))
      << "a descriptor of a removed file is still open";
}

// With every descriptor taken, the kept ones are closed to make room for a
// file that is not kept, and that file is served.
TEST_F(FileChanges, RunningOutOfDescriptorsEmptiesTheCache) {
  // The limit of a process of another user may not be changed: this one runs
  // as the test's own user. It is built without sanitizers, whose checks
  // open and close pipes of their own while a request is answered.
  for (int i = 0; i < 40; ++i) dir_.write("static/fill" + std::to_string(i), "x");
  conn_.reset();
  server_ =
      std::make_unique<ServerProcess>(dir_.path(), "", std::map<std::string, std::string>{}, true,
                                      testing_support::RunAs::kTestUser, VELMORA_PLAIN_BINARY);
  conn_ = std::make_unique<Connection>(server_->port());
  const pid_t pid = server_->pid();
  // The numbers in use, and the highest of a kept file.
  const auto numbers = [&](int& highest_kept) {
    std::set<int> used;
    highest_kept = -1;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      const int n = std::stoi(e.path().filename().string());
      used.insert(n);
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(path(""))) {
        highest_kept = std::max(highest_kept, n);
      }
    }
    return used;
  };
  // Kept files are opened until no number below them is free but one: the
  // accepting thread waits in accept4(2), which holds the lowest free number
  // for the connection to come. Then the limit at the next free number leaves
  // no descriptor but those the cache can give back.
  int limit = 0;
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 40) << "descriptors below the kept ones stay free";
    ASSERT_EQ(get("fill" + std::to_string(i)).status, 200);
    int highest_kept = -1;
    const std::set<int> used = numbers(highest_kept);
    int free_seen = 0;
    for (limit = 0; used.count(limit) != 0 || free_seen++ == 0; ++limit) {
    }
    if (i >= 3 && limit > highest_kept) break;
  }
  ASSERT_TRUE(server_holds("fill0"));
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0) << std::strerror(errno);
  const rlimit lowered{static_cast<rlim_t>(limit), original.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
  const Response r = get("touched.txt");
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  EXPECT_TRUE(fresh(r, "touched.txt"));
  EXPECT_FALSE(server_holds("fill0")) << "the kept descriptors were not let go";
}

}  // namespace
