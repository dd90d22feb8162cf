// What a file is right now, by one statx(2): the device and inode it lives on,
// its size, the times its content (mtime) and its inode (ctime) last changed,
// its mode and owner. Two equal identities mean "nothing a reader can see has
// changed" (up to the file system's clock tick). Plain system calls only.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>

#include "base/result.h"

namespace base {

struct FileIdentity {
  std::uint32_t dev_major = 0;
  std::uint32_t dev_minor = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the epoch
  std::int64_t ctime_ns =
      0;                   // nanoseconds since the epoch; chmod, chown, link, write, rename move it
  std::uint32_t mode = 0;  // type and permission bits, as st_mode
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  bool is_regular() const;
  bool is_directory() const;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names, relative to `dir_fd` (the working
// directory by default), following symbolic links as open(2) does. The look-up
// is forced to the file's server (AT_STATX_FORCE_SYNC), so a network file
// system revalidates as an open would. The directories on the way are searched
// with the same permission checks as open; the file's own bits are not checked.
// A failure has the errno's code (base::errc_from_errno: kNotFound for ENOENT
// and ENOTDIR, kPermission for EACCES and EPERM, kIo otherwise), the token
// "file.stat" and the message "stat PATH: no such file or directory".
Result<FileIdentity> stat_identity(const char* path, int dir_fd = AT_FDCWD);

// The identity of the open descriptor `fd` (AT_EMPTY_PATH); failures as above
// with "stat fd N: ..." as the message.
Result<FileIdentity> stat_identity(int fd);

// The same look-ups for a caller that must tell errno values apart (EMFILE
// from ENOTDIR, say): 0 with `out` filled, or the errno with `out` unchanged.
int stat_identity_errno(const char* path, FileIdentity& out, int dir_fd = AT_FDCWD) noexcept;
int stat_identity_errno(int fd, FileIdentity& out) noexcept;

}  // namespace base
