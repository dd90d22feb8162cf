// When load_files reads a file again: only when its identity changed, or when
// the bytes held were taken too soon after the file's last change to tell a
// same-tick rewrite apart. Whether a call read the file is seen in the bytes
// this process has read (rchar of /proc/self/io).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "templating/template_set.h"

namespace templating {
namespace {

using testing_support::TempDir;
constexpr std::chrono::nanoseconds kNoSettle{0};

// The read(2) calls this process has made (syscr of /proc/self/io), read
// with one call of its own, or -1 when the kernel does not account them.
long long reads_so_far() {
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "syscr: ");
  return at == nullptr ? -1 : std::strtoll(at + 7, nullptr, 10);
}

// Whether `f` made a read(2) call, beside those of the accounting itself.
bool reads(const std::function<void()>& f) {
  const long long a = reads_so_far();
  const long long b = reads_so_far();
  f();
  const long long c = reads_so_far();
  return c - b > b - a;
}

class LoadFiles : public ::testing::Test {
 public:
  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  // Overwrites the file's bytes where they are: same inode, no truncation.
  void rewrite_in_place(const std::string& rel, const std::string& text) const {
    const int fd = ::open(path(rel).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // Sets the file's mtime an hour back, so that a rewrite is sure to move it.
  void age(const std::string& rel) const {
    const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), old, 0), 0);
  }
  // Renders the set of `rels` (root template) and notes whether the call read a file.
  std::string render(const std::vector<std::string>& rels, std::chrono::nanoseconds settle,
                     bool* read = nullptr) const {
    std::vector<std::string> paths;
    for (const auto& r : rels) paths.push_back(path(r));
    base::Result<std::shared_ptr<const TemplateSet>> set = base::make_error("unset");
    const bool did_read = reads([&] { set = load_files(paths, {}, settle); });
    if (read != nullptr) *read = did_read;
    if (!set) return set.error().message;
    std::string out;
    auto r = (*set)->execute_root(Record{}, out);
    return r ? out : r.error().message;
  }

  TempDir dir_;
};

TEST_F(LoadFiles, UnchangedSettledFileIsNotRead) {
  ASSERT_GE(reads_so_far(), 0) << "no read accounting in /proc/self/io";
  dir_.write("page.html", "one");
  bool read = false;
  EXPECT_EQ(render({"page.html"}, kNoSettle, &read), "one");
  EXPECT_TRUE(read);
  EXPECT_EQ(render({"page.html"}, kNoSettle, &read), "one");
  EXPECT_FALSE(read) << "an unchanged identity reuses the bytes";
  // Under the default settle time a file written a moment ago is read every time.
  EXPECT_EQ(render({"page.html"}, kSettleTime, &read), "one");
  EXPECT_TRUE(read);
}

// Every change that moves the identity is read on the next call, even when
// the bytes held were taken long after the previous change.
TEST_F(LoadFiles, ChangedIdentityIsReadAgain) {
  struct Change {
    const char* name;
    std::function<void(const LoadFiles&)> apply;
    const char* want;
  };
  const Change kChanges[] = {
      {"same_size_in_place", [](const LoadFiles& t) { t.rewrite_in_place("page.html", "TWO"); },
       "TWO"},
      {"rename_over",
       [](const LoadFiles& t) {
         t.dir_.write("new.html", "TWO");
         t.age("new.html");
         ASSERT_EQ(std::rename(t.path("new.html").c_str(), t.path("page.html").c_str()), 0);
       },
       "TWO"},
      {"unlink_then_create",
       [](const LoadFiles& t) {
         ASSERT_EQ(::unlink(t.path("page.html").c_str()), 0);
         t.dir_.write("page.html", "TWO");
         t.age("page.html");
       },
       "TWO"},
      {"touched_only",
       [](const LoadFiles& t) {
         ASSERT_EQ(::utimensat(AT_FDCWD, t.path("page.html").c_str(), nullptr, 0), 0);
       },
       "two"},
      {"removed", [](const LoadFiles& t) { ASSERT_EQ(::unlink(t.path("page.html").c_str()), 0); },
       nullptr},
      {"made_a_directory",
       [](const LoadFiles& t) {
         ASSERT_EQ(::unlink(t.path("page.html").c_str()), 0);
         t.dir_.mkdir("page.html");
       },
       nullptr},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("page.html"));
    dir_.write("page.html", "two");
    age("page.html");
    ASSERT_EQ(render({"page.html"}, kNoSettle), "two");
    bool read = true;
    ASSERT_EQ(render({"page.html"}, kNoSettle, &read), "two");
    ASSERT_FALSE(read);
    c.apply(*this);
    // What a fresh parse_files gives, on this call and the next.
    auto fresh = TemplateSet::parse_files({path("page.html")});
    std::string want = c.want != nullptr ? c.want : "";
    if (c.want == nullptr) {
      ASSERT_FALSE(fresh);
      want = fresh.error().message;
    }
    EXPECT_EQ(render({"page.html"}, kNoSettle), want);
    EXPECT_EQ(render({"page.html"}, kNoSettle), want);
  }
}

