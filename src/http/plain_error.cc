#include "http/plain_error.h"

#include <string>

namespace http {

Task<void> write_plain_error(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.headers();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  // A message that fits the writer's buffer goes there as it is; only a long
  // one is joined with its line feed first, so that it leaves as one piece.
  if (w.write_buffered(message, "\n")) co_return;
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  co_await w.write(body);
}

}  // namespace http
