// The static asset route over loopback, against the real server binary and a
// small tree made for each suite: redirects, refusals, listings, file answers,
// conditional requests and byte ranges, as a client sees them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_date.h"
#include "support/descriptors.h"
#include "support/server_process.h"
#include "support/test_client.h"
#include "support/unprivileged.h"

namespace {

using testing_support::Connection;
using testing_support::get_request;
using testing_support::Response;
using testing_support::ServerProcess;
using testing_support::TempDir;

// 1000 bytes that differ from their neighbours, so a wrong offset shows.
std::string thousand_bytes() {
  std::string s;
  // Byte i is 'a' + i % 26, so the byte at 900 is 'q', since 900 % 26 is 16.
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}
// Built before main runs, so the suite's setup and the case tables can both use it.
const std::string kThousand = thousand_bytes();

// HTTP dates have whole seconds, so the nanoseconds of the modification time are left out. stat
// follows symbolic links and so gives the time of the file that is served.
std::string last_modified_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return http::format_http_date(st.st_mtim.tv_sec);
}

// Sets access and modification time alike. A failing ASSERT leaves this helper but not the test
// that called it.
void set_mtime(const std::string& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

Response fetch(int port, const std::string& target, const std::string& headers = "",
               const std::string& method = "GET") {
  // A HEAD answer may announce a Content-Length without sending a body, so the client has to be
  // told not to wait for one.
  auto r = testing_support::roundtrip(port, get_request(target, headers, method), method == "HEAD");
  EXPECT_TRUE(r.has_value()) << method << " " << target;
  // A failed round trip is recorded above and gives an empty response, so that the caller's checks
  // fail normally instead of reading a missing value.
  return r.value_or(Response{});
}

// One tree and one server serve the whole suite. A test that adds an entry to the shared tree
// removes it again, because later tests use the same files.
class StaticRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Plain pointers, because the tree and the server are made before the first test of the suite
    // and deleted after the last, not once per test.
    dir_ = new TempDir;
    const TempDir& d = *dir_;
    d.write("static/ten.txt", "0123456789");
    d.write("static/thousand.txt", kThousand);
    d.write("static/empty.txt", "");
    d.write("static/css/site.css", "body { color: red }\n");
    d.write("static/docs/index.html", "<p>docs</p>\n");
    // With a file at a/b, the request "/static/a%2Fb" can show that an escaped slash separates
    // names like a plain one.
    d.write("static/a/b", "file b in a\n");
    d.write("static/.env", "SECRET=no\n");
    // There is no extension to look up, so the type has to be sniffed from the leading "%PDF-".
    d.write("static/report", "%PDF-1.4\n");
    // A legal file name on Linux but not valid UTF-8. The file must exist, or its 404 would prove
    // nothing.
    d.write("static/\xFF", "not utf-8\n");
    d.write("static/q?.txt", "question\n");
    d.mkdir("static/sp ace");
    d.mkdir("static/c:d");
    d.mkdir("static/emptydir");
    d.write("static/epoch.txt", "old\n");
    // Modification time zero is treated as unknown, which EpochModificationTimeIsUnknown relies
    // on.
    set_mtime(d.path() + "/static/epoch.txt", 0);
    ::symlink("css", (d.path() + "/static/ln").c_str());
    ::symlink("loop", (d.path() + "/static/loop").c_str());
    ::mkfifo((d.path() + "/static/pipe").c_str(), 0644);

    // The names cover sorting by byte, percent-encoding and HTML escaping. "a:b" could be taken
    // for a URL scheme, and "we&amp;ird" already holds a character reference that must survive as
    // written.
    for (const char* name :
         {"b", "A", "x y?.txt", "a:b", "<b>", ".env", "*", "q\"&'", "we&amp;ird", "\xFF"}) {
      // The content "x" is what ListingLinksReachTheirEntries expects behind each link to a file.
      d.write(std::string("static/listing/") + name, "x");
    }
    // Beside the file "A", this shows that upper case sorts before lower case and that directories
    // get a slash.
    d.mkdir("static/listing/a");
    ::symlink("../css", (d.path() + "/static/listing/ln").c_str());
    // Started once the tree is complete, so the listing directory's modification time no longer
    // changes under the tests that compare it.
    server_ = new ServerProcess(d.path());
  }
  static void TearDownTestSuite() {
    // The server goes first, while the tree it serves still exists.
    delete server_;
    delete dir_;
  }

  static std::string path(const std::string& rel) { return dir_->path() + "/" + rel; }
  static int port() { return server_->port(); }

  static TempDir* dir_;
  static ServerProcess* server_;
};

TempDir* StaticRoute::dir_ = nullptr;
ServerProcess* StaticRoute::server_ = nullptr;

