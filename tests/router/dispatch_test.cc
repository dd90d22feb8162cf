// Dispatch through a real ResponseWriter over a sink that records the bytes:
// the handler that runs, and the redirect, 400 and 404 answers the table
// writes itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/strings.h"
#include "router/recording_sink.h"
#include "router/route_table.h"

namespace router {
namespace {

// What a handler saw, so a test can tell which one ran and with what.
struct Seen {
  // Empty until a handler runs, so comparing it with "" shows that the table wrote the answer
  // itself.
  std::string id;
  // Kept only to compare addresses; the request belongs to the test that made it.
  const http::Request* req = nullptr;
  std::string path;
  std::string raw_path;
};

// The body runs when the returned task is awaited, not at the call, so the references must stay
// valid until then.
http::Task<void> record_and_answer(Seen& seen, const char* id, http::Request& req,
                                   http::ResponseWriter& w) {
  seen = Seen{id, &req, req.path, std::string(req.raw_path)};
  co_await w.write(id);
}

struct Outcome {
  int status = 0;
  // Copied before finish(), so nothing that finish() might add shows up here.
  http::ResponseHeaders headers;  // as the table or handler left them
  std::string body;               // as sent on the wire
  bool must_close = false;
};

struct Site {
  Seen seen;
  RouteTable table;

  // The handlers capture this, so a Site must stay where it was built: a copy's or moved one's
  // handlers would still write to the first object's seen.
  Site() {
    table.handle("/static/", [this](http::Request& r, http::ResponseWriter& w) {
      return record_and_answer(seen, "static", r, w);
    });
    table.handle("/", [this](http::Request& r, http::ResponseWriter& w) {
      return record_and_answer(seen, "index", r, w);
    });
    table.handle("/partials/waitlist", [this](http::Request& r, http::ResponseWriter& w) {
      return record_and_answer(seen, "waitlist", r, w);
    });
  }

