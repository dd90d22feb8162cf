// uring_probe -- how cheap can one small static file per keep-alive request
// get on one thread, with an epoll loop and with io_uring loops?
//
// A deliberately minimal HTTP/1.1 keep-alive server on 127.0.0.1. Per request
// it finds "\r\n\r\n", takes the path from the request line, opens the file
// below the root directory afresh, gets its size and mtime, reads it (at most
// kBodyCap bytes), sends one fixed-shape header plus the body and closes the
// file. No descriptor of a served file outlives its request. Everything else
// a real server does (header parsing, ranges, conditionals, media types,
// timeouts) is left out on purpose: what is left is the system-call floor.
//
// Modes (first argument):
//   epoll               edge-triggered epoll; read, openat, fstat, pread64,
//                       sendmsg (header + body), close
//   uring-sync-file     sockets through the ring (multishot accept, multishot
//                       recv into a provided-buffer ring, send sqe); the file
//                       is opened, stat'ed, read and closed with plain calls
//   uring-chain-statx   everything through the ring: statx(path) in the same
//                       batch as openat(direct) -> read(cap) -> close(direct);
//                       size = read result, mtime = statx; then one send
//   uring-chain-presync statx(path) as a plain call, then one linked chain
//                       openat(direct) -> read(size) -> close(direct) -> send;
//                       only the send posts a completion when all goes well
//
// Options:
//   --port N          [8099]
//   --root DIR        [.]
//   --ring plain|coop|defer
//                     ring setup flags: none; COOP_TASKRUN|TASKRUN_FLAG;
//                     SINGLE_ISSUER|DEFER_TASKRUN [defer]
//   --no-regring      do not register the ring descriptor
//   --fixed-socket    accept sockets straight into the registered file table
//   --iowq-cpu N      pin the ring's kernel worker threads to CPU N
//
// On SIGUSR1 it prints its counters to stderr and zeroes them; on SIGINT or
// SIGTERM it prints them and exits.
//
// Build: g++ -O2 -std=c++20 -o uring_probe uring_probe.cc -luring

#include <arpa/inet.h>
#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kHdrRoom = 256;        // the header is written right-aligned in front of the body
constexpr size_t kBodyCap = 16 * 1024;  // larger files get a 500 here
constexpr size_t kInCap = 8192;         // one connection's unparsed input
constexpr int kMaxConns = 2048;         // connection ids (fd or fixed slot) stay below this
constexpr int kFileSlotBase = kMaxConns;  // a connection's file uses fixed slot kFileSlotBase + id
constexpr int kFileTable = 2 * kMaxConns;
constexpr unsigned kBufCount = 512;  // provided receive buffers
constexpr unsigned kBufSize = 2048;
constexpr int kBufGroup = 0;

volatile sig_atomic_t g_dump = 0;
volatile sig_atomic_t g_quit = 0;

struct Counters {
  uint64_t requests = 0;
  uint64_t enters = 0;    // io_uring_submit_and_wait or epoll_wait calls
  uint64_t cqes = 0;      // completions or epoll events reaped
  uint64_t reissues = 0;  // chains redone after a failure in the middle
} g_count;

void dump_counters() {
  const double r = static_cast<double>(g_count.requests);
  std::fprintf(stderr,
               "requests=%llu enters=%llu events=%llu reissues=%llu req_per_enter=%.2f "
               "events_per_req=%.2f\n",
               (unsigned long long)g_count.requests, (unsigned long long)g_count.enters,
               (unsigned long long)g_count.cqes, (unsigned long long)g_count.reissues,
               g_count.enters ? r / g_count.enters : 0.0, r > 0 ? g_count.cqes / r : 0.0);
  g_count = Counters{};
}

void on_signal(int sig) {
  if (sig == SIGUSR1)
    g_dump = 1;
  else
    g_quit = 1;
}

[[noreturn]] void die(const char* what, int err) {
  std::fprintf(stderr, "uring_probe: %s: %s\n", what, std::strerror(err));
  std::exit(1);
}

