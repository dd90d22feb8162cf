// Small files answered from bytes the server keeps with their descriptors
// once they have been left alone for two seconds: a rewrite of the same size
// still shows in the very next answer on the same connection (the same loop
// and cache), whether it comes within the second of the last change, with
// the modification time set back, or long after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using testing_support::Connection;
using testing_support::get_request;
using testing_support::ServerProcess;
using testing_support::TempDir;

std::string version(char c) {
  std::string s(1000, c);
  s.front() = '<';
  s.back() = '>';
  return s;
}

void rewrite_in_place(const std::string& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(KeptBytes, SameSizeRewritesOfAKeptFileShowAtOnce) {
  TempDir dir;
  dir.write("static/k.css", version('a'));
  ServerProcess server(dir.path());
  Connection conn(server.port());
  const std::string file = dir.path() + "/static/k.css";
  const auto body = [&] {
    conn.send(get_request("/static/k.css"));
    const auto r = conn.read_response();
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r ? r->status : 0, 200);
    return r ? r->body : std::string();
  };
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); };

  settle();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body(), version('a')) << i;  // kept by now

  // Within the same second, and with the old modification time put back:
  // only the change time tells.
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  rewrite_in_place(file, version('b'));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(body(), version('b'));
  // Rewritten again at once, twice within a clock tick.
  rewrite_in_place(file, version('c'));
  EXPECT_EQ(body(), version('c'));
  rewrite_in_place(file, version('d'));
  EXPECT_EQ(body(), version('d'));

  // Kept again after two seconds, then rewritten.
  settle();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body(), version('d')) << i;
  rewrite_in_place(file, version('e'));
  EXPECT_EQ(body(), version('e'));
}

}  // namespace
