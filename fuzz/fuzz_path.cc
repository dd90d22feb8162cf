// Fuzzes path cleaning, segment matching and the route table's decision. The
// first byte picks the method; the rest is a path, and as a request target.
// A cleaned path is canonical and cleaning it again changes nothing; segments
// match by their decoded bytes; a redirect leads to a handler in one step; and
// the handler chosen is the one the path's decoded segments call for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "fuzz_check.h"
#include "http/http1_parser.h"
#include "http/request.h"
#include "router/path.h"
#include "router/reply.h"
#include "router/route_table.h"

namespace {

using router::Decision;

// Holds clean_path() to its contract on raw input, which may be empty, lack a leading slash or
// contain bytes no request could carry. The shape checks on the result come first, then
// idempotence and agreement with is_clean_path().
void check_clean(std::string_view in) {
  const std::string c = router::clean_path(in);
  SRV_FUZZ_CHECK(!c.empty() && c.front() == '/', "a cleaned path begins with '/'");
  SRV_FUZZ_CHECK(c.find("//") == std::string::npos, "a cleaned path has no empty segment");
  std::string_view segs = std::string_view(c).substr(1);
  // The body sets slash before the loop's step uses it. The break on npos is needed because npos +
  // 1 wraps to 0 and the walk would never advance. A trailing slash ends the loop instead: "/a/b/"
  // is walked as "a", "b", then nothing.
  for (std::size_t slash; !segs.empty(); segs.remove_prefix(slash + 1)) {
    slash = segs.find('/');
    const std::string_view seg = segs.substr(0, slash);
    SRV_FUZZ_CHECK(seg != "." && seg != "..", "a cleaned path has no dot segment");
    if (slash == std::string_view::npos) break;
  }
  // The root is exempt because it ends in a slash whatever the input ended in: an empty input
  // cleans to "/".
  if (c != "/") {
    SRV_FUZZ_CHECK((c.back() == '/') == (!in.empty() && in.back() == '/'),
                   "a trailing slash is kept, and only then");
  }
  SRV_FUZZ_CHECK(c.size() <= in.size() + 1, "cleaning adds at most the leading '/'");
  SRV_FUZZ_CHECK(router::clean_path(c) == c, "cleaning is idempotent");
  SRV_FUZZ_CHECK(router::is_clean_path(c), "a cleaned path is clean");
  SRV_FUZZ_CHECK(router::is_clean_path(in) == (c == in), "is_clean_path agrees with clean_path");
}

// The segment decoded, or as it stands when an escape is malformed.
std::string decoded(std::string_view segment) {
  return base::percent_decode_path(segment).value_or(std::string(segment));
}

// Splits before decoding, so an escaped slash stays inside its segment: "/a%2Fb" gives the single
// segment "a/b". The path must not be empty, as its first byte is dropped unseen. "/" gives one
// empty segment, and "/static/" gives "static" and an empty one.
std::vector<std::string> decoded_segments(std::string_view path) {
  std::vector<std::string> out;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    out.push_back(decoded(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// The site's table: which pattern a canonical lookup path must reach.
std::string_view expected_pattern(std::string_view lookup) {
  const auto segs = decoded_segments(lookup);
  if (segs.size() == 2 && segs[0] == "partials" && segs[1] == "waitlist")
    return "/partials/waitlist";
  // Two segments are required, so "/static" alone falls to "/" while "/static/" and "/st%61tic/x"
  // belong here. The waitlist entry above is exact: a trailing slash makes a third segment and
  // sends the path to "/".
  if (segs.size() >= 2 && segs[0] == "static") return "/static/";
  return "/";
}

// Built on first use, then shared by all inputs and never freed. The patterns registered here and
// the rules in expected_pattern() describe the same table, so they must change together.
const router::RouteTable& site_table() {
  static const router::RouteTable* table = [] {
    auto* t = new router::RouteTable;
    auto noop = [](http::Request&, http::ResponseWriter&) -> http::Task<void> { co_return; };
    t->handle("/static/", noop);
    t->handle("/", noop);
    t->handle("/partials/waitlist", noop);
    return t;
  }();
  return *table;
}

// Parses `method target` as a request head; the strings must outlive `req`.
bool make_request(std::string_view method, std::string_view target, std::string& head_text,
                  http::Request& req) {
  // A head that does not parse completely gives false. check_decision() skips such fuzz input, but
  // fails when a redirect's own location is turned down.
  head_text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  http::HeadScan scan;
  const auto r = http::parse_request_head(head_text, req, scan);
  return r.status == http::ParseResult::Status::kDone;
}

// The path the table looks up for `req`, as decide() describes it.
std::string lookup_path(const http::Request& req) {
  std::string encoded = http::is_valid_encoded_path(req.raw_path) ? std::string(req.raw_path)
                                                                  : http::escape_path(req.path);
  // A CONNECT path is looked up uncleaned, so it alone may reach match() in a form that is not
  // canonical.
  if (req.method == "CONNECT") return encoded;
  return router::clean_path(encoded);
}

// Compares the table's decision with one worked out separately by lookup_path() and
// expected_pattern(), and follows a redirect one step to see where it ends.
void check_decision(std::string_view method, std::string_view target) {
  std::string text;
  http::Request req;
  if (!make_request(method, target, text, req)) return;
  const auto& table = site_table();
  const Decision d = table.decide(req);
  const Decision d2 = table.decide(req);
  SRV_FUZZ_CHECK(d.kind == d2.kind && d.location == d2.location && d.pattern == d2.pattern,
                 "deciding is pure");
  // Handled before the switch, whose cases assume an ordinary target and treat a server's own
  // answer as a failure.
  if (req.target == "*") {
    const auto want =
        req.method == "OPTIONS" ? Decision::Kind::kServerOptions : Decision::Kind::kBadRequest;
    SRV_FUZZ_CHECK(d.kind == want,
                   "the target * is answered by the table, refused but for OPTIONS");
    return;
  }
  SRV_FUZZ_CHECK(d.kind != Decision::Kind::kBadRequest, "only * is refused");
  switch (d.kind) {
    case Decision::Kind::kHandler: {
      const std::string lookup = lookup_path(req);
      SRV_FUZZ_CHECK(d.handler != nullptr, "a handler decision names its handler");
      SRV_FUZZ_CHECK(d.pattern == expected_pattern(lookup), "the path's segments pick the entry");
      auto m = table.match(lookup);
      SRV_FUZZ_CHECK(m && m->pattern == d.pattern && m->handler == d.handler, "match() agrees");
      SRV_FUZZ_CHECK((d.path_form == http::PathForm::kNotEncoded) ==
                         !http::is_valid_encoded_path(req.raw_path),
                     "the path's form says whether it was sent well-formed");
      if (d.path_form == http::PathForm::kCanonical) {
        // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the
        // view would end at the NUL and look only for "%". The implication runs one way: a path
        // that passes these tests need not be reported as canonical.
        SRV_FUZZ_CHECK(req.path == req.raw_path && router::is_clean_path(req.path) &&
                           req.path.find_first_of(std::string_view("%\0", 2)) == std::string::npos,
                       "a canonical path is clean and sent without escapes");
        SRV_FUZZ_CHECK(base::is_valid_utf8(req.path), "a canonical path is ASCII");
      }
      break;
    }
    case Decision::Kind::kRedirect: {
      const std::string& loc = d.location;
      SRV_FUZZ_CHECK(!loc.empty() && loc.front() == '/', "a redirect leads to a path");
      const auto q = loc.find('?');
      const std::string_view path = std::string_view(loc).substr(0, q);
      SRV_FUZZ_CHECK(router::is_clean_path(path), "a redirect leads to a canonical path");
      // For "/a?x=1" the path is "/a" and the query "x=1". With no "?" in the location, the
      // request must have had no query.
      SRV_FUZZ_CHECK(q == std::string::npos ? req.query.empty() : loc.substr(q + 1) == req.query,
                     "a redirect keeps the query");
      std::string text2;
      http::Request next;
      // The location goes back through the real parser with the same method, as a client repeating
      // the request after a 307 would send it.
      SRV_FUZZ_CHECK(make_request(method, loc, text2, next), "a redirect target is a valid target");
      const Decision then = table.decide(next);
      SRV_FUZZ_CHECK(then.kind == Decision::Kind::kHandler, "one redirect, never two");
      const router::Reply reply = router::make_redirect(loc, method);
      // Reads the first header, so make_redirect() has to put the location ahead of any other.
      SRV_FUZZ_CHECK(reply.status == 307 && reply.headers.front().second == loc,
                     "307 to the target");
      if (!reply.body.empty()) {
        // Cuts 9 bytes from the front and 27 from the back, leaving the link: a body of 100 bytes
        // gives 64, from offset 9. Both counts depend on the wording make_redirect() puts around
        // the link and must follow any change to it.
        const std::string_view link =
            std::string_view(reply.body).substr(9, reply.body.size() - 9 - 27);
        SRV_FUZZ_CHECK(link.find_first_of("<>\"'") == std::string_view::npos,
                       "the link cannot leave its attribute");
      }
      break;
    }
    case Decision::Kind::kNotFound:
      SRV_FUZZ_CHECK(method == "CONNECT", "the catch-all takes every path but a CONNECT authority");
      break;
    // Already ruled out by the check before the switch.
    case Decision::Kind::kBadRequest:
      break;
    case Decision::Kind::kExpectationFailed:
    case Decision::Kind::kServerOptions:
      SRV_FUZZ_CHECK(false, "only an Expect or the target * gets the server's own answer");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};
  // The mask yields 0 to 3, exactly the indexes of kMethods, so a change in the number of methods
  // needs a new way to pick. A first byte of 0x47 picks index 3, CONNECT.
  const std::string_view method = kMethods[data[0] & 3];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  check_clean(input);

  // Each segment of the input against its own decoded text and "static".
  std::string_view rest = input;
  // Walks the input as it came, not its cleaned form, so empty and dot segments are matched too:
  // "a//b" gives "a", an empty segment and "b".
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const std::string want = decoded(seg);
    SRV_FUZZ_CHECK(router::segment_matches(seg, want), "a segment matches its decoded text");
    SRV_FUZZ_CHECK(router::segment_matches(seg, "static") == (want == "static"),
                   "a segment matches a literal by its decoded bytes");
    // An empty text has no shorter literal, and substr(1) on it would throw. Otherwise the first
    // byte is dropped, so "static" is tried against "tatic".
    if (!want.empty()) {
      SRV_FUZZ_CHECK(!router::segment_matches(seg, want.substr(1)),
                     "no match on a shorter literal");
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  check_decision(method, input);
  return 0;
}
