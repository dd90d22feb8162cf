// Lookup, the dispatch decision and the redirect answer of the route table,
// checked as values: no connection and no handler runs here.
#include "router/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "router/reply.h"

namespace router {
namespace {

// An empty coroutine for every entry: the tests read only which pattern was chosen, and co_return
// makes the lambda a coroutine.
http::Handler noop_handler() {
  return [](http::Request&, http::ResponseWriter&) -> http::Task<void> { co_return; };
}

// The site's table: the static route, the catch-all home page and the sign-up
// endpoint, registered in `patterns` order.
const std::vector<std::string> kSitePatterns = {"/static/", "/", "/partials/waitlist"};

// A table without a catch-all, deep enough to fall back to a subtree that is
// not the root.
const std::vector<std::string> kDeepPatterns = {"/a/", "/a/b/c", "/a/b/", "/x/y", "/100%/"};

// Takes the patterns by value, because it reverses the list and moves the strings out of it, while
// the shared constants must stay intact for the next table.
void fill(RouteTable& table, std::vector<std::string> patterns, bool reversed) {
  if (reversed) std::reverse(patterns.begin(), patterns.end());
  for (auto& p : patterns) table.handle(std::move(p), noop_handler());
}

// "/static/" for a match below that subtree, "=/static/" for an exact match,
// "none" when nothing matches.
std::string describe(const std::optional<Match>& m) {
  if (!m) return "none";
  // The parentheses matter: without them + would bind to the empty string alone, and an exact
  // match would come out as just "=" without its pattern.
  return (m->exact ? "=" : "") + std::string(m->pattern);
}

struct MatchCase {
  const char* name;
  std::string_view path;
  std::string_view want;
};

// An escape is decoded but does not split a segment: "/%73tatic/site.css" begins with the segment
// "static" and matches "/static/", while "/static%2Fsite.css" is a single segment and falls to
// "/". Letter case and the final slash both count. A path without a leading slash, the empty one
// included, matches nothing even though "/" is registered.
const MatchCase kSiteMatchCases[] = {
    {"root", "/", "=/"},
    {"page_below_root", "/index.html", "/"},
    {"static_own_path", "/static/", "=/static/"},
    {"static_file", "/static/site.css", "/static/"},
    {"static_deep", "/static/css/site.css", "/static/"},
    {"static_escaped_segment", "/%73tatic/site.css", "/static/"},
    {"static_without_slash", "/static", "/"},
    {"waitlist", "/partials/waitlist", "=/partials/waitlist"},
    {"waitlist_escaped", "/partials/%77aitlist", "=/partials/waitlist"},
    {"waitlist_trailing_slash", "/partials/waitlist/", "/"},
    {"below_waitlist_falls_back", "/partials/waitlist/x", "/"},
    {"partials", "/partials", "/"},
    {"partials_slash", "/partials/", "/"},
    {"static_upper_case", "/Static/site.css", "/"},
    {"waitlist_upper_case", "/PARTIALS/WAITLIST", "/"},
    {"encoded_slash_static", "/static%2Fsite.css", "/"},
    {"encoded_slash_waitlist", "/partials%2Fwaitlist", "/"},
    {"empty_segment_first", "//static/x", "/"},
    {"empty_path", "", "none"},
    {"no_leading_slash", "static/x", "none"},
};

// An exact entry takes nothing below it: "/a/b/c/d" passes "/a/b/c" and goes back to "/a/b/", and
// "/x/y/z" has no subtree to go back to. "/a/b" lacks the final slash, so "/a/" takes it. The
// percent sign in "/100%/x" begins no valid escape, so that segment is compared as sent.
const MatchCase kDeepMatchCases[] = {
    {"exact_beside_subtree", "/a/b/c", "=/a/b/c"},
    {"below_exact_goes_to_nearest_subtree", "/a/b/c/d", "/a/b/"},
    {"sibling_of_exact", "/a/b/d", "/a/b/"},
    {"subtree_own_path", "/a/b/", "=/a/b/"},
    {"parent_of_subtree", "/a/b", "/a/"},
    {"other_child", "/a/c", "/a/"},
    {"exact_only", "/x/y", "=/x/y"},
    {"below_exact_without_subtree", "/x/y/z", "none"},
    {"prefix_of_exact", "/x", "none"},
    {"no_catch_all", "/", "none"},
    {"invalid_escape_compared_raw", "/100%/x", "/100%/"},
};

TEST(RouteTableMatch, SiteTableInEitherOrder) {
  // In the given order "/" is registered before "/partials/waitlist", reversed it comes before
  // "/static/"; a lookup that took the first fitting entry would fail in both runs.
  for (bool reversed : {false, true}) {
    RouteTable table;
    fill(table, kSitePatterns, reversed);
    for (const auto& c : kSiteMatchCases) {
      SCOPED_TRACE(std::string(c.name) + (reversed ? " (reversed)" : ""));
      EXPECT_EQ(describe(table.match(c.path)), c.want);
    }
  }
}

TEST(RouteTableMatch, NearestSubtreeInEitherOrder) {
  // "/a/" is registered before "/a/b/" in one run and after it in the other, yet "/a/b/d" must
  // reach the longer one both times.
  for (bool reversed : {false, true}) {
    RouteTable table;
    fill(table, kDeepPatterns, reversed);
    for (const auto& c : kDeepMatchCases) {
      SCOPED_TRACE(std::string(c.name) + (reversed ? " (reversed)" : ""));
      EXPECT_EQ(describe(table.match(c.path)), c.want);
    }
  }
}

// Builds the request a parser would hand over for `target`: origin form
// ("/p?q"), absolute form ("http://host/p?q"), authority form or "*".
struct RequestFixture {
  // Own copies, declared before `req`: members are destroyed in reverse order, so anything in
  // `req` that refers to these strings stays valid as long as `req` does.
  std::string method;
  std::string target;
  http::Request req;

