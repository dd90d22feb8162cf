// statx(2) into a FileIdentity.
#include "base/file_identity.h"

#include <sys/stat.h>

#include <cerrno>

namespace base {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t nanoseconds(const struct statx_timestamp& t) {
  return t.tv_sec * kNsPerSecond + t.tv_nsec;
}

// 0 with `out` filled, or the errno of the failed statx.
int identify(int dir_fd, const char* path, int flags, FileIdentity& out) noexcept {
  struct statx sx;
  // FORCE_SYNC: a network file system asks its server, as open(2) would,
  // instead of answering from attributes it cached a while ago.
  if (::statx(dir_fd, path, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
    return errno;
  }
  out.dev_major = sx.stx_dev_major;
  out.dev_minor = sx.stx_dev_minor;
  out.inode = sx.stx_ino;
  out.size = sx.stx_size;
  out.mtime_ns = nanoseconds(sx.stx_mtime);
  out.ctime_ns = nanoseconds(sx.stx_ctime);
  out.mode = sx.stx_mode;
  out.uid = sx.stx_uid;
  out.gid = sx.stx_gid;
  return 0;
}

}  // namespace

bool FileIdentity::is_regular() const {
  return S_ISREG(mode);
}

bool FileIdentity::is_directory() const {
  return S_ISDIR(mode);
}

Result<FileIdentity> stat_identity(const char* path, int dir_fd) {
  FileIdentity id;
  if (const int err = identify(dir_fd, path, 0, id); err != 0) {
    return make_system_error(err, "file.stat");
  }
  return id;
}

Result<FileIdentity> stat_identity(int fd) {
  FileIdentity id;
  if (const int err = identify(fd, "", AT_EMPTY_PATH, id); err != 0) {
    return make_system_error(err, "file.stat");
  }
  return id;
}

}  // namespace base
