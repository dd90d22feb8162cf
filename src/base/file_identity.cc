// statx(2) into a FileIdentity.
#include "base/file_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/strings.h"

namespace base {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t nanoseconds(const struct statx_timestamp& t) {
  return t.tv_sec * kNsPerSecond + t.tv_nsec;
}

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

Error stat_error(int err, const std::string& what) {
  return make_error(errc_from_errno(err), "file.stat", "stat " + what + ": " + errno_text(err));
}

}  // namespace

bool FileIdentity::is_regular() const {
  return S_ISREG(mode);
}

bool FileIdentity::is_directory() const {
  return S_ISDIR(mode);
}

int stat_identity_errno(const char* path, FileIdentity& out, int dir_fd) noexcept {
  return identify(dir_fd, path, 0, out);
}

int stat_identity_errno(int fd, FileIdentity& out) noexcept {
  return identify(fd, "", AT_EMPTY_PATH, out);
}

Result<FileIdentity> stat_identity(const char* path, int dir_fd) {
  FileIdentity id;
  if (const int err = stat_identity_errno(path, id, dir_fd); err != 0) {
    return stat_error(err, path);
  }
  return id;
}

Result<FileIdentity> stat_identity(int fd) {
  FileIdentity id;
  if (const int err = stat_identity_errno(fd, id); err != 0) {
    return stat_error(err, "fd " + std::to_string(fd));
  }
  return id;
}

}  // namespace base
