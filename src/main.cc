// The Velmora web server: reads PORT, fills the route table, logs its start,
// opens the listener (or takes the one passed by socket activation) and serves
// until accepting fails. No arguments, no configuration file; the site's
// templates/ and static/ are read from the working directory when requests
// need them.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "assets/static_route.h"
#include "logging/log.h"
#include "net/listener.h"
#include "net/server.h"
#include "pages/pages.h"
#include "router/route_table.h"

namespace {

// Descriptors 0, 1 and 2 must be open before anything else is: a process
// started with one of them closed would hand that number to the first file or
// socket it opens, and the log on standard error would go into the listener or
// a client's connection. Each closed one is opened on /dev/null (open takes the
// lowest free number, and the lower ones are open by then), as daemons do.
// Without /dev/null there is nowhere safe to log, so the process ends. Returns
// whether standard error was closed: the log then has nowhere to go, which a
// sign-up, recorded only there, must not be told is fine (an explicit
// 2>/dev/null is the operator's choice and is kept).
bool open_standard_descriptors() {
  bool standard_error_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) _exit(1);
    standard_error_closed = fd == STDERR_FILENO;
  }
  return standard_error_closed;
}

// A server that holds idle connections without time limits needs more than
// the usual 1024 descriptors.
void raise_open_file_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Network writes must never end the process: SIGPIPE is blocked in every
// thread (threads inherit the mask). The logger restores it for a broken
// standard error pipe.
void block_sigpipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// glibc's malloc serves a block of 128 KiB or more with a mapping of its own,
// but by default it raises that threshold to the size of every such block
// freed, up to 32 MiB. After one connection's read buffer has grown to its
// 1 MiB cap and gone, the next ones are carved from the per-thread arenas,
// where freed memory stays resident once anything small sits above it: an
// attack of a thousand large unfinished heads would leave hundreds of MiB
// behind after its connections closed. Setting the threshold fixes it (and the
// trim threshold with it), so every big buffer is unmapped when released.
void tune_allocator() {
  constexpr int kOwnMappingFrom = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  mallopt(M_TRIM_THRESHOLD, kOwnMappingFrom);
}

}  // namespace

int main() {
  const bool standard_error_closed = open_standard_descriptors();
  tune_allocator();
  logging::init(standard_error_closed ? logging::StandardError::kWasClosed
                                      : logging::StandardError::kOpen);
  block_sigpipe();
  raise_open_file_limit();

  const char* env = std::getenv("PORT");
  const std::string port = (env == nullptr || *env == '\0') ? "8080" : env;

  static router::RouteTable table;
  table.handle("/static/", assets::make_static_route("static"));
  table.handle("/", pages::handleIndex);
  table.handle("/partials/waitlist", pages::handleWaitlist);

  // Socket activation: a service manager that holds the listening socket
  // keeps new connections waiting in its queue while the server restarts. The
  // start-up line then names the port of that socket; it names none when what
  // was passed cannot be used (PORT was never going to be listened on). It is
  // out before the listener accepts: whoever sees the port open finds the line.
  auto passed = net::passed_listener();
  const std::string shown = !passed ? "" : *passed ? std::to_string((*passed)->port) : port;
  logging::log_and_wait("Velmora server starting on :" + shown);
  if (!passed) logging::fatal("server failed: " + passed.error().message);

  auto listener =
      *passed ? base::Result<net::Listener>(std::move(**passed)) : net::open_listener(port);
  if (!listener) logging::fatal("server failed: " + listener.error().message);

  static const http::Handler root = [](http::Request& req, http::ResponseWriter& w) {
    return table.dispatch(req, w);
  };
  const base::Error failure = net::serve(*listener, root);
  logging::fatal("server failed: " + failure.message);
}
