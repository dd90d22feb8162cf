// Which accept failures the accept loop outlives: it retries after a pause
// for every failure that belongs to the connection being accepted or to a
// passing shortage, and ends serving on any other; and how the pause reads
// in the line it logs.
#include "net/server.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(AcceptErrors, PassingOnesAreRetriedAndOthersEndServing) {
  struct Case {
    int err;
    bool transient;
  };
  const Case cases[] = {
      {EINTR, true},
      {EMFILE, true},
      {ENFILE, true},
      {EAGAIN, true},
      {ETIMEDOUT, true},
      {ECONNRESET, true},
      {ECONNABORTED, true},
      // The network's failures that the new connection met: as EAGAIN.
      {ENETDOWN, true},
      {EPROTO, true},
      {ENOPROTOOPT, true},
      {EHOSTDOWN, true},
      {ENONET, true},
      {EHOSTUNREACH, true},
      {EOPNOTSUPP, true},
      {ENETUNREACH, true},
      // A firewall's refusal, a shortage of memory.
      {EPERM, true},
      {ENOBUFS, true},
      {ENOMEM, true},
      // The listener itself is broken.
      {EBADF, false},
      {EINVAL, false},
      {ENOTSOCK, false},
      {EFAULT, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::is_transient_accept_error(c.err), c.transient) << strerrordesc_np(c.err);
  }
}

// Whole seconds read as seconds, anything else as milliseconds.
TEST(AcceptErrors, PauseText) {
  struct Case {
    int millis;
    const char* text;
  };
  const Case cases[] = {
      {5, "5ms"},       {640, "640ms"}, {999, "999ms"}, {1000, "1s"},
      {1500, "1500ms"}, {2000, "2s"},   {0, "0ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(net::pause_text(c.millis), c.text) << c.millis;
}

}  // namespace
