#include "router/reply.h"

#include "base/strings.h"

namespace router {

Reply make_redirect(std::string_view location, std::string_view method) {
  Reply r;
  r.status = 307;
  r.headers.emplace_back("Location", std::string(location));
  if (method != "GET" && method != "HEAD") return r;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  // The link is for people whose client does not follow redirects. HEAD is
  // answered as GET is: the writer sends no body, but names its length.
  r.body = "<a href=\"";
  r.body += base::html_escape_basic(location);
  r.body += "\">Temporary Redirect</a>.\n\n";
  return r;
}

Reply make_asterisk_refusal(bool http11_or_later) {
  Reply r;
  r.status = 400;
  if (http11_or_later) {
    r.headers.emplace_back("Connection", "close");
    r.close_after = true;
  }
  return r;
}

}  // namespace router
