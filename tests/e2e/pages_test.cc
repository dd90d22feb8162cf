// The home page and the waitlist sign-up over loopback: every row of their
// failure tables, what the log says, and what the client receives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/site.h"
#include "support/test_client.h"

namespace {

using testing_support::Connection;
using testing_support::Response;
using testing_support::ServerProcess;
using testing_support::TempDir;

// Drives a running server over loopback with hand-built HTTP/1.1 requests and checks the status,
// headers, body and log that come of them. Tests on the shared fixture send through get() or
// signup() to server_ and may rewrite a template under dir_ between requests. The table tests that
// need a broken or unusual site build a fresh TempDir and ServerProcess for each case, so that its
// log holds that case alone. Log checks drop the time stamps and the start-up line first; where a
// test calls wait_log, it does so before it reads the log.
const char kBase[] =
    R"({{define "base"}}<title>{{.Title}}</title>{{block "content" .}}default{{end}}{{end}})";
const char kIndex[] = R"({{define "content"}}<p>{{.Title}}</p>{{end}})";
const char kConfirm[] = R"(<p data-email="{{.Email}}">{{.Email}}</p>)";

// A stamp is removed only at the very start of the text or right after a line feed, so digits of
// the same shape inside a message stay. The "$1" puts back the line feed that the pattern
// consumed; without it the lines would run together.
std::string strip_stamps(const std::string& log) {
  return std::regex_replace(log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "$1");
}

class PagesTest : public testing_support::SiteTest {
 protected:
  PagesTest() : SiteTest({kBase, kIndex, kConfirm}) {}
  // The request is pasted together as text, so `extra` must consist of whole header lines, each
  // ending in "\r\n"; the blank line follows it directly. When no answer comes, the failure is
  // recorded and an empty Response returned, so the caller's checks fail normally instead of
  // dereferencing an empty optional.
  Response get(const std::string& target, const std::string& method = "GET",
               const std::string& extra = "", const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra;
    // A POST states its length even when it is 0. Other methods without a body send no
    // Content-Length, which in HTTP means that no body follows.
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // An answer to HEAD may carry a Content-Length with no body behind it, so the reader is told
    // which kind of request this was.
    auto r = testing_support::roundtrip(server_->port(), req, method == "HEAD");
    EXPECT_TRUE(r) << target;
    return r ? *r : Response{};
  }
  // An empty `type` leaves the Content-Type header out altogether, which is a different case from
  // sending it with an empty value.
  Response signup(const std::string& body,
                  const std::string& type = "application/x-www-form-urlencoded",
                  const std::string& target = "/partials/waitlist") {
    return get(target, "POST", type.empty() ? "" : "Content-Type: " + type + "\r\n", body);
  }
  // The log after the start-up line, time stamps removed.
  std::string log_lines() {
    std::string s = strip_stamps(server_->log());
    // If the log has no line feed yet, find() gives npos, and npos + 1 wraps to 0: the whole text
    // is returned rather than an exception thrown.
    return s.substr(s.find('\n') + 1);
  }
};

TEST_F(PagesTest, HomePage) {
  const auto r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<title>Velmora</title><p>Velmora</p>");
  // The home page does not look at the method: each of these gets the same page as GET, and so
  // does a request with a query string.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    EXPECT_EQ(get("/", method).body, r.body) << method;
  }
  EXPECT_EQ(get("/?ref=mail").body, r.body);
  const auto head = get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length that GET would have sent, here 22 bytes of title and 14 of paragraph,
  // 36 in all, while its own body stays empty.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(log_lines(), "");
}

