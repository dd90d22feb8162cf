// Serving: one event loop per CPU that the process may run on (its affinity
// mask, so that taskset limits it), connections spread over them by the
// accept loop, which runs in the calling thread.
#pragma once

#include "base/result.h"
#include "http/handler.h"
#include "net/listener.h"

namespace net {

// Accepts connections on `listener` and serves each with `handler` until
// accepting fails in a way that is not transient; returns that failure, whose
// text reads "accept tcp [::]:8080: accept4: ...". Transient failures are
// logged as "http: Accept error: accept tcp [::]:8080: accept4: too many open
// files; retrying in 5ms" and retried after a pause
// of 5 ms that doubles up to 1 s and resets after a successful accept.
base::Error serve(const Listener& listener, const http::Handler& handler);

// Whether an accept4 failure with `err` is retried after a pause (true) or
// ends serving: the process or system out of descriptors or memory, an
// interrupted call, and whatever the connection being accepted met on its way
// (reset, aborted, an unreachable network, a firewall's refusal).
bool is_transient_accept_error(int err);

// The number of CPUs in the process's affinity mask (at least 1).
int usable_cpus();

// Text of an accept pause: "5ms", "640ms", "1s".
std::string pause_text(int millis);

}  // namespace net
