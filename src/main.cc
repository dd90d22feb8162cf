// The Velmora web server: reads PORT, fills the route table, logs its start,
// opens the listener and serves until accepting fails. No arguments, no
// configuration file; the site's templates/ and static/ are read from the
// working directory when requests need them.
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "assets/static_route.h"
#include "logging/log.h"
#include "net/listener.h"
#include "net/server.h"
#include "pages/pages.h"
#include "router/route_table.h"

namespace {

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

}  // namespace

int main() {
  logging::init();
  block_sigpipe();
  raise_open_file_limit();

  const char* env = std::getenv("PORT");
  const std::string port = (env == nullptr || *env == '\0') ? "8080" : env;

  static router::RouteTable table;
  table.handle("/static/", assets::make_static_route("static"));
  table.handle("/", pages::handleIndex);
  table.handle("/partials/waitlist", pages::handleWaitlist);

  logging::log("Velmora server starting on :" + port);

  auto listener = net::open_listener(port);
  if (!listener) logging::fatal("server failed: " + listener.error().message);

  static const http::Handler root = [](http::Request& req, http::ResponseWriter& w) {
    return table.dispatch(req, w);
  };
  const base::Error failure = net::serve(*listener, root);
  logging::fatal("server failed: " + failure.message);
}
