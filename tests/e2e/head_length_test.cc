// A HEAD answer names no length but the one GET would send: for every kind
// of answer (the route table's redirects, a file, a listing, the static
// route's redirect, the 404s, the 405, the home page) HEAD has the status of
// GET and either GET's body length or no Content-Length at all.
#include <gtest/gtest.h>

#include <string>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using testing_support::ServerProcess;
using testing_support::TempDir;

TEST(HeadLength, IsGetsLengthOrNone) {
  TempDir dir;
  dir.write("templates/base.html", R"({{define "base"}}<p>{{.Title}}</p>{{end}})");
  dir.write("templates/index.html", "");
  dir.write("static/site.css", "body { color: black }\n");
  dir.write("static/css/a.css", "a {}\n");
  ServerProcess server(dir.path());

  for (const char* target :
       {"/static", "/static//css/", "/static/site.css", "/static/css", "/static/css/",
        "/static/missing.css", "/missing", "/partials/waitlist", "/"}) {
    SCOPED_TRACE(target);
    const auto get =
        testing_support::roundtrip(server.port(), testing_support::get_request(target));
    const auto head = testing_support::roundtrip(
        server.port(), testing_support::get_request(target, "", "HEAD"), true);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, get->status);
    if (const auto length = head->header("Content-Length")) {
      EXPECT_EQ(*length, std::to_string(get->body.size()));
    }
  }
}

}  // namespace