  // Dispatches an origin-form (or "*", or authority-form) request.
  Outcome run(http::Request& req) {
    RecordingSink sink;
    // The first flag is true for HEAD, which is how the writer learns to send no body; the other
    // two both follow the version, so HTTP/1.0 gives false twice.
    http::ResponseWriter w(sink,
                           http::ResponseContext{req.method == "HEAD", req.is_http11_or_later(),
                                                 req.is_http11_or_later()});
    Outcome out;
    // The coroutine captures by reference; its closure lives until the end of this full
    // expression, and run_to_completion has returned by then.
    http::run_to_completion([&]() -> http::Task<void> {
      co_await table.dispatch(req, w);
      out.headers = w.headers();
      co_await w.finish();
    }());
    out.status = w.status();
    out.must_close = w.must_close();
    const std::size_t end = sink.bytes.find("\r\n\r\n");
    // This check doesn't stop the test, hence the second test below: npos + 4 wraps to 3, and
    // substr would return part of the head as the body.
    EXPECT_NE(end, std::string::npos) << sink.bytes;
    if (end != std::string::npos) out.body = sink.bytes.substr(end + 4);
    return out;
  }
};

http::Request make_request(std::string_view method, std::string_view target,
                           std::string_view raw_path, std::string_view query = {}, int minor = 1) {
  http::Request req;
  req.method = method;
  req.target = target;
  req.raw_path = raw_path;
  // A path that can't be decoded is kept in its raw form. An empty raw path, as for "*", gives an
  // empty path.
  req.path = base::percent_decode_path(raw_path).value_or(std::string(raw_path));
  req.query = query;
  req.version_minor = minor;
  return req;
}

// A missing header gives nullopt, which differs from a header with an empty value.
std::optional<std::string> header(const Outcome& o, std::string_view name) {
  auto v = o.headers.get(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

TEST(Dispatch, CallsHandlerWithRequestUnchanged) {
  Site site;
  // %73 is "s", so the route is matched on the decoded path while raw_path keeps the escape.
  auto req = make_request("GET", "/%73tatic/site.css", "/%73tatic/site.css");
  const Outcome o = site.run(req);
  EXPECT_EQ(site.seen.id, "static");
  EXPECT_EQ(site.seen.req, &req);
  EXPECT_EQ(site.seen.path, "/static/site.css");
  EXPECT_EQ(site.seen.raw_path, "/%73tatic/site.css");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "static");
}

TEST(Dispatch, EveryMethodReachesTheSameHandler) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // A new Site for each method, so an id left by the previous one can't pass for this one's.
    Site site;
    auto req = make_request(method, "/partials/waitlist", "/partials/waitlist");
    site.run(req);
    EXPECT_EQ(site.seen.id, "waitlist");
  }
}

struct RedirectCase {
  const char* name;
  std::string_view method;
  std::string_view target;
  std::string_view raw_path;
  std::string_view query;
  std::string_view location;
  // When false, the test expects no Content-Type header at all.
  bool html;  // Content-Type text/html
  std::string_view body;
};

// GET gets the header and a link, HEAD the header alone, POST and CONNECT neither. The query
// follows the added slash, with "&" plain in Location but "&amp;" inside the link.
const RedirectCase kRedirectCases[] = {
    {"get_static", "GET", "/static", "/static", "", "/static/", true,
     "<a href=\"/static/\">Temporary Redirect</a>.\n\n"},
    {"get_query_escaped_in_link", "GET", "/static?a=1&b=2", "/static", "a=1&b=2",
     "/static/?a=1&b=2", true, "<a href=\"/static/?a=1&amp;b=2\">Temporary Redirect</a>.\n\n"},
    {"head_static", "HEAD", "/static", "/static", "", "/static/", true, ""},
    {"post_clean_path", "POST", "//partials/waitlist", "//partials/waitlist", "",
     "/partials/waitlist", false, ""},
    {"connect_static", "CONNECT", "/static", "/static", "", "/static/", false, ""},
};

TEST(Dispatch, Redirects) {
  for (const auto& c : kRedirectCases) {
    SCOPED_TRACE(c.name);
    Site site;
    auto req = make_request(c.method, c.target, c.raw_path, c.query);
    const Outcome o = site.run(req);
    // "/" is registered too, yet "/static" must redirect to the longer pattern instead of falling
    // to the index handler.
    EXPECT_EQ(site.seen.id, "");
    EXPECT_EQ(o.status, 307);
    EXPECT_EQ(header(o, "Location"), std::string(c.location));
    EXPECT_EQ(header(o, "Content-Type"),
              c.html ? std::optional<std::string>("text/html; charset=utf-8") : std::nullopt);
    EXPECT_EQ(o.body, c.body);
    EXPECT_FALSE(o.must_close);
  }
}

TEST(Dispatch, AsteriskIsRefused) {
  for (int minor : {1, 0}) {
    SCOPED_TRACE(minor == 1 ? "HTTP/1.1" : "HTTP/1.0");
    Site site;
    auto req = make_request("GET", "*", "", "", minor);
    const Outcome o = site.run(req);
    EXPECT_EQ(site.seen.id, "");
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(o.body, "");
    EXPECT_EQ(header(o, "Connection"),
              minor == 1 ? std::optional<std::string>("close") : std::nullopt);
    // For HTTP/1.0 only the absence of the Connection header is checked, not must_close.
    if (minor == 1) {
      EXPECT_TRUE(o.must_close);
    }
  }
}

TEST(Dispatch, ConnectAuthorityIsNotFound) {
  Site site;
  // An authority target has no path, so not even the "/" handler matches and the table answers
  // 404.
  auto req = make_request("CONNECT", "host:443", "");
  const Outcome o = site.run(req);
  EXPECT_EQ(site.seen.id, "");
  EXPECT_EQ(o.status, 404);
  EXPECT_EQ(header(o, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(o, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(o.body, "404 page not found\n");
}

}  // namespace
}  // namespace router
