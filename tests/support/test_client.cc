/*
 * Speaks HTTP/1 over a blocking TCP socket and keeps whatever has arrived in one buffer, buf_. The
 * reading methods get their bytes through fill(), which waits for the socket and appends to that
 * buffer; closed_by_peer() alone looks at the socket directly. read_response() parses from the
 * front of the buffer and removes just the bytes of the response it returns, so several responses
 * on one connection can be read one after another.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace testing_support {

std::optional<std::string> Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals(k, name)) return v;
  }
  return std::nullopt;
}

Connection::Connection(int port, const std::string& host) {
  // A colon occurs in IPv6 literals but not in dotted IPv4 ones, so it picks the address family.
  const bool v6 = host.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
    sa->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
  }
  const char* call = "socket";
  fd_ = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd_ >= 0) {
    call = "connect";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // close() may overwrite errno, which the failure message below still needs.
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      errno = err;
    }
  }
  // The reason matters: running out of descriptors (EMFILE) is the test
  // process's limit, a refusal is the server's.
  if (fd_ < 0) {
    ADD_FAILURE() << "connect to " << host << ":" << port << " failed: " << call << ": "
                  << std::strerror(errno);
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the test process. A send may take part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void Connection::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

// The timeout bounds a single wait, not a whole response: a peer that keeps trickling bytes can
// hold a reader longer than timeout_ms.
bool Connection::fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Nothing is removed from buf_ until the response is complete, so after a nullopt the partial
// bytes are still there for read_all().
std::optional<Response> Connection::read_response(bool head_request, int timeout_ms) {
  Response r;
  std::size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(timeout_ms)) return std::nullopt;
  }
  // Keeps the CRLF of the last header line, so the loop below finds an end for every line.
  const std::string head = buf_.substr(0, head_end + 2);
  std::size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12; a shorter line leaves status
  // at 0.
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  pos += 2;
  while (pos < head.size()) {
    const auto eol = head.find("\r\n", pos);
    const std::string line = head.substr(pos, eol - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      r.headers.emplace_back(line.substr(0, colon),
                             std::string(base::trim(line.substr(colon + 1))));
    }
    pos = eol + 2;
  }
  // From here on, used is the offset in buf_ just past what has been parsed.
  std::size_t used = head_end + 4;
  // These responses end at the empty line even when they carry a Content-Length, so waiting for a
  // body would time out.
  const bool no_body =
      head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  const auto te = r.header("Transfer-Encoding");
  const auto cl = r.header("Content-Length");
  if (no_body) {
    // nothing
  } else if (te && base::iequals(*te, "chunked")) {
    r.chunked = true;
    while (true) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n", used)) == std::string::npos) {
        if (!fill(timeout_ms)) return std::nullopt;
      }
      const std::size_t size = std::stoul(buf_.substr(used, eol - used), nullptr, 16);
      used = eol + 2;
      if (size == 0) {
        while ((eol = buf_.find("\r\n", used)) == std::string::npos) {
          if (!fill(timeout_ms)) return std::nullopt;
        }
        if (eol == used) {
          used += 2;
          break;
        }
        used = eol + 2;  // a trailer line; keep looking for the empty line
        continue;
      }
      // Waits for the data and the CRLF after it. With "5\r\nhello\r\n" at offset 100, the data
      // starts at 103, 110 bytes are needed, and the next size line starts at 110.
      while (buf_.size() < used + size + 2) {
        if (!fill(timeout_ms)) return std::nullopt;
      }
      r.body.append(buf_, used, size);
      used += size + 2;
    }
  } else if (cl) {
    const std::size_t n = std::stoul(*cl);
    while (buf_.size() < used + n) {
      if (!fill(timeout_ms)) return std::nullopt;
    }
    r.body = buf_.substr(used, n);
    used += n;
  } else {
    // Without a length the body runs until the peer closes; a timeout ends it the same way.
    while (fill(timeout_ms)) {
    }
    r.body = buf_.substr(used);
    used = buf_.size();
  }
  r.raw = buf_.substr(0, used);
  buf_.erase(0, used);
  return r;
}

std::string Connection::read_all(int timeout_ms) {
  while (fill(timeout_ms)) {
  }
  std::string out = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  return out;
}

bool Connection::closed_by_peer(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char tmp[4096];
  // MSG_PEEK leaves pending data for a later read. Such data gives false, so read the expected
  // responses first; a reset counts as closed.
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_PEEK);
  return n <= 0;
}

std::optional<Response> roundtrip(int port, const std::string& raw, bool head_request) {
  Connection c(port);
  if (!c.ok()) return std::nullopt;
  c.send(raw);
  return c.read_response(head_request);
}

std::string get_request(const std::string& target, const std::string& extra_headers,
                        const std::string& method) {
  // Each line in extra_headers must bring its own CRLF, since the one added here is the empty line
  // that ends the head.
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra_headers + "\r\n";
}

}  // namespace testing_support