// ---- the HTTP part, shared by every mode --------------------------------------

// Last-Modified text: formatting a time costs a few hundred nanoseconds, and
// every request of the benchmark has the same mtime, so the last one is kept.
struct DateCache {
  int64_t sec = -1;
  char text[40];
  size_t len = 0;
  std::string_view get(int64_t s) {
    if (s != sec) {
      const time_t t = static_cast<time_t>(s);
      struct tm tm;
      gmtime_r(&t, &tm);
      len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      sec = s;
    }
    return {text, len};
  }
} g_dates;

// Writes the 200 header so that it ends exactly at `end`; returns its start.
char* put_header_before(char* end, size_t length, int64_t mtime) {
  char buf[kHdrRoom];
  const std::string_view date = g_dates.get(mtime);
  const int n = std::snprintf(buf, sizeof buf,
                              "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nLast-Modified: %.*s\r\n"
                              "Content-Type: text/plain\r\n\r\n",
                              length, static_cast<int>(date.size()), date.data());
  char* start = end - n;
  std::memcpy(start, buf, n);
  return start;
}

constexpr std::string_view k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view k500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

// Finds one complete request head at the front of `in`. On success copies the
// path (without its leading '/') into `path` as a C string and returns the
// head's length; returns 0 while the head is incomplete and -1 for a head
// this probe refuses (no path, "..", overlong path).
long take_request(const char* in, size_t len, char* path, size_t path_cap) {
  const std::string_view s(in, len);
  const size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  const size_t sp1 = s.find(' ');
  if (sp1 == std::string_view::npos || sp1 > end) return -1;
  const size_t sp2 = s.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 > end) return -1;
  std::string_view p = s.substr(sp1 + 1, sp2 - sp1 - 1);
  if (p.size() < 2 || p[0] != '/' || p.size() >= path_cap) return -1;
  p.remove_prefix(1);
  if (p.find("..") != std::string_view::npos) return -1;
  std::memcpy(path, p.data(), p.size());
  path[p.size()] = '\0';
  return static_cast<long>(end + 4);
}

int g_root = -1;  // directory descriptor every path is opened below

int open_listener(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket", errno);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind", errno);
  if (listen(fd, 1024) != 0) die("listen", errno);
  return fd;
}

// Opens, stats, reads and closes one file with plain calls, leaving the
// response (header + body) in [*start, *start + *len) inside `out`, which has
// kHdrRoom bytes of room before the body. Returns the open descriptor when
// `keep_open` (the epoll mode closes after its send, as our server does),
// else -1.
int answer_sync(const char* path, char* out, const char** start, size_t* len, bool keep_open) {
  const int fd = openat(g_root, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *start = k404.data();
    *len = k404.size();
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kBodyCap) {
    close(fd);
    *start = k500.data();
    *len = k500.size();
    return -1;
  }
  char* body = out + kHdrRoom;
  ssize_t n = st.st_size > 0 ? pread(fd, body, st.st_size, 0) : 0;
  if (n < 0) n = 0;
  char* h = put_header_before(body, static_cast<size_t>(n), st.st_mtim.tv_sec);
  *start = h;
  *len = static_cast<size_t>(body + n - h);
  if (keep_open) return fd;
  close(fd);
  return -1;
}

// ---- mode 1: edge-triggered epoll ------------------------------------------------

struct EConn {
  int fd = -1;
  size_t in_len = 0;
  char in[kInCap];
  // The unsent tail of a response the socket did not take at once.
  std::vector<char> pending;
};

std::vector<EConn*> g_econns;  // by descriptor

void eclose(EConn* c) {
  close(c->fd);
  g_econns[c->fd] = nullptr;
  delete c;
}