// Points the symbolic link `link` at `target` in one step (rename over it).
void point_link(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
  ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0);
}

// The link a switch between look-up and open points back at a.html, once.
std::string switch_back_link;
void switch_back(const std::string& path) {
  if (path != switch_back_link) return;
  point_link(switch_back_link, "a.html");
  switch_back_link.clear();
}

// A link switched from a.html to b.html and back between a file's look-up
// and its open gives a.html's bytes with b.html's identity. Kept with that
// identity, a.html's bytes were served for good once the link named b.html.
TEST_F(LoadFiles, FileSwitchedBetweenLookUpAndOpenIsReadAgain) {
  dir_.write("a.html", "A");
  dir_.write("b.html", "B");
  age("a.html");
  age("b.html");
  point_link(path("page.html"), "a.html");
  ASSERT_EQ(render({"page.html"}, kNoSettle), "A");

  point_link(path("page.html"), "b.html");
  switch_back_link = path("page.html");
  detail::after_look_up = switch_back;
  const std::string during = render({"page.html"}, kNoSettle);
  detail::after_look_up = nullptr;
  ASSERT_TRUE(switch_back_link.empty()) << "the file was not read after its look-up";
  EXPECT_EQ(during, "A") << "the link named a.html when it was opened";

  point_link(path("page.html"), "b.html");
  EXPECT_EQ(render({"page.html"}, kNoSettle), "B");
  bool read = true;
  EXPECT_EQ(render({"page.html"}, kNoSettle, &read), "B");
  EXPECT_FALSE(read) << "bytes read with a matching identity are kept";
}

// Two same-size rewrites within one tick of the file system clock can leave
// the identity as it was; only the settle time keeps them apart. Each of a few
// hundred rewrites in a tight loop, of both files of a set, shows on the next call.
TEST_F(LoadFiles, RewritesInATightLoopAllShow) {
  const auto base = [](char c) {
    return std::string(R"({{define "base"}}[)") + c + "]{{template \"c\"}}{{end}}";
  };
  const auto index = [](char c) { return std::string(R"({{define "c"}}()") + c + "){{end}}"; };
  const std::vector<std::string> paths{path("base.html"), path("index.html")};
  const auto run = [&paths] {
    auto set = load_files(paths);
    if (!set) return set.error().message;
    std::string out;
    auto r = (*set)->execute("base", Record{}, out);
    return r ? out : r.error().message;
  };
  char b = '0', i = '0';
  dir_.write("base.html", base(b));
  dir_.write("index.html", index(i));
  ASSERT_EQ(run(), "[0](0)");
  for (int round = 1; round <= 300; ++round) {
    SCOPED_TRACE(round);
    b = static_cast<char>('0' + round % 10);
    rewrite_in_place("base.html", base(b));
    ASSERT_EQ(run(), std::string("[") + b + "](" + i + ")");
    i = static_cast<char>('a' + round % 26);
    rewrite_in_place("index.html", index(i));
    ASSERT_EQ(run(), std::string("[") + b + "](" + i + ")");
  }
}

}  // namespace
}  // namespace templating
