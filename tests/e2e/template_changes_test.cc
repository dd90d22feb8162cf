// Template files changed while the server holds their bytes and the page it
// rendered from them: each change is followed at once by a request, whose
// answer must be what a fresh read of the files gives. The servers first
// leave their templates alone past the settle time, so that the bytes they
// hold are the ones reused without a read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"
#include "support/unprivileged.h"

namespace {

using testing_support::Connection;
using testing_support::Response;
using testing_support::RunAs;
using testing_support::ServerProcess;
using testing_support::TempDir;

std::string base_with(const std::string& title_tag) {
  return "{{define \"base\"}}<" + title_tag + ">{{.Title}}</" + title_tag +
         ">{{block \"content\" .}}{{end}}{{end}}";
}
std::string index_with(const std::string& text) {
  return "{{define \"content\"}}<p>" + text + "</p>{{end}}";
}
std::string page_of(const std::string& title_tag, const std::string& text) {
  return "<" + title_tag + ">Velmora</" + title_tag + "><p>" + text + "</p>";
}

const char kConfirmA[] = R"(<p class="a">{{.Email}}</p>)";
const char kConfirmB[] = R"(<p class="b">{{.Email}}</p>)";

std::string without_date(const std::string& raw) {
  return std::regex_replace(raw, std::regex("Date: [^\r]*\r\n"), "");
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// One server over its own site, and a keep-alive connection to it: the
// requests of a row all reach the same loop, whose caches the row exercises.
struct Site {
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<Connection> conn;

  Site() {
    dir.write("templates/base.html", base_with("title"));
    dir.write("templates/index.html", index_with("aaaa"));
    dir.write("templates/partials/waitlist_confirmation.html", kConfirmA);
    testing_support::open_to_everyone(dir.path());
    server = std::make_unique<ServerProcess>(dir.path(), "", std::map<std::string, std::string>{},
                                             true, RunAs::kUnprivileged);
  }
  std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }
  Response send(const std::string& raw, bool head = false) {
    if (!conn) conn = std::make_unique<Connection>(server->port());
    conn->send(raw);
    auto r = conn->read_response(head);
    EXPECT_TRUE(r) << raw;
    if (!r || r->header("Connection") == "close") conn.reset();
    return r ? *r : Response{};
  }
  Response get(const std::string& method = "GET") {
    return send(method + " / HTTP/1.1\r\nHost: x\r\n\r\n", method == "HEAD");
  }
  Response signup(const std::string& email) {
    const std::string body = "email=" + email;
    return send(
        "POST /partials/waitlist HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Overwrites the file's bytes where they are: same inode, no truncation.
  void rewrite_in_place(const std::string& rel, const std::string& text) const {
    const int fd = ::open(path(rel).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
};

struct Row {
  const char* name;
  std::function<void(Site&)> run;  // the changes, each followed by a request, and the checks
};

void expect_page(Site& s, const std::string& body) {
  const Response r = s.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
}

void expect_failure(Site& s, const std::string& log_line, std::size_t times) {
  const Response r = s.get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  // The log line is written by the log's own thread, and may follow the answer.
  for (int waited = 0; waited < 5000 && count(s.server->log(), log_line) < times; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(count(s.server->log(), log_line), times) << s.server->log();
}

const Row kRows[] = {
    {"base_rewritten_in_place_300_times",
     [](Site& s) {
       for (int i = 0; i < 300; ++i) {
         const std::string tag = i % 2 == 0 ? "tItle" : "title";  // same size either way
         s.rewrite_in_place("templates/base.html", base_with(tag));
         expect_page(s, page_of(tag, "aaaa"));
         if (::testing::Test::HasFailure()) return;
       }
     }},
    {"index_rewritten_in_place_300_times",
     [](Site& s) {
       for (int i = 0; i < 300; ++i) {
         const std::string text(4, static_cast<char>('b' + i % 20));
         s.rewrite_in_place("templates/index.html", index_with(text));
         expect_page(s, page_of("title", text));
         if (::testing::Test::HasFailure()) return;
       }
     }},
    {"index_renamed_over",
     [](Site& s) {
       s.dir.write("templates/index.new", index_with("bbbb"));
       ASSERT_EQ(std::rename(s.path("templates/index.new").c_str(),
                             s.path("templates/index.html").c_str()),
                 0);
       expect_page(s, page_of("title", "bbbb"));
     }},
    {"index_unlinked_then_created",
     [](Site& s) {
       ASSERT_EQ(::unlink(s.path("templates/index.html").c_str()), 0);
       s.dir.write("templates/index.html", index_with("cccc"));
       expect_page(s, page_of("title", "cccc"));
     }},
    {"index_touched_only",
     [](Site& s) {
       ASSERT_EQ(::utimensat(AT_FDCWD, s.path("templates/index.html").c_str(), nullptr, 0), 0);
       expect_page(s, page_of("title", "aaaa"));
     }},
    {"index_chmod_000_and_back",
     [](Site& s) {
       const std::string line = "template error: open templates/index.html: permission denied\n";
       ASSERT_EQ(::chmod(s.path("templates/index.html").c_str(), 0), 0);
       expect_failure(s, line, 1);
       expect_failure(s, line, 2);
       ASSERT_EQ(::chmod(s.path("templates/index.html").c_str(), 0644), 0);
       expect_page(s, page_of("title", "aaaa"));
     }},
    {"base_removed_then_back",
     [](Site& s) {
       const std::string line =
           "template error: open templates/base.html: no such file or directory\n";
       ASSERT_EQ(::unlink(s.path("templates/base.html").c_str()), 0);
       expect_failure(s, line, 1);
       expect_failure(s, line, 2);
       s.dir.write("templates/base.html", base_with("title"));
       expect_page(s, page_of("title", "aaaa"));
     }},
    {"render_failure_never_kept",
     [](Site& s) {
       s.dir.write("templates/index.html", R"({{define "content"}}<p>{{.Title.X}}</p>{{end}})");
       expect_failure(s, "render error: ", 1);
       expect_failure(s, "render error: ", 2);
       s.dir.write("templates/index.html", index_with("dddd"));
       expect_page(s, page_of("title", "dddd"));
     }},
    {"confirmation_rewritten_in_place",
     [](Site& s) {
       EXPECT_EQ(s.signup("a%40b").body, R"(<p class="a">a@b</p>)");
       s.rewrite_in_place("templates/partials/waitlist_confirmation.html", kConfirmB);
       EXPECT_EQ(s.signup("c%40d").body, R"(<p class="b">c@d</p>)");
       s.rewrite_in_place("templates/partials/waitlist_confirmation.html", kConfirmA);
       EXPECT_EQ(s.signup("e%40f").body, R"(<p class="a">e@f</p>)");
     }},
};

TEST(TemplateChanges, EachAnswerIsAFreshRead) {
  std::vector<std::unique_ptr<Site>> sites;
  for (std::size_t i = 0; i < std::size(kRows); ++i) sites.push_back(std::make_unique<Site>());
  // Past the settle time, the bytes read next are held without further reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    SCOPED_TRACE(kRows[i].name);
    Site& s = *sites[i];
    expect_page(s, page_of("title", "aaaa"));
    EXPECT_EQ(s.signup("x%40y").body, R"(<p class="a">x@y</p>)");
    expect_page(s, page_of("title", "aaaa"));
    kRows[i].run(s);
    EXPECT_EQ(s.server->log().find("ERROR: "), std::string::npos) << s.server->log();
  }
}

// The page sent again from what was kept is the rendered answer byte for
// byte (but the Date), for a short page (Content-Length) and a long one
// (chunked), and a HEAD answered from it is the HEAD answered by a render.
TEST(TemplateChanges, KeptPageIsTheRenderedAnswer) {
  for (const std::size_t size : {std::size_t{10}, std::size_t{6000}}) {
    SCOPED_TRACE(size);
    Site s;
    s.dir.write("templates/index.html", index_with(std::string(size, 'k')));
    const Response head_first = s.get("HEAD");
    const Response rendered = s.get();
    const Response kept = s.get();
    const Response head_kept = s.get("HEAD");
    EXPECT_EQ(rendered.body, page_of("title", std::string(size, 'k')));
    EXPECT_EQ(rendered.chunked, size > 2048);
    EXPECT_EQ(without_date(kept.raw), without_date(rendered.raw));
    EXPECT_EQ(without_date(head_kept.raw), without_date(head_first.raw));
    EXPECT_EQ(head_kept.raw.find("\r\n\r\n") + 4, head_kept.raw.size()) << "no body after HEAD";
  }
}

// Once the templates have settled, a request for "/" reads nothing but the
// request: the read(2) calls of the server (syscr of its /proc/PID/io) grow
// by about one per request, where reading both templates would add two more.
TEST(TemplateChanges, SettledTemplatesAreNotRead) {
  Site s;
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const auto reads = [&s]() -> long long {
    std::ifstream io("/proc/" + std::to_string(s.server->pid()) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
      if (key == "syscr:") return value;
    }
    return -1;
  };
  expect_page(s, page_of("title", "aaaa"));
  expect_page(s, page_of("title", "aaaa"));
  const long long before = reads();
  ASSERT_GE(before, 0) << "no read accounting for the server";
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) expect_page(s, page_of("title", "aaaa"));
  // Each request costs the connection one or two reads of its socket (the
  // second, when the next request is not there yet, finds the socket empty);
  // reading the two templates again would add at least two more.
  EXPECT_LE(reads() - before, 2 * kRequests + 10);
}

}  // namespace
