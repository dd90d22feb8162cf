// The plain-text error response: how every route refuses or fails a request.
#pragma once

#include <string_view>

#include "http/response_writer.h"
#include "http/task.h"

namespace http {

// Removes any Content-Length set before; sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff"; sends
// `status`; writes `message` and one line feed. No other header is touched.
Task<void> write_plain_error(ResponseWriter& w, int status, std::string_view message);

// The message of every 404: the route table's for a path no entry matches,
// and the handlers' for a name that leads nowhere.
inline constexpr std::string_view kNotFoundMessage = "404 page not found";

}  // namespace http
