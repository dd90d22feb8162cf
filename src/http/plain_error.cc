/*
 * Sends a status with a one-line text body through the ResponseWriter.
 */
#include "http/plain_error.h"

#include <string>

namespace http {

Task<void> write_plain_error(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.headers();
  // A stale length would cut this body short or force a close.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  co_await w.write(body);
}

}  // namespace http
