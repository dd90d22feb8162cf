// Opens the listening socket from a listen address ":" + port text: port
// parsing with saturation, service names from the host's service database,
// one dual-stack socket (Multipath TCP where the kernel has it), and the
// failure texts that start-up logs after "server failed: ". Or takes over the
// listening socket that a service manager passed in (socket activation).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

struct Listener {
  int fd = -1;
  int port = 0;         // the port as resolved (not the one the system picks for 0);
                        // for a passed-in socket, the port it is bound to
  std::string address;  // for accept errors: "[::]:8080" or "0.0.0.0:8080"
};

// The port number for a port text: decimal digits with at most one leading
// sign (saturating, then checked against 0..65535), else a TCP service name.
// Errors: "address 70000: invalid port", "lookup tcp/abc: unknown port".
base::Result<int> resolve_port(std::string_view port_text);

// Opens, binds and listens. The error message is the whole text that follows
// "server failed: ", e.g. "listen tcp :8080: bind: address already in use".
base::Result<Listener> open_listener(std::string_view port_text);

// The descriptor that socket activation passes first (SD_LISTEN_FDS_START).
inline constexpr int kFirstPassedFd = 3;

// The listening socket passed by a service manager, as systemd does for a
// .socket unit: LISTEN_PID holds this process's id and LISTEN_FDS the number
// of descriptors passed from 3 on. nullopt when LISTEN_PID is unset or names
// another process, or LISTEN_FDS is unset or 0: the listener is then opened on
// PORT as usual. Errors (the whole text after "server failed: "): a count
// other than one, "socket activation: LISTEN_FDS=2: want one socket", or a
// descriptor that is not a listening TCP stream socket, "socket activation:
// fd 3: not a listening TCP socket". The variables (and LISTEN_FDNAMES) are
// removed from the environment in every case; the socket taken over is made
// close-on-exec and blocking, as open_listener's is.
base::Result<std::optional<Listener>> passed_listener();

}  // namespace net
