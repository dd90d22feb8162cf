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
// A failure is a system error (make_system_error): the errno in sys_errno, its
// code (kNotFound for ENOENT and ENOTDIR, kPermission for EACCES and EPERM,
// kIo otherwise) and the token "file.stat". It has no message, so a look-up of
// a name that is not there costs no allocation: a caller that shows it names
// the path itself.
Result<FileIdentity> stat_identity(const char* path, int dir_fd = AT_FDCWD);

// The identity of the open descriptor `fd` (AT_EMPTY_PATH); failures as above.
Result<FileIdentity> stat_identity(int fd);

}  // namespace base
