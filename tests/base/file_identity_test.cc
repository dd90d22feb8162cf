// File identities: what each field reflects, that a path and its open
// descriptor agree, which changes make two identities differ, and how failures
// are coded (a missing file, a non-directory on the way, a directory that
// cannot be searched).
#include "base/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "support/server_process.h"
#include "support/unprivileged.h"

namespace base {
namespace {

using testing_support::TempDir;

class FileIdentityTest : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return dir_.path() + "/" + rel; }
  FileIdentity identity(const std::string& rel) const {
    auto id = stat_identity(at(rel).c_str());
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : FileIdentity{};
  }

  TempDir dir_;
};

TEST_F(FileIdentityTest, FieldsMatchTheFile) {
  dir_.write("f", "hello");
  const timespec times[2] = {{1'000'000'000, 123'456'789}, {1'000'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);

  const FileIdentity id = identity("f");
  EXPECT_EQ(id.inode, st.st_ino);
  EXPECT_EQ(id.size, 5u);
  EXPECT_EQ(id.mtime_ns, 1'000'000'000'123'456'789);
  EXPECT_EQ(id.ctime_ns, st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec);
  EXPECT_EQ(id.mode, st.st_mode);
  EXPECT_EQ(id.uid, st.st_uid);
  EXPECT_EQ(id.gid, st.st_gid);
  EXPECT_EQ(makedev(id.dev_major, id.dev_minor), st.st_dev);
  EXPECT_TRUE(id.is_regular());
  EXPECT_FALSE(id.is_directory());
  EXPECT_TRUE(identity("").is_directory());
}

TEST_F(FileIdentityTest, PathDescriptorAndDirectoryAgree) {
  dir_.write("sub/f", "x");
  ASSERT_EQ(::symlink("sub/f", at("link").c_str()), 0);
  const FileIdentity id = identity("sub/f");

  const int fd = ::open(at("sub/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto by_fd = stat_identity(fd);
  ::close(fd);
  ASSERT_TRUE(by_fd);
  EXPECT_EQ(*by_fd, id);

  const int dir = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto relative = stat_identity("sub/f", dir);
  ::close(dir);
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, id);

  // A symbolic link is followed, as open follows it.
  EXPECT_EQ(identity("link"), id);
}

// Each change a reader could see leaves a different identity, even with the
// same size and, where the change would not move it, the same mtime.
TEST_F(FileIdentityTest, ChangesMakeItDiffer) {
  struct Change {
    const char* name;
    void (*apply)(const TempDir&);
  };
  const timespec kFixed[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
  static const Change kChanges[] = {
      {"grown", [](const TempDir& d) { d.write("f", "abcd"); }},
      {"rename_over",
       [](const TempDir& d) {
         d.write("g", "abc");
         ASSERT_EQ(::rename((d.path() + "/g").c_str(), (d.path() + "/f").c_str()), 0);
       }},
      {"chmod", [](const TempDir& d) { ASSERT_EQ(::chmod((d.path() + "/f").c_str(), 0600), 0); }},
      {"mtime_only",
       [](const TempDir& d) {
         const timespec t[2] = {{3'000'000'000, 5}, {3'000'000'000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (d.path() + "/f").c_str(), t, 0), 0);
       }},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    dir_.write("f", "abc");
    ASSERT_EQ(::chmod(at("f").c_str(), 0644), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), kFixed, 0), 0);
    const FileIdentity before = identity("f");
    c.apply(dir_);
    EXPECT_NE(identity("f"), before);
  }
}

struct ErrorCase {
  const char* name;
  const char* rel;
  int err;
  Errc code;
};

TEST_F(FileIdentityTest, FailuresCarryTheErrno) {
  dir_.write("file", "x");
  ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);
  const ErrorCase kCases[] = {
      {"missing", "missing", ENOENT, Errc::kNotFound},
      {"file_on_the_way", "file/x", ENOTDIR, Errc::kNotFound},
      {"dangling_link", "dangling", ENOENT, Errc::kNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = at(c.rel);
    auto id = stat_identity(path.c_str());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code, c.code);
    EXPECT_EQ(id.error().token, "file.stat");
    EXPECT_EQ(id.error().sys_errno, c.err);
    // No message is built: a miss costs no allocation.
    EXPECT_EQ(id.error().message, "");
  }

  auto bad_fd = stat_identity(-1);
  ASSERT_FALSE(bad_fd);
  EXPECT_EQ(bad_fd.error().code, Errc::kIo);
  EXPECT_EQ(bad_fd.error().sys_errno, EBADF);
}

// The directories on the way are searched as open searches them; the file's
// own bits do not matter to a stat.
TEST_F(FileIdentityTest, SearchPermissionOfTheWay) {
  dir_.write("closed/f", "x");
  dir_.write("open/f", "x");
  testing_support::open_to_everyone(dir_.path());
  ASSERT_EQ(::chmod(at("closed").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(at("open/f").c_str(), 0), 0);
  const std::string closed = at("closed/f");
  const std::string unreadable = at("open/f");
  auto answer = testing_support::run_unprivileged([&]() -> std::string {
    auto a = stat_identity(closed.c_str());
    auto b = stat_identity(unreadable.c_str());
    if (a) return "searched a closed directory";
    if (a.error().code != Errc::kPermission) return "closed: " + a.error().text();
    if (!b) return "file bits: " + b.error().text();
    return "ok";
  });
  ASSERT_EQ(::chmod(at("closed").c_str(), 0755), 0);
  EXPECT_EQ(answer, "ok");
}

}  // namespace
}  // namespace base
