/*
 * Turns a port text into a listening TCP socket and reports failure as an error token plus a
 * message ready for logging. The text is first screened for characters an address cannot hold,
 * then resolved to a number, and only then are sockets created. Opening is tried with Multipath
 * TCP first and plain TCP second, on an address family chosen by a probe. Descriptors from failed
 * attempts are closed here, while the successful one passes to the caller inside the Listener.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/strings.h"

#ifndef IPPROTO_MPTCP
// Userspace headers can lack this constant even when the running kernel supports the protocol.
#define IPPROTO_MPTCP 262
#endif

namespace net {
namespace {

// Falls back to 128 if the limit cannot be read or is not positive, and clamps at 65535 so that
// the narrowing to int is lossless.
int listen_backlog() {
  // The kernel's own maximum; listen(2) silently caps anything larger.
  FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
  if (f == nullptr) return 128;
  long v = 0;
  const int got = std::fscanf(f, "%ld", &v);
  std::fclose(f);
  if (got != 1 || v <= 0) return 128;
  return v > 65535 ? 65535 : static_cast<int>(v);
}

// `call` serves both token and message: "bind" gives token "listen.bind". `err` is passed by value
// because building the strings may change errno.
base::Error syscall_error(int port, const char* call, int err) {
  return base::make_error(
      "listen." + std::string(call),
      "listen tcp :" + std::to_string(port) + ": " + call + ": " + base::errno_text(err));
}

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
  // Switched off explicitly because the host's default may be IPv6 only; it has to happen before
  // bind.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Lets a restarted server bind while old connections on the port linger in TIME_WAIT.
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

base::Result<int> resolve_port(std::string_view port_text) {
  std::string_view digits = port_text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // An empty text or a lone sign is not numeric, so it goes to the service lookup below.
  bool numeric = !digits.empty();
  for (char c : digits) {
    if (!base::is_digit(c)) numeric = false;
  }
  if (numeric) {
    // Saturate instead of wrapping: a long digit string is still out of range.
    std::int64_t v = 0;
    for (char c : digits) {
      // Digits stop counting once v reaches 1000000, so v never exceeds 9999999: "99999999999"
      // ends there and fails the range check. "-0" passes as 0, "-5" does not.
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
  // A lookup can return 0 and still find nothing, so `found` is tested too.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return base::make_error("listen.unknown_port", "lookup tcp/" + name + ": unknown port");
  }
  // The service database holds ports in network byte order.
  return static_cast<int>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

base::Result<Listener> open_listener(std::string_view port_text) {
  std::string address;
  address.reserve(port_text.size() + 1);
  address.push_back(':');
  address.append(port_text);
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
  if (!port) return base::make_error(port.error().token, "listen tcp: " + port.error().message);

  // One IPv6 socket that also takes IPv4 peers (as mapped addresses); IPv4
  // alone where the host has no IPv6. Multipath TCP where the kernel offers
  // it; plain TCP where it does not, or where that listener cannot be opened.
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  const int family = probe >= 0 ? AF_INET6 : AF_INET;
  if (probe >= 0) ::close(probe);

  base::Result<int> fd = open_socket(family, IPPROTO_MPTCP, *port);
  // The second result replaces the first, so if both attempts fail the caller sees the plain TCP
  // error.
  if (!fd) fd = open_socket(family, IPPROTO_TCP, *port);
  if (!fd) return fd.error();
  Listener l;
  l.fd = *fd;
  l.port = *port;
  l.address = (family == AF_INET6 ? "[::]:" : "0.0.0.0:") + std::to_string(*port);
  return l;
}

}  // namespace net
