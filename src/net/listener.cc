/*
 * Yields a listening TCP descriptor in one of two ways: binding a new socket on the wildcard
 * address for a port text, or adopting descriptor 3 when the activation variables name this
 * process. The first way checks the text, resolves it to a number and then tries to open a socket
 * up to twice. The second reads the variables, verifies the descriptor's kind and adjusts its
 * flags. Both fill a Listener, and the failures they detect come back as base::Error values
 * holding a token and a full message.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace net {
namespace {

int listen_backlog() {
  // The kernel's own maximum; listen(2) silently caps anything larger.
  FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
  // 128 is the fallback when the setting cannot be opened or holds no positive number.
  if (f == nullptr) return 128;
  long v = 0;
  const int got = std::fscanf(f, "%ld", &v);
  std::fclose(f);
  if (got != 1 || v <= 0) return 128;
  return v > 65535 ? 65535 : static_cast<int>(v);
}

base::Error syscall_error(int port, const char* call, int err) {
  return base::make_error(
      "listen." + std::string(call),
      "listen tcp :" + std::to_string(port) + ": " + call + ": " + base::errno_text(err));
}

// The caller owns the returned descriptor. A failure after socket() closes it, so open_listener's
// second attempt does not find the port held by the first.
base::Result<int> open_socket(int family, int protocol, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) return syscall_error(port, "socket", errno);
  // A call on the open socket failed: the socket is closed, keeping errno.
  const auto fail = [fd, port](const char* call) {
    const int err = errno;
    ::close(fd);
    return syscall_error(port, call, err);
  };
  const int on = 1;
  const int off = 0;
  // Set explicitly because a host can default IPv6 sockets to IPv6 only, which would shut out IPv4
  // peers. Linux accepts the change only before bind.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT; it has
  // to precede bind to count.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) return fail("bind");
  if (::listen(fd, listen_backlog()) != 0) return fail("listen");
  return fd;
}

}  // namespace

// A sign is stripped only for the numeric reading: "+80" gives 80, "-0" gives 0 and "-5" is out of
// range. Text with any non-digit left, or a sign alone, is looked up whole as a service name.
base::Result<int> resolve_port(std::string_view port_text) {
  std::string_view digits = port_text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty();
  for (char c : digits) {
    if (!base::is_digit(c)) numeric = false;
  }
  if (numeric) {
    // Saturate instead of wrapping: a long digit string is still out of range.
    std::int64_t v = 0;
    for (char c : digits) {
      // Digits stop counting once v reaches 1000000: "99999999999" ends at 9999999, still above
      // 65535, while leading zeros do no harm ("000080" is 80).
      if (v < 1000000) v = v * 10 + (c - '0');
    }
    if (negative) v = -v;
    if (v < 0 || v > 65535) {
      return base::make_error("listen.invalid_port",
                              "address " + std::string(port_text) + ": invalid port");
    }
    return static_cast<int>(v);
  }
  const std::string name(port_text);
  struct servent entry;
  struct servent* found = nullptr;
  char buf[4096];
  // An unknown name can come back as success with a null result, so both are tested.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return base::make_error("listen.unknown_port", "lookup tcp/" + name + ": unknown port");
  }
  return static_cast<int>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

base::Result<Listener> open_listener(std::string_view port_text) {
  std::string address;
  address.reserve(port_text.size() + 1);
  address.push_back(':');
  address.append(port_text);
  // The colon test comes first, so "[::1]:80" is reported as having too many colons and not for
  // its brackets.
  if (port_text.find(':') != std::string_view::npos) {
    return base::make_error("listen.address",
                            "listen tcp: address " + address + ": too many colons in address");
  }
  if (port_text.find('[') != std::string_view::npos) {
    return base::make_error("listen.address",
                            "listen tcp: address " + address + ": unexpected '[' in address");
  }
  if (port_text.find(']') != std::string_view::npos) {
    return base::make_error("listen.address",
                            "listen tcp: address " + address + ": unexpected ']' in address");
  }
  auto port = resolve_port(port_text);
  // The token is passed on unchanged, so an invalid port and an unknown one stay distinguishable;
  // only the message gains a prefix.
  if (!port) return base::make_error(port.error().token, "listen tcp: " + port.error().message);

  // One IPv6 socket that also takes IPv4 peers (as mapped addresses); IPv4
  // alone where the host has no IPv6. Multipath TCP where the kernel offers
  // it; plain TCP where it does not, or where that listener cannot be opened.
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  const int family = probe >= 0 ? AF_INET6 : AF_INET;
  if (probe >= 0) ::close(probe);

  base::Result<int> fd = open_socket(family, IPPROTO_MPTCP, *port);
  // When both attempts fail, the second error is the one returned: a port already in use is
  // reported from the plain TCP bind.
  if (!fd) fd = open_socket(family, IPPROTO_TCP, *port);
  if (!fd) return fd.error();
  Listener l;
  l.fd = *fd;
  l.port = *port;
  l.address = (family == AF_INET6 ? "[::]:" : "0.0.0.0:") + std::to_string(*port);
  return l;
}

namespace {

// A decimal number of at most nine digits, or -1.
long small_number(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // Nine digits keep v at 999999999 or less, which fits even a 32-bit long. A sign is refused
    // too, so -1 can only mean failure.
    if (!base::is_digit(*p) || p - text >= 9) return -1;
    v = v * 10 + (*p - '0');
  }
  return v;
}

base::Error activation_error(std::string what) {
  return base::make_error("listen.passed_socket", "socket activation: " + what);
}

// Gives -1 when the option cannot be read. None of the values compared against is -1, so a closed
// descriptor or a non-socket fails the checks in passed_listener.
int socket_option(int fd, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, SOL_SOCKET, name, &v, &len) == 0 ? v : -1;
}

}  // namespace

base::Result<std::optional<Listener>> passed_listener() {
  const long pid = small_number(std::getenv("LISTEN_PID"));
  const char* fds_text = std::getenv("LISTEN_FDS");
  // Copied before the variables are unset, since the text getenv returned may not be usable
  // afterwards; later, fds_text is only compared with null.
  const std::string fds_shown = fds_text != nullptr ? fds_text : "";
  const long fds = small_number(fds_text);
  // Unset at once: a child of this process must not take them for its own.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // The process id is judged first, so a count of 2 meant for another process is no error.
  // Malformed counts such as "abc" become -1, pass this test and are refused by the next.
  if (pid != static_cast<long>(::getpid()) || fds_text == nullptr || fds == 0) {
    return std::optional<Listener>();
  }
  if (fds != 1) return activation_error("LISTEN_FDS=" + fds_shown + ": want one socket");

  const int fd = kFirstPassedFd;
  const std::string not_tcp = "fd " + std::to_string(fd) + ": not a listening TCP socket";
  const int domain = socket_option(fd, SO_DOMAIN);
  const int protocol = socket_option(fd, SO_PROTOCOL);
  // SO_ACCEPTCONN reads 1 only once listen has been called, so a merely bound or a connected
  // stream socket is refused.
  if ((domain != AF_INET && domain != AF_INET6) || socket_option(fd, SO_TYPE) != SOCK_STREAM ||
      (protocol != IPPROTO_TCP && protocol != IPPROTO_MPTCP) ||
      socket_option(fd, SO_ACCEPTCONN) != 1) {
    return activation_error(not_tcp);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return activation_error("fd " + std::to_string(fd) +
                            ": getsockname: " + base::errno_text(errno));
  }
  // The accept loop waits in accept4: the socket must block, whatever the
  // manager set, and no program this one starts may inherit it.
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags as a set, so the current ones are read first and only
  // O_NONBLOCK is cleared.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return activation_error("fd " + std::to_string(fd) + ": fcntl: " + base::errno_text(errno));
  }

  char host[INET6_ADDRSTRLEN] = "";
  Listener l;
  l.fd = fd;
  // The manager may have bound a specific address, so the text comes from getsockname and can read
  // "[::1]:8080", not just the wildcard form.
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    l.port = ntohs(a->sin6_port);
    l.address = "[" + std::string(host) + "]:" + std::to_string(l.port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    l.port = ntohs(a->sin_port);
    l.address = std::string(host) + ":" + std::to_string(l.port);
  }
  return std::optional<Listener>(std::move(l));
}

}  // namespace net