  RequestFixture(std::string_view m, std::string_view t, int minor) : method(m), target(t) {
    req.method = method;
    req.target = target;
    req.version_minor = minor;
    std::string_view origin = req.target;
    if (origin.starts_with("http://")) {
      const std::size_t slash = origin.find('/', 7);
      origin = slash == std::string_view::npos ? std::string_view() : origin.substr(slash);
    } else if (!origin.starts_with("/")) {
      return;  // "*" and authority form carry no path
    }
    const std::size_t q = origin.find('?');
    req.raw_path = origin.substr(0, q);
    if (q != std::string_view::npos) req.query = origin.substr(q + 1);
    // When decoding gives no value, the raw path stands in for the decoded one.
    req.path = base::percent_decode_path(req.raw_path).value_or(std::string(req.raw_path));
  }
};

// Folds the kind and the field that matters for it into one string, so that a table row can state
// the whole outcome.
std::string describe(const Decision& d) {
  switch (d.kind) {
    case Decision::Kind::kHandler:
      return "handler " + std::string(d.pattern);
    case Decision::Kind::kRedirect:
      return "redirect " + d.location;
    case Decision::Kind::kBadRequest:
      return "400";
    case Decision::Kind::kNotFound:
      return "404";
    case Decision::Kind::kExpectationFailed:
      return "417";
    case Decision::Kind::kServerOptions:
      return "options";
  }
  // Reached only when `kind` holds none of the values above; no row expects "?", so such a
  // decision fails its test.
  return "?";
}

struct DecideCase {
  const char* name;
  std::string_view method;
  std::string_view target;
  std::string_view want;
  int minor = 1;
};

// Cleaning, the added slash and the query go into one redirect: "//static" is answered with
// "/static/" at once. In "/a/../../b?x=1" the first ".." removes "a", the second has nothing left
// to remove, and "/b?x=1" remains. The slash is added only where the longer pattern is registered,
// so "/partials" goes to "/", and it is not taken away from "/partials/waitlist/". CONNECT paths
// are not cleaned but still get the slash.
const DecideCase kDecideCases[] = {
    {"root", "GET", "/", "handler /"},
    {"query_takes_no_part", "GET", "/?ref=mail", "handler /"},
    {"static_file", "GET", "/static/site.css", "handler /static/"},
    {"static_root", "GET", "/static/", "handler /static/"},
    {"static_no_slash", "GET", "/static", "redirect /static/"},
    {"static_no_slash_query", "GET", "/static?v=2", "redirect /static/?v=2"},
    {"static_no_slash_empty_query", "GET", "/static?", "redirect /static/"},
    {"double_slash_static_one_redirect", "GET", "//static", "redirect /static/"},
    {"static_dot", "GET", "/static/.", "redirect /static/"},
    {"escaped_static", "GET", "/%73tatic", "redirect /static/"},
    {"escaped_static_file", "GET", "/%73tatic/site.css", "handler /static/"},
    {"post_waitlist", "POST", "/partials/waitlist", "handler /partials/waitlist"},
    {"get_waitlist", "GET", "/partials/waitlist", "handler /partials/waitlist"},
    {"waitlist_slash_not_removed", "GET", "/partials/waitlist/", "handler /"},
    {"partials_no_redirect", "GET", "/partials", "handler /"},
    {"static_case", "GET", "/Static/site.css", "handler /"},
    {"waitlist_case", "GET", "/PARTIALS/WAITLIST", "handler /"},
    {"static_encoded_slash", "GET", "/static%2Fsite.css", "handler /"},
    {"waitlist_encoded_slash", "GET", "/partials%2Fwaitlist", "handler /"},
    {"index_html", "GET", "/index.html", "handler /"},
    {"double_slash_root", "GET", "//", "redirect /"},
    {"dot_root", "GET", "/.", "redirect /"},
    {"static_double_slash", "GET", "/static//site.css", "redirect /static/site.css"},
    {"static_dot_segment", "GET", "/static/./site.css", "redirect /static/site.css"},
    {"static_dotdot", "GET", "/static/../static/site.css", "redirect /static/site.css"},
    {"static_dotdot_slash", "GET", "/static/css/../", "redirect /static/"},
    {"climb_above_root_query", "GET", "/a/../../b?x=1", "redirect /b?x=1"},
    {"escape_kept_in_redirect", "GET", "/static//a%20b.css", "redirect /static/a%20b.css"},
    {"escaped_dots_not_cleaned", "GET", "/static/%2e%2e/site.css", "handler /static/"},
    {"absolute_form_no_path", "GET", "http://example.com", "redirect /"},
    {"absolute_form_static", "GET", "http://example.com/static?v=2", "redirect /static/?v=2"},
    {"post_double_slash_waitlist", "POST", "//partials/waitlist", "redirect /partials/waitlist"},
    {"head_static", "HEAD", "/static", "redirect /static/"},
    {"head_root", "HEAD", "/", "handler /"},
    {"delete_static_file", "DELETE", "/static/site.css", "handler /static/"},
    {"connect_static", "CONNECT", "/static", "redirect /static/"},
    {"connect_not_cleaned", "CONNECT", "//x", "handler /"},
    {"connect_dotdot_not_cleaned", "CONNECT", "/static/../x", "handler /static/"},
    {"connect_authority", "CONNECT", "host:443", "404"},
    {"asterisk_http11", "GET", "*", "400"},
    {"asterisk_http10", "GET", "*", "400", 0},
    // Raw bytes that may not stand in a path are escaped anew; that alone is
    // no reason to redirect, but a redirect carries the new escapes.
    {"raw_bytes_escaped_no_redirect", "GET", "/static/\xC3\xA9.css", "handler /static/"},
    {"raw_bytes_escaped_in_redirect", "GET", "/static//\xC3\xA9.css",
     "redirect /static/%C3%A9.css"},
    {"raw_quote_escaped_in_redirect", "GET", "/a/../\"b\"", "redirect /%22b%22"},
    {"trailing_redirect_escapes_anew", "GET", "/%73t%61tic", "redirect /static/"},
};

TEST(RouteTableDecide, SiteTable) {
  RouteTable table;
  fill(table, kSitePatterns, false);
  for (const auto& c : kDecideCases) {
    SCOPED_TRACE(c.name);
    RequestFixture f(c.method, c.target, c.minor);
    EXPECT_EQ(describe(table.decide(f.req)), c.want);
  }
}

// Without a catch-all the trailing-slash redirect still applies, and a path
// no entry takes is the table's own 404.
TEST(RouteTableDecide, TableWithoutCatchAll) {
  RouteTable table;
  fill(table, kDeepPatterns, false);
  // "/a/b" would match "/a/", but the registered "/a/b/" makes the redirect win. "/a" matches no
  // entry and is still redirected, not answered with 404.
  const DecideCase cases[] = {
      {"slash_added_to_subtree", "GET", "/a/b", "redirect /a/b/"},
      {"slash_added_unmatched", "GET", "/a", "redirect /a/"},
      {"unmatched", "GET", "/nothing", "404"},
      {"exact_hit", "GET", "/x/y", "handler /x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFixture f(c.method, c.target, c.minor);
    EXPECT_EQ(describe(table.decide(f.req)), c.want);
  }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RedirectCase {
  const char* name;
  std::string_view location;
  std::string_view method;
  // Compared as a whole, so a missing or extra header fails the test, and so does another order.
  Headers headers;
  std::string_view body;
};

// Only the GET and HEAD rows have a body and a Content-Type. Location carries the target
// unchanged, while in the link the ampersand, the angle brackets and both kinds of quote become
// character references; a bare double quote would end the href attribute early.
const RedirectCase kRedirectCases[] = {
    {"get",
     "/static/",
     "GET",
     {{"Location", "/static/"}, {"Content-Type", "text/html; charset=utf-8"}},
     "<a href=\"/static/\">Temporary Redirect</a>.\n\n"},
    {"get_escapes_link",
     "/s/?a=1&b='<\">'",
     "GET",
     {{"Location", "/s/?a=1&b='<\">'"}, {"Content-Type", "text/html; charset=utf-8"}},
     "<a href=\"/s/?a=1&amp;b=&#39;&lt;&#34;&gt;&#39;\">Temporary Redirect</a>.\n\n"},
    // The writer drops HEAD's body and names its length, the length of GET's.
    {"head_as_get",
     "/static/",
     "HEAD",
     {{"Location", "/static/"}, {"Content-Type", "text/html; charset=utf-8"}},
     "<a href=\"/static/\">Temporary Redirect</a>.\n\n"},
    {"post_bare", "/partials/waitlist", "POST", {{"Location", "/partials/waitlist"}}, ""},
    {"connect_bare", "/static/", "CONNECT", {{"Location", "/static/"}}, ""},
};

TEST(MakeRedirect, Table) {
  for (const auto& c : kRedirectCases) {
    SCOPED_TRACE(c.name);
    const Reply r = make_redirect(c.location, c.method);
    // 307 has the client repeat the request with the same method and body, so a redirected POST
    // stays a POST.
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.close_after);
  }
  // Checks the length apart from the table: 9 bytes up to the link target, 8 for "/static/", 2 to
  // close the tag, 18 for the text, 4 for the end tag, and 3 for the full stop and two newlines.
  EXPECT_EQ(make_redirect("/static/", "GET").body.size(), 44u);
}

}  // namespace
}  // namespace router