TEST_F(PagesTest, OtherPathsGetThePlainTextNotFound) {
  // Paths are matched as they are written: a trailing slash, a capital letter or an encoded slash
  // is not brought into line with a route, and a template cannot be fetched by its file name.
  for (const char* path : {"/index.html", "/partials", "/partials/waitlist/", "/Static/site.css",
                           "/static%2Fsite.css"}) {
    SCOPED_TRACE(path);
    const auto r = get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(log_lines(), "");
}

TEST_F(PagesTest, TemplateFileFailures) {
  // `setup` damages a site that is complete at that point, and `log` is the exact text expected
  // after the start-up line, so a second line would fail the case too.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string log;
  };
  const Case cases[] = {
      {"no_templates_dir",
       [](const TempDir& d) { std::filesystem::remove_all(d.path() + "/templates"); },
       "template error: open templates/base.html: no such file or directory\n"},
      {"index_missing",
       [](const TempDir& d) { std::filesystem::remove(d.path() + "/templates/index.html"); },
       "template error: open templates/index.html: no such file or directory\n"},
      {"base_is_directory",
       [](const TempDir& d) {
         // A directory can be opened like a file and fails only when it is read, which is why this
         // case expects "read" in the log where the missing files expect "open".
         std::filesystem::remove(d.path() + "/templates/base.html");
         d.mkdir("templates/base.html");
       },
       "template error: read templates/base.html: is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("templates/base.html", kBase);
    d.write("templates/index.html", kIndex);
    c.setup(d);
    ServerProcess s(d.path());
    const auto r = testing_support::roundtrip(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Internal Server Error\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    // The log comes from another process, so having the answer does not prove that the line can be
    // read yet.
    ASSERT_TRUE(s.wait_log("template error"));
    const std::string log = strip_stamps(s.log());
    EXPECT_EQ(log.substr(log.find('\n') + 1), c.log);
  }
}

TEST_F(PagesTest, ParseErrorNamesFileAndLine) {
  dir_.write("templates/index.html", "{{define \"content\"}}\n\n{{.Title}\n{{end}}");
  const auto r = get("/");
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(server_->wait_log("template error"));
  EXPECT_TRUE(std::regex_search(log_lines(),
                                std::regex(R"(^template error: template: index\.html:3: .+\n$)")))
      << log_lines();
}

TEST_F(PagesTest, EditsShowOnTheNextRequest) {
  EXPECT_EQ(get("/").body, "<title>Velmora</title><p>Velmora</p>");
  // The same server process answers before and after this write, so the second body shows that the
  // templates are not kept from the first request.
  dir_.write("templates/index.html", R"({{define "content"}}<h1>new</h1>{{end}})");
  EXPECT_EQ(get("/").body, "<title>Velmora</title><h1>new</h1>");
}

TEST_F(PagesTest, DefinitionsAcrossFiles) {
  // "base" may live in index.html; the later file's definition wins unless it is empty.
  dir_.write("templates/base.html", R"({{define "content"}}from base{{end}})");
  // A body of spaces and a template comment counts as empty. The "content" from base.html
  // therefore survives and the page reads "[from base]"; the next write gives it real text, which
  // replaces that definition.
  dir_.write(
      "templates/index.html",
      R"({{define "base"}}[{{template "content" .}}]{{end}}{{define "content"}}  {{/* empty */}} {{end}})");
  EXPECT_EQ(get("/").body, "[from base]");
  dir_.write(
      "templates/index.html",
      R"({{define "base"}}[{{template "content" .}}]{{end}}{{define "content"}}from index{{end}})");
  EXPECT_EQ(get("/").body, "[from index]");
}

TEST_F(PagesTest, MissingKeyPrintsNothing) {
  // A key that is absent prints as nothing, leaving "[]". This differs from {{.Title.X}} in
  // RenderFailures, where a field is asked of a value that has none and the render fails.
  dir_.write("templates/index.html", R"({{define "content"}}<p>[{{.Nope}}]</p>{{end}})");
  EXPECT_EQ(get("/").body, "<title>Velmora</title><p>[]</p>");
}

// The raw answer without its Date line.
std::string without_date(const std::string& raw) {
  // The date is the part that varies from run to run. Without it the whole answer can be compared
  // with kPlain500 byte for byte, header order included.
  return std::regex_replace(raw, std::regex("Date: [^\r]*\r\n"), "");
}

// Once the log of `s` shows `awaited`, whether what follows its start-up line
// (stamps removed) matches `pattern`.
::testing::AssertionResult log_matches(const ServerProcess& s, const std::string& awaited,
                                       const std::string& pattern) {
  if (!s.wait_log(awaited)) return ::testing::AssertionFailure() << "no " << awaited << " line";
  const std::string log = strip_stamps(s.log());
  // The patterns run from ^ to \n$ and a dot does not match a line feed, so a match also means
  // that nothing else was logged, such as a sign-up line beside the error.
  if (std::regex_search(log.substr(log.find('\n') + 1), std::regex(pattern))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << log;
}

// The length is 21 characters of text plus the line feed. As the whole answer is compared, an
// added header would fail the test as well.
const char kPlain500[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\n\r\nInternal Server Error\n";

// A render that fails before anything went out is answered with the plain 500;
// one that fails after its answer started is cut off: no last chunk, and the
// connection closes.
TEST_F(PagesTest, RenderFailures) {
  // Long enough that the home page's answer has already started when the failing action is
  // reached; the short prefixes of the other cases are still held back at that point.
  const std::string long_text(5000, 'p');
  struct Case {
    const char* name;
    std::string index;    // templates/index.html (base.html is empty)
    std::string confirm;  // the confirmation template, for a sign-up when set
    bool cut;             // cut off after a prefix, rather than the plain 500
    std::string log_pattern;
  };
  // The faults come at two moments. A missing "base", a template that ends inside a tag, or
  // branches that leave the HTML in different states (one inside a tag, one in plain text) fail
  // before any output. {{.Title.X}} fails only when the render reaches it, so the amount of text
  // before it decides between the plain 500 and a cut answer. For sign-ups that amount must make
  // no difference, which the three lengths check.
  const Case cases[] = {
      {"no_base", R"({{define "other"}}x{{end}})", "", false, R"(^render error: .*"?base"?.*\n$)"},
      {"base_in_neither_file_but_text", "just text", "", false, R"(^render error: .*base.*\n$)"},
      {"ends_inside_tag", R"({{define "base"}}<a href="x{{end}})", "", false,
       R"(^render error: .*index\.html:1.*\n$)"},
      {"branches_differ", R"({{define "base"}}{{if .Title}}<a {{else}}<b>{{end}}x>{{end}})", "",
       false, R"(^render error: .*index\.html:1.*\n$)"},
      {"action_fails_within_the_buffer", R"({{define "base"}}<p>{{.Title}}</p>{{.Title.X}}{{end}})",
       "", false, R"(^render error: template: index\.html:1:\d+: .*cannot read field X.*\n$)"},
      {"action_fails_after_a_long_prefix",
       R"({{define "base"}}<p>)" + long_text + R"(</p>{{.Title.X}}{{end}})", "", true,
       R"(^render error: template: index\.html:1:\d+: .*cannot read field X.*\n$)"},
      // A sign-up's confirmation is rendered before its line is written: a
      // failure, however late, is the plain 500 and records nothing.
      {"signup_fails_within_the_buffer", "", R"(<p>{{.Email}}</p>{{.Email.X}})", false,
       R"(^render error: .*cannot read field X.*\n$)"},
      {"signup_fails_after_a_long_prefix", "", "<p>" + long_text + R"({{.Email}}</p>{{.Email.X}})",
       false, R"(^render error: .*cannot read field X.*\n$)"},
      {"signup_fails_past_what_is_held", "",
       "<p>" + std::string(100000, 'p') + R"({{.Email}}</p>{{.Email.X}})", false,
       R"(^render error: .*cannot read field X.*\n$)"},
      {"signup_cannot_be_escaped", "", R"(<a href="{{.Email}})", false,
       R"(^render error: .*waitlist_confirmation\.html.*\n$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // With base.html empty, "base" can come only from index.html, so no_base really lacks it and
    // the positions in the errors point to index.html.
    d.write("templates/base.html", "");
    d.write("templates/index.html", c.index);
    d.write("templates/partials/waitlist_confirmation.html", c.confirm);
    ServerProcess s(d.path());
    Connection conn(s.port());
    if (c.confirm.empty()) {
      conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    } else {
      // The body "email=a@b" is 9 bytes, as the header states; the two must be changed together.
      conn.send(
          "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nemail=a@b");
    }
    if (c.cut) {
      const std::string raw = conn.read_all(10000);
      EXPECT_TRUE(conn.closed_by_peer(100)) << "the connection is closed after a cut answer";
      // This has to be an ASSERT: on an empty answer raw.size() - 5 below would wrap around and
      // substr would throw.
      ASSERT_EQ(raw.find("HTTP/1.1 200 OK\r\n"), 0u) << raw.substr(0, 200);
      EXPECT_NE(raw.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
      EXPECT_NE(raw.find(long_text), std::string::npos);
      // The status 200 has already gone out and cannot be taken back, so the absent closing chunk
      // is how a client can tell that the page is incomplete.
      EXPECT_NE(raw.substr(raw.size() - 5), "0\r\n\r\n") << "no last chunk";
      EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n") << "the chunks sent are whole";
    } else {
      const auto r = conn.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(without_date(r->raw), kPlain500);
    }
    EXPECT_TRUE(log_matches(s, "render error", c.log_pattern));
  }
}

TEST_F(PagesTest, SignupLogsAndConfirms) {
  const auto r = signup("email=ada%40example.com");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, R"(<p data-email="ada@example.com">ada@example.com</p>)");
  EXPECT_EQ(log_lines(), "Waitlist signup: ada@example.com\n");
}

TEST_F(PagesTest, SignupDecodingAndEscaping) {
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    std::string target;
    std::string email;  // as it comes back, escaped for HTML text
    std::string logged;
  };
  const std::string mp = "multipart/form-data; boundary=XyZ";
  const std::string mp_body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nmulti@x\r\n--XyZ--\r\n";
  // The cases fix which value is used: a urlencoded body comes before the query, the query before
  // a multipart body, and the first of repeated names wins. A body of another type, or of none, is
  // not searched. An unusable value does not refuse the sign-up: "email=%zz" has a bad escape, the
  // pair is dropped, and the answer is still 200 with an empty address, logged as such.
  const Case cases[] = {
      {"plus_is_space", "email=a+b%2Bc", "application/x-www-form-urlencoded", "/partials/waitlist",
       "a b&#43;c", "a b+c"},
      {"markup", "email=%3Cb%3Ex%3C%2Fb%3E", "application/x-www-form-urlencoded",
       "/partials/waitlist", "&lt;b&gt;x&lt;/b&gt;", "<b>x</b>"},
      {"quotes", "email=%22%27", "application/x-www-form-urlencoded", "/partials/waitlist",
       "&#34;&#39;", "\"'"},
      {"charset_param_and_case", "email=q", "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
       "/partials/waitlist", "q", "q"},
      {"body_wins_over_query", "email=body", "application/x-www-form-urlencoded",
       "/partials/waitlist?email=query", "body", "body"},
      {"query_wins_over_multipart", mp_body, mp, "/partials/waitlist?email=query", "query",
       "query"},
      {"multipart", mp_body, mp, "/partials/waitlist", "multi@x", "multi@x"},
      {"first_occurrence", "email=one&email=two", "application/x-www-form-urlencoded",
       "/partials/waitlist", "one", "one"},
      {"capitalised_name", "Email=x", "application/x-www-form-urlencoded", "/partials/waitlist", "",
       ""},
      {"json_body", R"({"email":"x@y"})", "application/json", "/partials/waitlist", "", ""},
      {"no_content_type_query", "email=x", "", "/partials/waitlist?email=q%40r", "q@r", "q@r"},
      {"dropped_piece", "email=%zz&other=1", "application/x-www-form-urlencoded",
       "/partials/waitlist", "", ""},
      {"line_feed_is_escaped_in_log", "email=a%0Ab%5C", "application/x-www-form-urlencoded",
       "/partials/waitlist", "a\nb\\", "a\\nb\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = signup(c.body, c.type, c.target);
    EXPECT_EQ(r.status, 200);
    // The template prints the address in an attribute and in text, and both places must show the
    // same escaped form: quotes are escaped even in the text.
    EXPECT_EQ(r.body, "<p data-email=\"" + c.email + "\">" + c.email + "</p>");
    // All cases share one server, so earlier lines are still in the log. The prefix and the line
    // feed make the search exact: "q" is not satisfied by the line for "query". An escaped line
    // feed keeps one sign-up on one line.
    EXPECT_TRUE(server_->wait_log("Waitlist signup: " + c.logged + "\n"));
  }
}

TEST_F(PagesTest, SignupRefusesOtherMethods) {
  // Method names are case-sensitive, so "post" is refused like the others. Each request carries an
  // address in its query, and the empty log at the end shows that none was recorded.
  for (const char* method : {"GET", "HEAD", "post", "PUT"}) {
    SCOPED_TRACE(method);
    const auto r = get("/partials/waitlist?email=a%40b", method);
    EXPECT_EQ(r.status, 405);
    EXPECT_FALSE(r.has("Allow"));
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "Method Not Allowed\n");
    }
  }
  EXPECT_EQ(log_lines(), "");
}

TEST_F(PagesTest, OverlongUrlencodedBodyYieldsNothing) {
  // The prefix is 14 bytes, so the body is 14 bytes longer than 10 MiB. All of it is discarded,
  // even "email=big" at its start, and the address comes from the query.
  std::string body = "email=big&pad=" + std::string(10485760, 'a');
  const auto r =
      signup(body, "application/x-www-form-urlencoded", "/partials/waitlist?email=fromquery");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"(<p data-email="fromquery">fromquery</p>)");
  EXPECT_EQ(r.header("Connection"), "close");
}