TEST_F(StaticRoute, Redirects) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* location;
  };
  // Locations are relative to the request. From "/static/css" the link "css/" leads to
  // "/static/css/", and from "/static/ten.txt/" the way back is "../ten.txt". A bare "c:d/" would
  // read as a URL with the scheme "c", hence "./c:d/". Paths ending in "/index.html" are
  // redirected without a look at the disk, as the row below "nowhere" shows. Special characters
  // are encoded again, or the "?" in "q?.txt" would start a query.
  const Case cases[] = {
      {"directory_gets_slash", "GET", "/static/css", "css/"},
      {"directory_post", "POST", "/static/css", "css/"},
      {"directory_query_kept", "GET", "/static/css?v=2&x", "css/?v=2&x"},
      {"escaped_dots_decoded", "GET", "/static/docs/%2e%2e/a", "a/"},
      {"symlink_to_directory", "GET", "/static/ln", "ln/"},
      {"file_loses_slash", "GET", "/static/ten.txt/", "../ten.txt"},
      {"file_delete", "DELETE", "/static/ten.txt/", "../ten.txt"},
      {"index_html", "GET", "/static/index.html", "./"},
      {"nested_index_html_query", "GET", "/static/docs/index.html?v=2", "./?v=2"},
      {"index_html_that_does_not_exist", "GET", "/static/nowhere/index.html", "./"},
      {"space_encoded", "GET", "/static/sp%20ace", "sp%20ace/"},
      {"colon_gets_dot_slash", "GET", "/static/c:d", "./c:d/"},
      {"question_mark_encoded", "GET", "/static/q%3F.txt/", "../q%3F.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The method matters here: POST and DELETE are redirected just as GET is.
    const auto r = fetch(port(), c.target, "", c.method);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(StaticRoute, Refusals) {
  struct Case {
    const char* name;
    // A std::string and not a pointer, because the name that is too long is put together while the
    // table is built.
    std::string target;
    int status;
    const char* body;
  };
  // "%73" decodes to "s", but the route's prefix must be written plainly. A zero byte would cut a
  // C path short at "a", which exists, so it has to be refused before the path reaches the system.
  // Opening a named pipe for reading normally waits for a writer, so that row also shows that the
  // server does not hang. The loop and the 300-character name, longer than the 255 bytes Linux
  // file systems commonly allow, are failures that do not prove absence and give 500.
  const Case cases[] = {
      {"missing", "/static/missing.css", 404, "404 page not found\n"},
      {"missing_directory_on_the_way", "/static/nodir/x.css", 404, "404 page not found\n"},
      {"file_on_the_way", "/static/ten.txt/x", 404, "404 page not found\n"},
      {"prefix_only_when_decoded", "/%73tatic/ten.txt", 404, "404 page not found\n"},
      {"invalid_utf8_even_when_it_exists", "/static/%FF", 404, "404 page not found\n"},
      {"nul_byte", "/static/a%00b", 404, "404 page not found\n"},
      {"named_pipe", "/static/pipe", 404, "404 page not found\n"},
      {"symlink_loop", "/static/loop", 500, "500 Internal Server Error\n"},
      {"name_too_long", "/static/" + std::string(300, 'n'), 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = fetch(port(), c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // A date would be the file's own, and an error answer describes no file.
    EXPECT_FALSE(r.has("Last-Modified"));
  }
}

TEST_F(StaticRoute, ListingByteForByte) {
  const auto r = fetch(port(), "/static/listing/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // The date is that of the directory itself, not of its newest entry.
  EXPECT_EQ(r.header("Last-Modified"), last_modified_of(path("static/listing")));
  EXPECT_FALSE(r.has("Accept-Ranges"));
  // Sorted byte-wise; directories by their own type get "/", the symbolic
  // link to one does not.
  EXPECT_EQ(r.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"*\">*</a>\n"
            "<a href=\".env\">.env</a>\n"
            "<a href=\"%3Cb%3E\">&lt;b&gt;</a>\n"
            "<a href=\"A\">A</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"./a:b\">a:b</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"ln\">ln</a>\n"
            "<a href=\"q%22&amp;%27\">q&#34;&amp;&#39;</a>\n"
            "<a href=\"we&amp;amp;ird\">we&amp;amp;ird</a>\n"
            "<a href=\"x%20y%3F.txt\">x y?.txt</a>\n"
            "<a href=\"%FF\">\xFF</a>\n"
            "</pre>\n");

  // An empty directory still gets the whole frame of the page, with nothing between the pre tags.
  const auto empty = fetch(port(), "/static/emptydir/");
  EXPECT_EQ(
      empty.body,
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
}

// A browser decodes the character references of an attribute before it
// resolves the link: every link, read so, must lead to its own entry.
TEST_F(StaticRoute, ListingLinksReachTheirEntries) {
  const auto page = fetch(port(), "/static/listing/");
  ASSERT_EQ(page.status, 200);
  // Decodes in one pass from left to right and does not look again at what it has written. The
  // href "we&amp;amp;ird" becomes "we&amp;ird": the first reference turns into "&", and the
  // following "amp;ird" is copied as it stands. Decoding until nothing changes would give
  // "we&ird", which is no entry.
  const auto decode_attribute = [](std::string v) {
    const std::pair<const char*, const char*> refs[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
      bool replaced = false;
      for (const auto& [ref, ch] : refs) {
        if (v.compare(i, std::strlen(ref), ref) == 0) {
          out += ch;
          i += std::strlen(ref);
          replaced = true;
          break;
        }
      }
      if (!replaced) out += v[i++];
    }
    return out;
  };
  int links = 0;
  for (std::size_t at = page.body.find("<a href=\""); at != std::string::npos;
       at = page.body.find("<a href=\"", at)) {
    // Past the nine characters of the opening tag, up to the quote. A quote in a name is written
    // as %22, so the next quote really ends the attribute.
    at += 9;
    const std::string href = decode_attribute(page.body.substr(at, page.body.find('"', at) - at));
    SCOPED_TRACE(href);
    ++links;
    // A browser drops the leading "./" when it resolves a link. This client sends targets as
    // given, so the test drops it.
    const auto r =
        fetch(port(), "/static/listing/" + (href.starts_with("./") ? href.substr(2) : href));
    if (href == "%FF") {
      EXPECT_EQ(r.status, 404);  // listed, but a name that is no UTF-8 is not served
    } else if (href.ends_with("/") || href == "ln") {
      // The link "a/" opens a listing with 200. "ln" is listed without a slash because it is a
      // symbolic link, so it first gets a redirect to "ln/".
      EXPECT_TRUE(r.status == 200 || r.status == 301) << r.status;
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "x");
    }
  }
  // Ten files, the directory "a" and the link "ln". The count keeps the test from passing when the
  // search finds no links.
  EXPECT_EQ(links, 12);
}

TEST_F(StaticRoute, ListingConditions) {
  const std::string lm = last_modified_of(path("static/listing"));
  // The date equals the directory's own, and an equal date already counts as not modified.
  const auto not_modified = fetch(port(), "/static/listing/", "If-Modified-Since: " + lm + "\r\n");
  EXPECT_EQ(not_modified.status, 304);
  // Unlike the 304 for a file, which repeats the date, the one for a listing carries no
  // Last-Modified.
  EXPECT_FALSE(not_modified.has("Last-Modified"));
  EXPECT_FALSE(not_modified.has("Content-Type"));

  // Every other condition, and Range, is ignored for a listing.
  const auto ignored = fetch(port(), "/static/listing/",
                             "If-None-Match: *\r\nIf-Match: \"x\"\r\nRange: bytes=0-1\r\n");
  // For a file these same conditions matter: a failed If-Match gives 412 there.
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body.substr(0, 16), "<!doctype html>\n");
}

TEST_F(StaticRoute, Files) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* file;  // below the work directory
    const char* type;
  };
  // The "%2e%2e" row climbs from the root of the route and still ends inside it. POST and DELETE
  // are answered like GET, with the file's content. The hidden file has no known extension and is
  // sniffed as text.
  const Case cases[] = {
      {"text", "GET", "/static/ten.txt", "static/ten.txt", "text/plain; charset=utf-8"},
      {"css", "GET", "/static/css/site.css", "static/css/site.css", "text/css; charset=utf-8"},
      {"index_in_directory_place", "GET", "/static/docs/", "static/docs/index.html",
       "text/html; charset=utf-8"},
      {"escaped_slash", "GET", "/static/a%2Fb", "static/a/b", "text/plain; charset=utf-8"},
      {"hidden_file", "GET", "/static/.env", "static/.env", "text/plain; charset=utf-8"},
      {"sniffed", "GET", "/static/report", "static/report", "application/pdf"},
      {"escaped_dots_stay_inside", "GET", "/static/%2e%2e/ten.txt", "static/ten.txt",
       "text/plain; charset=utf-8"},
      {"post", "POST", "/static/ten.txt", "static/ten.txt", "text/plain; charset=utf-8"},
      {"delete", "DELETE", "/static/ten.txt", "static/ten.txt", "text/plain; charset=utf-8"},
      {"empty", "GET", "/static/empty.txt", "static/empty.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    {
      const auto full = path(c.file);
      const int fd = ::open(full.c_str(), O_RDONLY);
      // Larger than each file in the table, so a single read gives the whole content.
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      content.assign(buf, static_cast<std::size_t>(n));
    }
    const auto r = fetch(port(), c.target, "", c.method);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Last-Modified"), last_modified_of(path(c.file)));
    // Without an entity tag the modification date is the one validator a client gets, which is why
    // tag conditions fail in the Conditionals test.
    EXPECT_FALSE(r.has("Etag"));
    EXPECT_FALSE(r.has("Cache-Control"));
  }
}

// HEAD gets GET's status and headers and no body: the next response on the
// same connection must start right after the head.
TEST_F(StaticRoute, HeadSendsNoBody) {
  Connection c(port());
  // Three requests go out at once on one connection. If the server sent body bytes after either
  // HEAD answer, the reader would take them for the start of the next response and the later
  // checks would fail.
  c.send(get_request("/static/thousand.txt", "", "HEAD") +
         get_request("/static/thousand.txt", "Range: bytes=10-19\r\n", "HEAD") +
         get_request("/static/ten.txt"));
  const auto head = c.read_response(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "1000");
  EXPECT_EQ(head->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(head->has("Last-Modified"));
  // Range applies to HEAD as well: the announced length is that of the ten bytes from 10 to 19,
  // not of the file.
  const auto head_range = c.read_response(true);
  ASSERT_TRUE(head_range.has_value());
  EXPECT_EQ(head_range->status, 206);
  EXPECT_EQ(head_range->header("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(head_range->header("Content-Length"), "10");
  const auto get = c.read_response();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "0123456789");
}

TEST_F(StaticRoute, Ranges) {
  struct Case {
    const char* name;
    const char* file;
    const char* range;
    int status;
    const char* content_range;  // nullptr: no Content-Range
    std::string body;
  };
  const std::string kOverlap = "invalid range: failed to overlap\n";
  const std::string kInvalid = "invalid range\n";
  // The case table keeps a pointer into this string, so it must be complete before the table is
  // built and outlive it.
  std::string kTenFirstBytes = "bytes=0-0";
  for (int i = 1; i < 10; ++i) kTenFirstBytes += ",0-0";
  const Case cases[] = {
      {"first_hundred", "thousand.txt", "bytes=0-99", 206, "bytes 0-99/1000",
       kThousand.substr(0, 100)},
      {"suffix", "thousand.txt", "bytes=-100", 206, "bytes 900-999/1000", kThousand.substr(900)},
      {"open_end", "thousand.txt", "bytes=900-", 206, "bytes 900-999/1000", kThousand.substr(900)},
      {"middle_clamped", "thousand.txt", "bytes=995-2000", 206, "bytes 995-999/1000",
       kThousand.substr(995)},
      {"past_end_then_first_ten", "thousand.txt", "bytes=2000-,0-9", 206, "bytes 0-9/1000",
       kThousand.substr(0, 10)},
      {"sum_over_size_is_full", "thousand.txt", "bytes=0-999,0-999", 200, nullptr, kThousand},
      // A multipart answer longer than the file is not sent: the file is, once.
      {"single_bytes_many_times", "thousand.txt", kTenFirstBytes.c_str(), 200, nullptr, kThousand},
      {"halves_with_part_headers", "thousand.txt", "bytes=0-499,500-999", 200, nullptr, kThousand},
      {"nothing_after_unit", "thousand.txt", "bytes=", 200, nullptr, kThousand},
      {"only_commas", "thousand.txt", "bytes= , ,", 200, nullptr, kThousand},
      {"no_overlap", "thousand.txt", "bytes=1000-", 416, "bytes */1000", kOverlap},
      {"second_part_not_examined", "thousand.txt", "bytes=1000-abc", 416, "bytes */1000", kOverlap},
      {"zero_suffix", "thousand.txt", "bytes=-0", 416, "bytes */1000", kOverlap},
      {"reversed", "thousand.txt", "bytes=5-2", 416, nullptr, kInvalid},
      {"garbage", "thousand.txt", "bytes=abc", 416, nullptr, kInvalid},
      {"other_unit", "thousand.txt", "items=0-5", 416, nullptr, kInvalid},
      {"empty_file", "empty.txt", "bytes=0-5", 200, nullptr, ""},
      {"empty_file_suffix", "empty.txt", "bytes=-5", 200, nullptr, ""},
      {"empty_file_zero_suffix", "empty.txt", "bytes=-0", 200, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        fetch(port(), std::string("/static/") + c.file, std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // This holds for errors as well: their text is counted including the final line break.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    if (c.content_range != nullptr) {
      EXPECT_EQ(r.header("Content-Range"), c.content_range);
    } else {
      EXPECT_FALSE(r.has("Content-Range"));
    }
    // The error text is not the file, so the file's date and the offer of ranges are left out.
    if (c.status == 416) {
      EXPECT_FALSE(r.has("Last-Modified"));
      EXPECT_FALSE(r.has("Accept-Ranges"));
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// One part as the client reads it, with the header names stripped off.
struct Part {
  std::string content_range;
  std::string content_type;
  std::string bytes;
};

// Splits a multipart/byteranges body at its boundary, checking the framing.
std::vector<Part> split_parts(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary + "\r\n";
  // The line break before the closing boundary belongs to the delimiter and not to the last part's
  // bytes.
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(body.substr(0, delimiter.size()), delimiter);
  // The size is tested first, because the subtraction would wrap around on a body shorter than the
  // closing line.
  EXPECT_TRUE(body.size() >= closing.size() &&
              body.substr(body.size() - closing.size()) == closing);
  std::size_t pos = delimiter.size();
  while (pos < body.size()) {
    const auto head_end = body.find("\r\n\r\n", pos);
    // This is the normal way out. After the last part, pos stands behind the closing "--" with one
    // line break left, so no further empty line is found.
    if (head_end == std::string::npos) break;
    Part p;
    const std::string head = body.substr(pos, head_end - pos);
    const auto eol = head.find("\r\n");
    // Exactly two header lines are expected, Content-Range first. An additional line would end up
    // in the content type and fail the comparison there.
    const std::string first = head.substr(0, eol), second = head.substr(eol + 2);
    EXPECT_EQ(first.substr(0, 15), "Content-Range: ");
    EXPECT_EQ(second.substr(0, 14), "Content-Type: ");
    p.content_range = first.substr(15);
    p.content_type = second.substr(14);
    // The search starts behind the empty line, four characters past head_end, so the bytes of the
    // part begin exactly there.
    const auto next = body.find("\r\n--" + boundary, head_end + 4);
    p.bytes = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(p);
    pos = next + 4 + boundary.size() + 2;  // past "\r\n--B" and its "\r\n" (or "--")
  }
  return parts;
}

TEST_F(StaticRoute, MultipleRanges) {
  struct Case {
    const char* name;
    const char* range;
    std::vector<Part> parts;
  };
  const std::string type = "text/plain; charset=utf-8";
  // Both bodies stay below the file's 1000 bytes, or the whole file would come instead. The second
  // takes 242 for the first part, 442 for the next and 68 for the trailer, 752 in all. Its ranges
  // overlap and are written in descending order, so merging or sorting would show.
  const Case cases[] = {
      {"first_and_last_byte",
       "bytes=0-0,-1",
       {{"bytes 0-0/1000", type, kThousand.substr(0, 1)},
        {"bytes 999-999/1000", type, kThousand.substr(999)}}},
      {"overlapping_in_order_written",
       "bytes=250-349, 0-299",
       {{"bytes 250-349/1000", type, kThousand.substr(250, 100)},
        {"bytes 0-299/1000", type, kThousand.substr(0, 300)}}},
  };
  // Empty for the first row, where the comparison passes trivially; afterwards it holds the
  // boundary of the row before.
  std::string first_boundary;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = fetch(port(), "/static/thousand.txt", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // The positions stand in the parts. A Content-Range on the answer itself would describe a
    // single range.
    EXPECT_FALSE(r.has("Content-Range"));
    const std::string ct = r.header("Content-Type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    // An ASSERT, because the boundary is cut from behind this prefix and everything below depends
    // on it.
    ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
    const std::string boundary = ct.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(boundary, first_boundary) << "boundary reused";
    first_boundary = boundary;
    const auto parts = split_parts(r.body, boundary);
    // The loop indexes both lists by the same number, so unequal counts must stop the row here.
    ASSERT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parts[i].content_range, c.parts[i].content_range);
      EXPECT_EQ(parts[i].content_type, c.parts[i].content_type);
      EXPECT_EQ(parts[i].bytes, c.parts[i].bytes);
    }
  }
}

TEST_F(StaticRoute, Conditionals) {
  const std::string lm = last_modified_of(path("static/ten.txt"));
  struct stat st;
  ASSERT_EQ(::stat(path("static/ten.txt").c_str(), &st), 0);
  // One second is the smallest step an HTTP date can express, so this is the closest date that
  // counts as different.
  const std::string earlier = http::format_http_date(st.st_mtim.tv_sec - 1);
  struct Case {
    const char* name;
    const char* method;
    // Header lines without the final line break, which the call below adds.
    std::string headers;
    int status;
    std::string body;
  };
  const std::string kFull = "0123456789";
  // If-None-Match takes precedence over If-Modified-Since, so a tag that does not match gives 200
  // even with an equal date. The star matches because the file exists: 304 for GET and HEAD, 412
  // for POST. An unreadable date is ignored. If-Range must equal the file's date for the range to
  // count, and for POST it is not looked at, so the range is served although the tag could not
  // match.
  const Case cases[] = {
      {"modified_since_equal", "GET", "If-Modified-Since: " + lm, 304, ""},
      {"modified_since_earlier", "GET", "If-Modified-Since: " + earlier, 200, kFull},
      {"modified_since_post", "POST", "If-Modified-Since: " + lm, 200, kFull},
      {"modified_since_with_none_match", "GET",
       "If-Modified-Since: " + lm + "\r\nIf-None-Match: \"x\"", 200, kFull},
      {"none_match_star_get", "GET", "If-None-Match: *", 304, ""},
      {"none_match_star_head", "HEAD", "If-None-Match: *", 304, ""},
      {"none_match_star_post", "POST", "If-None-Match: *", 412, ""},
      {"match_star", "GET", "If-Match: *", 200, kFull},
      {"match_tag", "GET", "If-Match: \"abc\"", 412, ""},
      {"match_not_a_tag", "GET", "If-Match: abc", 412, ""},
      {"unmodified_since_earlier", "GET", "If-Unmodified-Since: " + earlier, 412, ""},
      {"unmodified_since_unparseable", "GET", "If-Unmodified-Since: someday", 200, kFull},
      {"if_range_tag", "GET", "Range: bytes=0-1\r\nIf-Range: \"abc\"", 200, kFull},
      {"if_range_equal_date", "GET", "Range: bytes=0-1\r\nIf-Range: " + lm, 206, "01"},
      {"if_range_other_date", "GET", "Range: bytes=0-1\r\nIf-Range: " + earlier, 200, kFull},
      {"if_range_ignored_for_post", "POST", "Range: bytes=0-1\r\nIf-Range: \"abc\"", 206, "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = fetch(port(), "/static/ten.txt", c.headers + "\r\n", c.method);
    EXPECT_EQ(r.status, c.status);
    // The method is a plain pointer, so one side has to be a std::string for the text to be
    // compared and not the address.
    EXPECT_EQ(r.body, c.method == std::string("HEAD") ? "" : c.body);
    if (c.status == 304) {
      // A client renews its stored copy from this date, while type and length would describe a
      // body that is not sent.
      EXPECT_EQ(r.header("Last-Modified"), lm);
      EXPECT_FALSE(r.has("Content-Type"));
      EXPECT_FALSE(r.has("Content-Length"));
    }
    if (c.status == 412) {
      EXPECT_EQ(r.header("Last-Modified"), lm);
    }
  }
}

TEST_F(StaticRoute, EpochModificationTimeIsUnknown) {
  const std::string epoch = "Thu, 01 Jan 1970 00:00:00 GMT";
  // The empty string stands for a request without a condition. If time zero counted as a real
  // date, If-Modified-Since with the same date would give 304.
  for (const char* header : {"", "If-Modified-Since: ", "If-Unmodified-Since: "}) {
    SCOPED_TRACE(header);
    const std::string extra = *header ? header + epoch + "\r\n" : "";
    const auto r = fetch(port(), "/static/epoch.txt", extra);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "old\n");
    EXPECT_FALSE(r.has("Last-Modified"));
  }
}

// A directory that opens but whose entries cannot be read: a dead process's
// network directory in /proc refuses getdents(2) (its namespace is gone). The
// stand-in is checked first, so a machine where it does not hold fails here
// instead of passing or skipping by chance.
TEST_F(StaticRoute, UnreadableDirectory) {
  const pid_t child = ::fork();
  // _exit leaves without running the exit handlers or flushing the output buffers copied from the
  // test process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info;
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // a zombie until reaped
  const std::string target = "/proc/" + std::to_string(child) + "/net";
  // The route serves what lies below the static root, so a symbolic link in the tree leads it to
  // the directory in /proc.
  const std::string link = path("static/unreadable");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string stand_in = "opens and refuses its entries";
  if (DIR* probe = ::opendir(target.c_str())) {
    // readdir returns null both at the end and on failure, and just errno tells them apart, so it
    // has to be cleared first.
    errno = 0;
    if (::readdir(probe) != nullptr || errno == 0) stand_in = "lists its entries";
    ::closedir(probe);
  } else {
    stand_in = std::string("does not open: ") + std::strerror(errno);
  }

  // The request is made while the child is still a zombie; once it is reaped, its directory in
  // /proc is gone.
  const auto r = fetch(port(), "/static/unreadable/");
  ::unlink(link.c_str());
  ::waitpid(child, nullptr, 0);
  // Checked after the link is removed and the child reaped, because a failing ASSERT leaves the
  // test at once and would skip that cleanup.
  ASSERT_EQ(stand_in, "opens and refuses its entries") << target;

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error reading directory\n");
  // The log reaches the test separately from the answer, so the line may arrive a little later and
  // is waited for.
  EXPECT_TRUE(server_->wait_log("http: error reading directory: "));
  const std::string log = server_->log();
  std::size_t lines = 0;
  for (auto p = log.find("error reading directory"); p != std::string::npos;
       p = log.find("error reading directory", p + 1)) {
    ++lines;
  }
  // One failed request must leave one line, not one for each layer it passes through.
  EXPECT_EQ(lines, 1u);
}

// A server of its own, run as a user whom permission bits bind (the tests may
// run as root), in a tree open to that user but for the entries below.
TEST_F(StaticRoute, PermissionDenied) {
  TempDir d;
  d.write("static/open.txt", "open\n");
  d.write("static/secret.txt", "x");
  d.write("static/unlisted/file.txt", "x");
  d.write("static/closed/file.txt", "x");
  // The tree is opened up first, so that the chmod calls below have the last word on their three
  // entries.
  testing_support::open_to_everyone(d.path());
  ASSERT_EQ(::chmod((d.path() + "/static/secret.txt").c_str(), 0), 0);
  // Others keep the search bit but not the read bit: a file inside can be opened by name, while
  // the directory cannot be listed.
  ASSERT_EQ(::chmod((d.path() + "/static/unlisted").c_str(), 0311), 0);  // entries, no listing
  // The reverse case: without the search bit nothing inside can be reached, however readable the
  // file is.
  ASSERT_EQ(::chmod((d.path() + "/static/closed").c_str(), 0644), 0);    // no way through
  ServerProcess server(d.path(), "", {}, true, testing_support::RunAs::kUnprivileged);
  struct Case {
    const char* name;
    const char* target;
    int status;
    const char* body;
  };
  // The pair for "unlisted" shows that a refused listing does not close the files in it. The 403
  // for "closed" concerns a directory on the way and not the file itself.
  const Case cases[] = {
      {"readable_file", "/static/open.txt", 200, "open\n"},
      {"file_without_read", "/static/secret.txt", 403, "403 Forbidden\n"},
      {"directory_without_read", "/static/unlisted/", 403, "403 Forbidden\n"},
      {"readable_file_in_it", "/static/unlisted/file.txt", 200, "x"},
      {"directory_without_search", "/static/closed/file.txt", 403, "403 Forbidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = fetch(server.port(), c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// The server's lowest free descriptor number, at which a limit leaves it no
// descriptor at all.
rlim_t lowest_free_number(pid_t pid) {
  // Gathered in a set because the directory gives the names in no useful order, and as text "10"
  // would come before "2".
  std::set<int> used;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoi(e.path().filename().string()));
  }
  // With 0, 1, 2, 3 and 5 in use the result is 4. The limit is one more than the highest number
  // allowed, so a limit of 4 permits 0 to 3, which are taken. The gap matters: a limit of 6 would
  // still leave number 4 free.
  int lowest_free = 0;
  while (used.count(lowest_free) != 0) ++lowest_free;
  return static_cast<rlim_t>(lowest_free);
}

// A file that exists but cannot be opened for want of a descriptor is a
// failure of the server, not a missing file: a 404 would be kept by caches
// as the file's answer.
TEST_F(StaticRoute, NoDescriptorLeftGives500NotNotFound) {
  // Connected before the limit is lowered, since accepting a connection would need a descriptor
  // too.
  Connection c(port());
  // Both kinds of answer are given once beforehand: a sanitizer build needs a
  // descriptor the first time it checks a dynamic type.
  for (const char* target : {"/static/ten.txt", "/static/loop"}) {
    c.send(get_request(target));
    ASSERT_TRUE(c.read_response().has_value());
  }
  // Kept descriptors would be closed to make room: none may be left to close.
  ASSERT_TRUE(
      testing_support::wait_until_no_descriptor_below(server_->pid(), path("static"), 5000));
  // Declared outside the block so that the answer can be checked after the limit object is gone.
  std::optional<Response> during;
  {
    // The number is looked up at the last moment, after the server has let go of its cached files.
    // A number taken earlier could leave gaps below the limit.
    const testing_support::LoweredFileLimit limit(server_->pid(),
                                                  lowest_free_number(server_->pid()));
    c.send(get_request("/static/ten.txt"));
    during = c.read_response();
  }
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->status, 500);
  EXPECT_EQ(during->body, "500 Internal Server Error\n");
  // The file exists and has a date, but a failure must not carry it.
  EXPECT_FALSE(during->has("Last-Modified"));

  // The same request on the same connection now succeeds, which shows that the failure was neither
  // remembered nor fatal to the connection.
  c.send(get_request("/static/ten.txt"));
  const auto after = c.read_response();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "0123456789");
}

// Every descriptor a request opens is closed when its answer is done, on
// every kind of answer.
TEST_F(StaticRoute, ClosesEveryDescriptor) {
  const std::string fd_dir = "/proc/" + std::to_string(server_->pid()) + "/fd";
  // Connections of earlier tests may still be closing: wait for a steady count.
  const auto count_fds = [&] {
    std::size_t last = 0;
    // Two equal counts in a row end the wait. Otherwise it gives up after 50 rounds of 20 ms,
    // about a second, and returns the last count.
    for (int i = 0; i < 50; ++i) {
      std::size_t n = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fd_dir)) ++n;
      if (n == last) return n;
      last = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  };
  // Open during both counts, so its socket adds the same to each. The first request makes sure
  // that the server has accepted it before anything is counted.
  Connection c(port());
  c.send(get_request("/static/ten.txt"));
  ASSERT_TRUE(c.read_response().has_value());
  // Files stay open in the descriptor cache until they have gone unused for
  // a second or two: counts are compared once the cache has let them go.
  const auto wait_for_cache = [&] {
    return testing_support::wait_until_no_descriptor_below(server_->pid(), path("static"), 5000);
  };
  // Without an empty cache the first count would include files held open on purpose, and the
  // comparison at the end would be off.
  ASSERT_TRUE(wait_for_cache());
  const std::size_t before = count_fds();
  // The rows take different ways out of the route: full file, listing, index, both redirects,
  // sniffing, failed open, bad range, multipart, 304, 412 and a pipe that is refused. An early
  // return that forgot to close would raise the count.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/static/ten.txt", ""},
      {"/static/listing/", ""},
      {"/static/docs/", ""},
      {"/static/css", ""},
      {"/static/ten.txt/", ""},
      {"/static/report", ""},
      {"/static/loop", ""},
      {"/static/ten.txt", "Range: bytes=5-2\r\n"},
      {"/static/ten.txt", "Range: bytes=0-0,2-3\r\n"},
      {"/static/ten.txt", "If-None-Match: *\r\n"},
      {"/static/ten.txt", "If-Match: \"x\"\r\n"},
      {"/static/pipe", ""},
  };
  for (const auto& [target, headers] : requests) {
    SCOPED_TRACE(target + " " + headers);
    // Reusing one connection keeps sockets of new connections out of the count.
    c.send(get_request(target, headers));
    ASSERT_TRUE(c.read_response().has_value());
  }
  EXPECT_TRUE(wait_for_cache());
  EXPECT_EQ(count_fds(), before);
}

// A file that shrinks while it is sent ends the body early and closes the
// connection, instead of leaving the client waiting for the announced length.
TEST_F(StaticRoute, FileShrinkingWhileSentClosesConnection) {
  const std::string file = path("static/big.bin");
  // 64 MiB is 67108864, the length checked in the head below. The size is meant to exceed what the
  // socket buffers take in, so the server is still sending when the file is cut.
  constexpr off_t kSize = 64 << 20;
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way sets its size without writing 64 MiB of data.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  Connection c(port());
  c.send(get_request("/static/big.bin"));
  // Wait for the head, then cut the file while the body is still on its way.
  char buf[4096];
  // Besides the head this may already bring some of the body, so n counts towards the total below.
  const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("Content-Length: 67108864"),
            std::string::npos);
  // The length is already announced and cannot be taken back once the file ends at 1 MiB.
  ASSERT_EQ(::truncate(file.c_str(), 1 << 20), 0);
  const std::string rest = c.read_all(10000);
  // The sum includes the head and is still smaller than the announced body, so the body was
  // certainly cut short.
  EXPECT_LT(static_cast<off_t>(rest.size()) + n, kSize);
  // With the length already sent, closing the connection is what tells the client that no more
  // will come.
  EXPECT_TRUE(c.closed_by_peer(1000));
  ::unlink(file.c_str());
}

// Trees where the static root itself is missing, a regular file, or has an index.
TEST(StaticRouteRoot, MissingRegularFileAndIndex) {
  struct Case {
    const char* name;
    // Builds the row's tree before the server starts; the rows for a missing root leave it empty.
    std::function<void(const TempDir&)> make;
    const char* target;
    int status;
    const char* body;
  };
  // The server has to start even without a static root. A root that is a regular file gives 500
  // when asked for itself, but a name below it is simply not found, as for any other file on the
  // way.
  const Case cases[] = {
      {"missing_root", [](const TempDir&) {}, "/static/", 404, "404 page not found\n"},
      {"missing_root_file", [](const TempDir&) {}, "/static/site.css", 404, "404 page not found\n"},
      {"root_is_a_file", [](const TempDir& d) { d.write("static", "x"); }, "/static/", 500,
       "http: attempting to traverse a non-directory\n"},
      {"below_root_file", [](const TempDir& d) { d.write("static", "x"); }, "/static/x", 404,
       "404 page not found\n"},
      {"root_index", [](const TempDir& d) { d.write("static/index.html", "<p>home</p>"); },
       "/static/", 200, "<p>home</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so it is destroyed after it and the tree outlives the process
    // that serves it.
    TempDir d;
    c.make(d);
    ServerProcess server(d.path());
    const auto r = fetch(server.port(), c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header("Last-Modified"), last_modified_of(d.path() + "/static/index.html"));
    } else {
      EXPECT_FALSE(r.has("Last-Modified"));
    }
  }
}

}  // namespace