// Runs every complete request in the input. Returns false when the
// connection is to be closed.
bool eserve(EConn* c) {
  static char out[kHdrRoom + kBodyCap];
  char path[256];
  size_t off = 0;
  while (c->pending.empty()) {
    const long head = take_request(c->in + off, c->in_len - off, path, sizeof path);
    if (head == 0) break;
    if (head < 0) return false;
    off += static_cast<size_t>(head);
    const char* start;
    size_t len;
    const int fd = answer_sync(path, out, &start, &len, true);
    iovec iov[2];
    msghdr m{};
    // Header and body sit side by side here; two vectors keep the call the
    // same as the server's, which sends them from two buffers.
    const char* body = out + kHdrRoom;
    if (start < body && start + len > body) {
      iov[0] = {const_cast<char*>(start), static_cast<size_t>(body - start)};
      iov[1] = {const_cast<char*>(body), len - (body - start)};
      m.msg_iovlen = 2;
    } else {
      iov[0] = {const_cast<char*>(start), len};
      m.msg_iovlen = 1;
    }
    m.msg_iov = iov;
    const ssize_t n = sendmsg(c->fd, &m, MSG_NOSIGNAL);
    if (fd >= 0) close(fd);
    ++g_count.requests;
    if (n < 0 && errno != EAGAIN) return false;
    const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent < len) c->pending.assign(start + sent, start + len);
  }
  std::memmove(c->in, c->in + off, c->in_len - off);
  c->in_len -= off;
  return c->in_len < kInCap;
}

int run_epoll(int port) {
  const int lfd = open_listener(port);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  g_econns.assign(65536, nullptr);
  epoll_event evs[256];
  while (!g_quit) {
    if (g_dump) {
      g_dump = 0;
      dump_counters();
    }
    const int n = epoll_wait(ep, evs, 256, -1);
    ++g_count.enters;
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait", errno);
    }
    g_count.cqes += n;
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          const int cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          auto* c = new EConn;
          c->fd = cfd;
          g_econns[cfd] = c;
          // Registered once for both directions, edge-triggered: no epoll_ctl
          // per request.
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          cev.data.fd = cfd;
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
        }
        continue;
      }
      EConn* c = g_econns[fd];
      if (c == nullptr) continue;
      bool alive = true;
      if ((evs[i].events & EPOLLOUT) && !c->pending.empty()) {
        const ssize_t w = send(fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL);
        if (w > 0) c->pending.erase(c->pending.begin(), c->pending.begin() + w);
        if (w < 0 && errno != EAGAIN) alive = false;
        if (alive && c->pending.empty()) alive = eserve(c);
      }
      if (alive && (evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        // One read per edge: a read that does not fill the room has drained
        // the socket, and data arriving later raises a new edge.
        for (;;) {
          const ssize_t r = read(fd, c->in + c->in_len, kInCap - c->in_len);
          if (r == 0 || (r < 0 && errno != EAGAIN)) {
            alive = false;
            break;
          }
          if (r < 0) break;
          c->in_len += static_cast<size_t>(r);
          const bool filled = c->in_len == kInCap;
          if (!eserve(c)) {
            alive = false;
            break;
          }
          if (!filled) break;
        }
      }
      if (!alive) eclose(c);
    }
  }
  dump_counters();
  return 0;
}

// ---- modes 2 and 3: io_uring ---------------------------------------------------

enum Mode { kEpoll, kSyncFile, kChainStatx, kChainPresync };

enum Op : uint8_t {
  kAccept = 1,
  kRecv,
  kSend,
  kStatx,
  kOpen,
  kRead,
  kClose,
  kLoneClose,
  kShut,
  kSockClose
};

uint64_t tag(int id, Op op) {
  return (static_cast<uint64_t>(id) << 8) | op;
}

struct UConn {
  int id = -1;  // socket descriptor, or its fixed slot with --fixed-socket
  bool live = false;
  bool recv_armed = false;
  bool busy = false;  // a request is being answered (file ops or send in flight)
  bool closing = false;
  int waiting = 0;  // completions the current request still waits for
  size_t in_len = 0;
  size_t head_len = 0;  // length of the request being answered
  char path[256];
  // uring-chain-statx: what the completions brought
  int read_res = 0;
  int statx_res = 0;
  struct statx stx;
  // the response being sent
  const char* send_ptr = nullptr;
  size_t send_len = 0;
  size_t body_len = 0;  // uring-chain-presync: the size the header announced
  char in[kInCap];
  char out[kHdrRoom + kBodyCap];
};

