#include "net/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/descriptor_shortage.h"
#include "base/strings.h"
#include "logging/log.h"
#include "net/connection.h"

namespace net {

bool is_transient_accept_error(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    // Errors of the network that the connection being accepted met: accept(2)
    // says to treat them as EAGAIN and retry.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    // A firewall rule refused the connection, or memory for it ran short:
    // the next one may well be accepted.
    case EPERM:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

namespace {

using http::Handler;

void tune_accepted(int fd) {
  const int on = 1;
  const int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    const std::string port = std::to_string(ntohs(a->sin6_port));
    std::string text;
    text.reserve(std::strlen(buf) + port.size() + 3);
    text.push_back('[');
    text.append(buf);
    text.append("]:");
    text.append(port);
    return text;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

// One event loop and its thread. The loop (its epoll and eventfd
// descriptors) is made at start-up: made lazily by the first connection, it
// could meet a process that has run out of descriptors and fail there. Every
// socket of a loop is used on the loop's thread alone; the accept thread only
// posts.
class Worker {
 public:
  void start() {
    thread_ = std::thread([this] { loop_.run(); });
  }
  void adopt(int fd, std::string peer, const Handler& handler) {
    loop_.post([this, fd, peer = std::move(peer), &handler]() mutable {
      try {
        serve_connection(loop_, fd, std::move(peer), handler);
      } catch (const std::exception& ex) {
        // Out of memory or descriptors for this connection: it is dropped
        // (its socket closes) and the loop goes on serving the others.
        logging::log(std::string("http: cannot serve connection: ") + ex.what());
      }
    });
  }

 private:
  Loop loop_;  // with the memory it keeps: frames, pools, descriptors
  std::thread thread_;
};

}  // namespace

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

std::string pause_text(int millis) {
  if (millis >= 1000 && millis % 1000 == 0) return std::to_string(millis / 1000) + "s";
  return std::to_string(millis) + "ms";
}

base::Error serve(const Listener& listener, const Handler& handler) {
  const int n = usable_cpus();
  // Loops live until the process ends: serving stops only by exiting.
  auto* loops = new std::vector<std::unique_ptr<Worker>>();
  for (int i = 0; i < n; ++i) {
    loops->push_back(std::make_unique<Worker>());
    loops->back()->start();
  }

  int pause_ms = 0;
  std::size_t next = 0;
  while (true) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Out of descriptors, the caches give theirs back and accept4 is tried once more.
    const int fd = base::retry_after_relief([&] {
      len = sizeof ss;
      return ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    if (fd < 0) {
      const int err = errno;
      const std::string text =
          "accept tcp " + listener.address + ": accept4: " + base::errno_text(err);
      if (!is_transient_accept_error(err)) return base::make_error("accept.failed", text);
      pause_ms = pause_ms == 0 ? 5 : pause_ms * 2;
      if (pause_ms > 1000) pause_ms = 1000;
      logging::log("http: Accept error: " + text + "; retrying in " + pause_text(pause_ms));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      continue;
    }
    pause_ms = 0;
    tune_accepted(fd);
    (*loops)[next]->adopt(fd, peer_text(ss), handler);
    next = (next + 1) % loops->size();
  }
}

}  // namespace net
