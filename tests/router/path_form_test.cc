// What the route table hands a handler about the path it looked up: only a
// path sent clean and without escapes is canonical, which lets the static
// route skip cleaning and the byte checks. Requests come from the real head
// parser, so the decoded path is the one a connection would carry.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/http1_parser.h"
#include "router/route_table.h"

namespace router {
namespace {

using http::PathForm;

struct FormCase {
  const char* name;
  std::string_view method;
  std::string_view target;
  PathForm want;
};

const FormCase kFormCases[] = {
    {"plain_file", "GET", "/static/site.css", PathForm::kCanonical},
    {"static_root", "GET", "/static/", PathForm::kCanonical},
    {"query_aside", "GET", "/static/a.css?v=2", PathForm::kCanonical},
    {"sub_delims_as_sent", "GET", "/static/a!b(c).css", PathForm::kCanonical},
    {"escaped_byte", "GET", "/static/a%20b.css", PathForm::kEncoded},
    {"escaped_prefix", "GET", "/%73tatic/site.css", PathForm::kEncoded},
    // Escaped dots and slashes are no segments to the table, but the decoded
    // path holds ".." and "/": it must still be cleaned below the prefix.
    {"escaped_dots", "GET", "/static/%2e%2e/site.css", PathForm::kEncoded},
    {"escaped_slash", "GET", "/static/a%2F..%2Fb", PathForm::kEncoded},
    {"escaped_nul", "GET", "/static/a%00.css", PathForm::kEncoded},
    {"raw_braces", "GET", "/static/{a}.css", PathForm::kNotEncoded},
    {"raw_quote", "GET", "/static/\"a\".css", PathForm::kNotEncoded},
    {"connect_not_cleaned", "CONNECT", "/static/../x", PathForm::kEncoded},
    {"connect_plain", "CONNECT", "/static/a.css", PathForm::kEncoded},
};

TEST(RouteTablePathForm, HandedToTheHandler) {
  RouteTable table;
  auto noop = [](http::Request&, http::ResponseWriter&) -> http::Task<void> { co_return; };
  table.handle("/static/", noop);
  table.handle("/", noop);
  for (const auto& c : kFormCases) {
    SCOPED_TRACE(c.name);
    const std::string head =
        std::string(c.method) + " " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    http::Request req;
    http::HeadScan scan;
    ASSERT_EQ(http::parse_request_head(head, req, scan).status, http::ParseResult::Status::kDone);
    const Decision d = table.decide(req);
    ASSERT_EQ(d.kind, Decision::Kind::kHandler);
    EXPECT_EQ(d.path_form, c.want);
    req.path_form = d.path_form;
    EXPECT_EQ(req.raw_path_is_encoded(), c.want != PathForm::kNotEncoded);
  }
}

}  // namespace
}  // namespace router