// A sign-up answered 500 must not be recorded: a visitor who tries again
// would be signed up twice. The confirmation is loaded (and rendered) before
// the line is written, so a template that cannot be opened, read or parsed
// leaves only its "template error" line.
TEST_F(PagesTest, ConfirmationTemplateFailuresRecordNothing) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string log_pattern;
  };
  // The setups capture this by reference, so it must be declared before `cases` and outlive it. It
  // stays relative because that is how the server names the file in its log; the direct filesystem
  // calls put d.path() in front.
  const std::string path = "templates/partials/waitlist_confirmation.html";
  const Case cases[] = {
      {"missing", [&](const TempDir& d) { std::filesystem::remove(d.path() + "/" + path); },
       "^template error: open " + path + ": no such file or directory\n$"},
      {"a_directory",
       [&](const TempDir& d) {
         std::filesystem::remove(d.path() + "/" + path);
         d.mkdir(path);
       },
       "^template error: read " + path + ": is a directory\n$"},
      {"unparsable", [&](const TempDir& d) { d.write(path, "<p>{{.Email</p>"); },
       R"(^template error: template: waitlist_confirmation\.html:1: .+\n$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // No base.html or index.html is written: a sign-up loads just its own template, and the log
    // patterns leave no room for complaints about others.
    d.write(path, kConfirm);
    c.setup(d);
    ServerProcess s(d.path());
    const auto r = testing_support::roundtrip(
        s.port(),
        "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\nemail=z");
    ASSERT_TRUE(r);
    EXPECT_EQ(without_date(r->raw), kPlain500);
    EXPECT_TRUE(log_matches(s, "template error", c.log_pattern));
  }
}

