// Opens the listening socket from a listen address ":" + port text: port
// parsing with saturation, service names from the host's service database,
// one dual-stack socket (Multipath TCP where the kernel has it), and the
// failure texts that start-up logs after "server failed: ".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

struct Listener {
  int fd = -1;
  int port = 0;         // the port as resolved (not the one the system picks for 0)
  std::string address;  // for accept errors: "[::]:8080" or "0.0.0.0:8080"
};

// The port number for a port text: decimal digits with at most one leading
// sign (saturating, then checked against 0..65535), else a TCP service name.
// Errors: "address 70000: invalid port", "lookup tcp/abc: unknown port".
base::Result<int> resolve_port(std::string_view port_text);

// Opens, binds and listens. The error message is the whole text that follows
// "server failed: ", e.g. "listen tcp :8080: bind: address already in use".
base::Result<Listener> open_listener(std::string_view port_text);

}  // namespace net
