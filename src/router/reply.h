// The answers the route table gives itself, composed as plain values so they
// can be checked without a connection: the 307 redirect to a canonical path and
// the 400 refusal of the target "*". No I/O; the dispatcher writes them out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace router {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // set in this order
  std::string body;
  bool close_after = false;  // the connection must close once this is sent

  friend bool operator==(const Reply&, const Reply&) = default;
};

// 307 with Location `location` (already escaped, query included). GET and HEAD
// also get Content-Type "text/html; charset=utf-8" and a body, a link to the
// target with & < > " ' escaped (for HEAD the writer sends its length alone).
// Methods compare case-sensitively.
Reply make_redirect(std::string_view location, std::string_view method);

// 400 with an empty body for the request target "*". On HTTP/1.1 and later the
// connection is closed and says so with "Connection: close"; an HTTP/1.0
// request gets no Connection header.
Reply make_asterisk_refusal(bool http11_or_later);

}  // namespace router