// A confirmation too long to be held while its line is written is rendered
// twice, once to learn that it works and once to be sent: it arrives whole,
// recorded once.
TEST_F(PagesTest, LongConfirmationIsSentWholeAndRecordedOnce) {
  const std::string text(100000, 't');
  // The address stands after the long text, so finding it in the body shows that the render that
  // was sent ran to its end.
  dir_.write("templates/partials/waitlist_confirmation.html", "<p>" + text + "{{.Email}}</p>");
  const auto r = signup("email=long%40x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>" + text + "long@x</p>");
  EXPECT_EQ(log_lines(), "Waitlist signup: long@x\n");
}

// Sign-ups from many connections, served by as many loops as the host has
// CPUs, each line whole and in stamp order.
TEST_F(PagesTest, ConcurrentSignupsNeverMixLines) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run; by
    // reference, several threads could send the same user number.
    threads.emplace_back([&, t] {
      Connection c(server_->port());
      for (int i = 0; i < kEach; ++i) {
        const std::string body =
            "email=user" + std::to_string(t) + "-" + std::to_string(i) + std::string(200, 'x');
        c.send(
            "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        // Each connection waits for its answer before the next request, so at most 8 sign-ups are
        // in flight, one for each thread.
        c.read_response();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(server_->wait_log("user" + std::to_string(kThreads - 1)));
  std::istringstream in(log_lines());
  std::set<std::string> seen;
  std::string line;
  // One digit stands for the thread number, so kThreads may not exceed 10 unless this pattern
  // changes. regex_match must cover the whole line, so two lines run together or one cut short
  // would fail.
  const std::regex want(R"(Waitlist signup: user\d-\d+x{200})");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, want)) << line;
    seen.insert(line);
  }
  // 8 threads with 25 sign-ups each make 200 different addresses; a lost line would leave the set
  // smaller.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  // The lines leave in the order they were stamped: no stamp goes back.
  std::istringstream raw(server_->log());
  std::string previous;
  while (std::getline(raw, line)) {
    // The stamp is 10 characters of date, a space and 8 of time. Its fields are zero-padded and
    // run from year to second, so comparing text compares time. Equal stamps are allowed, since
    // many lines fall within one second, and the empty first `previous` sorts before everything.
    const std::string stamp = line.substr(0, 19);
    EXPECT_LE(previous, stamp) << line.substr(0, 40);
    previous = stamp;
  }
}

}  // namespace
