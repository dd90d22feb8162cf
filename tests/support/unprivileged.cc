/*
 * Lets a test observe permission refusals even when it runs as root. The check runs in a forked
 * child that gives up root for good, sends its text through a pipe and signals success by exit
 * code 0; the parent reads to end of file, then reaps the child.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace testing_support {

bool drop_privileges() {
  if (::geteuid() != 0) return true;
  // Groups first: once the user is gone, so is the right to change them.
  if (::setgroups(0, nullptr) != 0) return false;
  if (::setgid(kUnprivilegedGid) != 0) return false;
  if (::setuid(kUnprivilegedUid) != 0) return false;
  // A setuid that left the saved user id at 0 would let the check get root back.
  return ::setuid(0) != 0;
}

std::optional<std::string> run_unprivileged(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (!drop_privileges()) _exit(125);
    const std::string text = check();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(124);
      done += static_cast<std::size_t>(n);
    }
    // _exit: the parent's atexit handlers and stdio buffers are not the child's.
    _exit(0);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so read reports end of file when the child exits.
  // Reading before waitpid matters: a child with more text than the pipe holds would block in
  // write and never exit.
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Text cut short by a crash or a failed write is discarded, not returned as an answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

void open_to_everyone(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink()) continue;
    const auto read = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto search = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    std::error_code ignored;
    // Adding bits keeps those already set: a 0600 file becomes 0644 and a 0700 directory 0755. A
    // directory is opened up before increment() enters it.
    fs::permissions(it->path(), it->is_directory() ? read | search : read, fs::perm_options::add,
                    ignored);
  }
}

}  // namespace testing_support