struct Uring {
  Mode mode;
  io_uring ring;
  bool fixed_socket = false;
  int lfd = -1;
  io_uring_buf_ring* bufs = nullptr;
  char* buf_base = nullptr;
  std::vector<UConn*> conns;

  io_uring_sqe* sqe() {
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    if (s == nullptr) {
      io_uring_submit(&ring);
      s = io_uring_get_sqe(&ring);
      if (s == nullptr) die("io_uring_get_sqe", EBUSY);
    }
    return s;
  }
  void sock_flags(io_uring_sqe* s) {
    if (fixed_socket) s->flags |= IOSQE_FIXED_FILE;
  }

  void arm_accept() {
    io_uring_sqe* s = sqe();
    if (fixed_socket)
      io_uring_prep_multishot_accept_direct(s, lfd, nullptr, nullptr, 0);
    else
      io_uring_prep_multishot_accept(s, lfd, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(s, tag(0, kAccept));
  }
  void arm_recv(UConn* c) {
    io_uring_sqe* s = sqe();
    io_uring_prep_recv_multishot(s, c->id, nullptr, 0, 0);
    sock_flags(s);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = kBufGroup;
    io_uring_sqe_set_data64(s, tag(c->id, kRecv));
    c->recv_armed = true;
  }
  void give_back(unsigned bid) {
    io_uring_buf_ring_add(bufs, buf_base + bid * kBufSize, kBufSize, bid,
                          io_uring_buf_ring_mask(kBufCount), 0);
    io_uring_buf_ring_advance(bufs, 1);
  }
  void submit_send(UConn* c, unsigned extra_flags = 0) {
    io_uring_sqe* s = sqe();
    io_uring_prep_send(s, c->id, c->send_ptr, c->send_len, MSG_NOSIGNAL);
    sock_flags(s);
    s->flags |= extra_flags;
    io_uring_sqe_set_data64(s, tag(c->id, kSend));
  }
  void send_fixed_text(UConn* c, std::string_view text) {
    c->send_ptr = text.data();
    c->send_len = text.size();
    submit_send(c);
  }

  // Ends the connection from our side: a shutdown makes the armed recv
  // finish, and the connection is dropped once nothing is in flight.
  void abort_conn(UConn* c) {
    if (c->closing) return;
    c->closing = true;
    if (c->recv_armed) {
      io_uring_sqe* s = sqe();
      io_uring_prep_shutdown(s, c->id, SHUT_RDWR);
      sock_flags(s);
      io_uring_sqe_set_data64(s, tag(c->id, kShut));
    }
    maybe_drop(c);
  }
  void maybe_drop(UConn* c) {
    if (!c->closing || c->recv_armed || c->busy || !c->live) return;
    c->live = false;
    if (fixed_socket) {
      io_uring_sqe* s = sqe();
      io_uring_prep_close_direct(s, c->id);
      io_uring_sqe_set_data64(s, tag(c->id, kSockClose));
    } else {
      close(c->id);
    }
  }

  void try_start(UConn* c) {
    if (c->busy || c->closing) return;
    const long head = take_request(c->in, c->in_len, c->path, sizeof c->path);
    if (head == 0) {
      if (c->in_len == kInCap) abort_conn(c);
      return;
    }
    if (head < 0) {
      abort_conn(c);
      return;
    }
    c->head_len = static_cast<size_t>(head);
    c->busy = true;
    c->waiting = 0;
    start_request(c);
  }

  void start_request(UConn* c) {
    switch (mode) {
      case kSyncFile: {
        answer_sync(c->path, c->out, &c->send_ptr, &c->send_len, false);
        submit_send(c);
        break;
      }
      case kChainStatx: {
        const int slot = kFileSlotBase + c->id;
        io_uring_sqe* s = sqe();
        io_uring_prep_statx(s, g_root, c->path, 0, STATX_SIZE | STATX_MTIME, &c->stx);
        io_uring_sqe_set_data64(s, tag(c->id, kStatx));
        s = sqe();
        io_uring_prep_openat_direct(s, g_root, c->path, O_RDONLY, 0, slot);
        s->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
        io_uring_sqe_set_data64(s, tag(c->id, kOpen));
        s = sqe();
        // The read asks for the whole room, so it always comes up short; a
        // short read fails a plain link, hence the hard link to the close.
        io_uring_prep_read(s, slot, c->out + kHdrRoom, kBodyCap, 0);
        s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(s, tag(c->id, kRead));
        s = sqe();
        io_uring_prep_close_direct(s, slot);
        io_uring_sqe_set_data64(s, tag(c->id, kClose));
        // statx, read and close each post one completion; a failed open posts
        // its own and silences the rest of its chain.
        c->waiting = 3;
        c->statx_res = 1;
        c->read_res = 0;
        break;
      }
      case kChainPresync: {
        struct statx stx;
        if (statx(g_root, c->path, 0, STATX_SIZE | STATX_MTIME, &stx) != 0) {
          send_fixed_text(c, k404);
          break;
        }
        if (!S_ISREG(stx.stx_mode) || stx.stx_size > kBodyCap) {
          send_fixed_text(c, k500);
          break;
        }
        const size_t size = stx.stx_size;
        char* body = c->out + kHdrRoom;
        char* h = put_header_before(body, size, stx.stx_mtime.tv_sec);
        c->send_ptr = h;
        c->send_len = static_cast<size_t>(body + size - h);
        c->body_len = size;
        if (size == 0) {
          submit_send(c);
          break;
        }
        const int slot = kFileSlotBase + c->id;
        // openat -> read(exactly size) -> close -> send. A failure anywhere
        // (missing file, a file that shrank since the statx: the short read
        // fails the link) posts that step's completion only, and the rest is
        // cancelled without completions; success posts only the send's.
        io_uring_sqe* s = sqe();
        io_uring_prep_openat_direct(s, g_root, c->path, O_RDONLY, 0, slot);
        s->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
        io_uring_sqe_set_data64(s, tag(c->id, kOpen));
        s = sqe();
        io_uring_prep_read(s, slot, body, static_cast<unsigned>(size), 0);
        s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
        io_uring_sqe_set_data64(s, tag(c->id, kRead));
        s = sqe();
        io_uring_prep_close_direct(s, slot);
        s->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
        io_uring_sqe_set_data64(s, tag(c->id, kClose));
        submit_send(c);
        break;
      }
      case kEpoll:
        break;
    }
  }

  void finish_request(UConn* c) {
    ++g_count.requests;
    std::memmove(c->in, c->in + c->head_len, c->in_len - c->head_len);
    c->in_len -= c->head_len;
    c->busy = false;
    if (c->closing)
      maybe_drop(c);
    else
      try_start(c);
  }

  // uring-chain-statx: statx, read and close are all in; build the header.
  void chain_statx_done(UConn* c) {
    if (c->closing) {
      c->busy = false;
      maybe_drop(c);
      return;
    }
    if (c->statx_res < 0 || c->read_res < 0) {
      send_fixed_text(c, c->read_res == -ENOENT || c->statx_res == -ENOENT ? k404 : k500);
      return;
    }
    if (!S_ISREG(c->stx.stx_mode) || static_cast<size_t>(c->read_res) >= kBodyCap) {
      send_fixed_text(c, k500);
      return;
    }
    char* body = c->out + kHdrRoom;
    char* h = put_header_before(body, static_cast<size_t>(c->read_res), c->stx.stx_mtime.tv_sec);
    c->send_ptr = h;
    c->send_len = static_cast<size_t>(body + c->read_res - h);
    submit_send(c);
  }

  void new_conn(int id) {
    if (id < 0 || id >= kMaxConns) {
      if (id >= 0 && !fixed_socket) close(id);
      return;
    }
    UConn* c = conns[id];
    if (c == nullptr) c = conns[id] = new UConn;
    c->id = id;
    c->live = true;
    c->recv_armed = c->busy = c->closing = false;
    c->in_len = 0;
    arm_recv(c);
  }

  void handle(io_uring_cqe* cqe) {
    const uint64_t ud = io_uring_cqe_get_data64(cqe);
    const Op op = static_cast<Op>(ud & 0xff);
    const int id = static_cast<int>(ud >> 8);
    const int res = cqe->res;
    if (op == kAccept) {
      if (res >= 0) new_conn(res);
      if (!(cqe->flags & IORING_CQE_F_MORE)) arm_accept();
      return;
    }
    UConn* c = conns[id];
    switch (op) {
      case kRecv: {
        const bool more = cqe->flags & IORING_CQE_F_MORE;
        if (res > 0) {
          const unsigned bid = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
          const size_t room = kInCap - c->in_len;
          const size_t n = static_cast<size_t>(res) < room ? res : room;
          std::memcpy(c->in + c->in_len, buf_base + bid * kBufSize, n);
          c->in_len += n;
          give_back(bid);
          if (!more) arm_recv(c);
          try_start(c);
          return;
        }
        if (res == -ENOBUFS && !c->closing) {
          if (!more) arm_recv(c);
          return;
        }
        if (!more) c->recv_armed = false;
        c->closing = true;
        maybe_drop(c);
        return;
      }
      case kSend: {
        if (res == -ECANCELED && mode == kChainPresync) {
          // Only when the close failed (its failure silences the send); the
          // other failures post their own completion and end the chain there.
          return;
        }
        if (res < 0) {
          c->busy = false;
          abort_conn(c);
          return;
        }
        c->send_ptr += res;
        c->send_len -= static_cast<size_t>(res);
        if (c->send_len > 0) {
          submit_send(c);
          return;
        }
        finish_request(c);
        return;
      }
      case kStatx:
        c->statx_res = res;
        if (--c->waiting == 0) chain_statx_done(c);
        return;
      case kOpen:
        // A failed open: its chain is cancelled silently, the file slot is
        // still empty.
        if (mode == kChainStatx) {
          c->read_res = res;
          c->waiting -= 2;  // neither the read nor the close will post
          if (c->waiting == 0) chain_statx_done(c);
        } else {
          send_fixed_text(c, res == -ENOENT ? k404 : k500);
        }
        return;
      case kRead:
        if (mode == kChainStatx) {
          c->read_res = res;
          if (--c->waiting == 0) chain_statx_done(c);
          return;
        }
        // uring-chain-presync: the read came up short or failed; the close
        // was cancelled with the send, so close the slot and start over.
        {
          io_uring_sqe* s = sqe();
          io_uring_prep_close_direct(s, kFileSlotBase + c->id);
          s->flags |= IOSQE_CQE_SKIP_SUCCESS;
          io_uring_sqe_set_data64(s, tag(c->id, kLoneClose));
          ++g_count.reissues;
          if (res < 0 || ++c->waiting > 3) {
            c->waiting = 0;
            send_fixed_text(c, k500);
          } else {
            start_request(c);
          }
        }
        return;
      case kClose:
        if (mode == kChainStatx) {
          if (--c->waiting == 0) chain_statx_done(c);
          return;
        }
        if (res < 0) send_fixed_text(c, k500);  // its chained send was cancelled
        return;
      case kLoneClose:
      case kShut:
      case kSockClose:
      case kAccept:
        return;
    }
  }

  int run(int port, const char* ring_kind, bool regring, int iowq_cpu) {
    lfd = open_listener(port);
    io_uring_params p{};
    p.cq_entries = 8192;
    p.flags = IORING_SETUP_CQSIZE;
    if (std::strcmp(ring_kind, "coop") == 0)
      p.flags |= IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    else if (std::strcmp(ring_kind, "defer") == 0)
      p.flags |= IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    else if (std::strcmp(ring_kind, "plain") != 0)
      die("--ring wants plain, coop or defer", EINVAL);
    int r = io_uring_queue_init_params(1024, &ring, &p);
    if (r < 0) die("io_uring_queue_init_params", -r);
    if (regring && (r = io_uring_register_ring_fd(&ring)) < 0) die("io_uring_register_ring_fd", -r);
    if (iowq_cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(iowq_cpu, &set);
      if ((r = io_uring_register_iowq_aff(&ring, sizeof set, &set)) < 0)
        die("io_uring_register_iowq_aff", -r);
    }
    if ((r = io_uring_register_files_sparse(&ring, kFileTable)) < 0)
      die("io_uring_register_files_sparse", -r);
    // Accepted sockets are given slots below kMaxConns; the slots above are
    // the connections' files, managed here (a chain needs the slot up front).
    if ((r = io_uring_register_file_alloc_range(&ring, 0, kMaxConns)) < 0)
      die("io_uring_register_file_alloc_range", -r);

    const size_t ring_bytes = kBufCount * sizeof(io_uring_buf);
    void* mem = nullptr;
    if (posix_memalign(&mem, 4096, ring_bytes) != 0) die("posix_memalign", ENOMEM);
    bufs = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_ring_init(bufs);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uint64_t>(bufs);
    reg.ring_entries = kBufCount;
    reg.bgid = kBufGroup;
    if ((r = io_uring_register_buf_ring(&ring, &reg, 0)) < 0) die("io_uring_register_buf_ring", -r);
    buf_base = static_cast<char*>(std::aligned_alloc(4096, kBufCount * kBufSize));
    for (unsigned i = 0; i < kBufCount; ++i)
      io_uring_buf_ring_add(bufs, buf_base + i * kBufSize, kBufSize, i,
                            io_uring_buf_ring_mask(kBufCount), i);
    io_uring_buf_ring_advance(bufs, kBufCount);

    conns.assign(kMaxConns, nullptr);
    arm_accept();
    while (!g_quit) {
      if (g_dump) {
        g_dump = 0;
        dump_counters();
      }
      r = io_uring_submit_and_wait(&ring, 1);
      ++g_count.enters;
      if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) die("io_uring_submit_and_wait", -r);
      unsigned head;
      unsigned n = 0;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring, head, cqe) {
        handle(cqe);
        ++n;
      }
      io_uring_cq_advance(&ring, n);
      g_count.cqes += n;
    }
    dump_counters();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s epoll|uring-sync-file|uring-chain-statx|uring-chain-presync "
                 "[--port N] [--root DIR] [--ring plain|coop|defer] [--no-regring] "
                 "[--fixed-socket] [--iowq-cpu N]\n",
                 argv[0]);
    return 2;
  }
  const std::string_view m = argv[1];
  Mode mode;
  if (m == "epoll")
    mode = kEpoll;
  else if (m == "uring-sync-file")
    mode = kSyncFile;
  else if (m == "uring-chain-statx")
    mode = kChainStatx;
  else if (m == "uring-chain-presync")
    mode = kChainPresync;
  else
    die("unknown mode", EINVAL);
  int port = 8099;
  const char* root = ".";
  const char* ring_kind = "defer";
  bool regring = true;
  bool fixed_socket = false;
  int iowq_cpu = -1;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) die("missing option value", EINVAL);
      return argv[++i];
    };
    if (a == "--port")
      port = std::atoi(next());
    else if (a == "--root")
      root = next();
    else if (a == "--ring")
      ring_kind = next();
    else if (a == "--no-regring")
      regring = false;
    else if (a == "--fixed-socket")
      fixed_socket = true;
    else if (a == "--iowq-cpu")
      iowq_cpu = std::atoi(next());
    else
      die("unknown option", EINVAL);
  }
  g_root = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_root < 0) die("open root", errno);

  struct sigaction sa{};
  sa.sa_handler = on_signal;  // no SA_RESTART: the wait returns EINTR
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (mode == kEpoll) return run_epoll(port);
  static Uring u;
  u.mode = mode;
  u.fixed_socket = fixed_socket;
  return u.run(port, ring_kind, regring, iowq_cpu);
}
