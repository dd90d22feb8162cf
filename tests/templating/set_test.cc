// Building sets: how files and definitions join, file errors as the server logs
// them, the per-thread cache of load_files, and whole pages against golden files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/unprivileged.h"
#include "templating/template_set.h"

namespace templating {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

// One row builds a set from in-memory files in the given order and executes one template of it.
// The order matters, because a later definition can replace an earlier one and the first file
// gives the root.
struct SetCase {
  const char* name;
  Files files;
  const char* execute;  // template name; "" for the root template
  const char* want;     // output, or the error message
};

// A body of only white space and comments counts as empty. It never replaces a definition that has
// content, but it does define a name that has no other, so empty_definition_alone_is_defined
// prints its single space. The same rule covers a file's own text: in
// same_base_name_later_only_definitions the second x.html has only newlines outside its
// {{define}}, so "from a" stays. A block's default is an ordinary definition, so it loses to a
// later file and wins over an earlier one.
const SetCase kSetCases[] = {
    {"text_named_by_base_name", {{"templates/a/page.html", "x"}}, "page.html", "x"},
    {"path_is_not_a_name",
     {{"templates/a/page.html", "x"}},
     "templates/a/page.html",
     "template: no template \"templates/a/page.html\" is defined"},
    {"extension_is_kept",
     {{"page.html", "x"}},
     "page",
     "template: no template \"page\" is defined"},
    {"root_is_first_file",
     {{"t/base.html", "base:{{template \"c\"}}"},
      {"t/index.html", "index{{define \"c\"}}C{{end}}"}},
     "",
     "base:C"},
    {"definitions_join_across_files",
     {{"t/base.html", "{{define \"base\"}}[{{template \"content\" .}}]{{end}}"},
      {"t/index.html", "{{define \"content\"}}{{.Title}}{{end}}"}},
     "base",
     "[Velmora]"},
    {"base_in_second_file",
     {{"t/base.html", "{{define \"content\"}}c{{end}}"},
      {"t/index.html", "{{define \"base\"}}({{template \"content\"}}){{end}}"}},
     "base",
     "(c)"},
    {"later_definition_replaces",
     {{"t/base.html", "{{define \"x\"}}first{{end}}"},
      {"t/index.html", "{{define \"x\"}}second{{end}}"}},
     "x",
     "second"},
    {"later_empty_definition_keeps",
     {{"t/base.html", "{{define \"x\"}}first{{end}}"},
      {"t/index.html", "{{define \"x\"}} \n\t{{/* nothing */}} {{end}}"}},
     "x",
     "first"},
    {"empty_then_defined",
     {{"t/base.html", "{{define \"x\"}} {{end}}"},
      {"t/index.html", "{{define \"x\"}}second{{end}}"}},
     "x",
     "second"},
    {"empty_definition_alone_is_defined", {{"t/base.html", "{{define \"x\"}} {{end}}"}}, "x", " "},
    {"block_default_overridden_by_later_file",
     {{"t/base.html", "{{define \"base\"}}({{block \"content\" .}}default{{end}}){{end}}"},
      {"t/index.html", "{{define \"content\"}}page{{end}}"}},
     "base",
     "(page)"},
    {"block_default_in_later_file_replaces_earlier",
     {{"t/index.html", "{{define \"content\"}}page{{end}}"},
      {"t/base.html", "{{define \"base\"}}({{block \"content\" .}}default{{end}}){{end}}"}},
     "base",
     "(default)"},
    {"same_base_name_later_wins",
     {{"a/x.html", "from a"}, {"b/x.html", "from b"}},
     "x.html",
     "from b"},
    {"same_base_name_later_only_definitions",
     {{"a/x.html", "from a"}, {"b/x.html", "\n{{define \"y\"}}y{{end}}\n"}},
     "x.html",
     "from a"},
    {"same_file_empty_then_full",
     {{"t.html", "{{define \"x\"}} {{end}}{{define \"x\"}}full{{end}}"}},
     "x",
     "full"},
    {"same_file_full_then_empty",
     {{"t.html", "{{define \"x\"}}full{{end}}{{define \"x\"}}{{end}}"}},
     "x",
     "full"},
};

TEST(TemplateSet, DefinitionsJoinByName) {
  for (const auto& c : kSetCases) {
    SCOPED_TRACE(c.name);
    auto set = TemplateSet::parse_sources(c.files);
    // The build succeeds even in the rows that want an error: asking for a name that no file
    // defines fails only at execution.
    ASSERT_TRUE(set) << set.error().message;
    std::string out;
    const Record data{{"Title", "Velmora"}};
    // An empty name in the row selects the root template, which is the one named after the first
    // file.
    auto r = std::string(c.execute).empty() ? set->execute_root(data, out)
                                            : set->execute(c.execute, data, out);
    // Output and error message share one column, so a row that fails unexpectedly shows its
    // message in place of the output.
    EXPECT_EQ(r ? out : r.error().message, c.want);
  }
}

// An empty list would leave the set without a root, so both ways of building refuse it, with the
// same token.
TEST(TemplateSet, NoFiles) {
  auto a = TemplateSet::parse_sources({});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().token, "templating.no_files");
  auto b = TemplateSet::parse_files({});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().token, "templating.no_files");
}

// Runs each test in a fresh working directory, so paths read as the server's do.
class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the path needs a writable buffer of its own. The
    // name it made is copied to dir_ only after the call.
    std::string tmpl = (fs::temp_directory_path() / "velmora-templating-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    // The working directory belongs to the whole process, so tests of this class can't share a
    // process with others running at the same time.
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored before the removal, so the process is not left in a directory
    // that no longer exists and the next test starts from the usual place.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Replaces the whole file and creates missing parent directories. The stream is a temporary that
  // is destroyed at the end of its statement, so the bytes are flushed and the file closed before
  // a test loads it. Binary mode keeps newlines as given.
  static void write(const std::string& path, const std::string& text) {
    const fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path dir_;
  fs::path old_;
};

// `paths` go to the build exactly as written, and `code`, `token` and `message` are compared in
// full.
struct FileErrorCase {
  const char* name;
  Files present;  // files written before the build
  std::vector<std::string> paths;
  base::Errc code;
  const char* token;
  const char* message;
};

// Failures to open or read name the path as the caller gave it, down to the "./" and "//" of
// path_as_given, while parse errors name only the base name. In the directory row, inner.html is
// there only so that templates/x exists as a directory; the failure comes from reading it, hence
// the token templating.read.
const FileErrorCase kFileErrors[] = {
    {"no_templates_directory",
     {},
     {"templates/base.html", "templates/index.html"},
     base::Errc::kNotFound,
     "templating.open",
     "open templates/base.html: no such file or directory"},
    {"second_file_missing",
     {{"templates/base.html", "b"}},
     {"templates/base.html", "templates/index.html"},
     base::Errc::kNotFound,
     "templating.open",
     "open templates/index.html: no such file or directory"},
    {"directory",
     {{"templates/x/inner.html", "i"}},
     {"templates/x"},
     base::Errc::kIo,
     "templating.read",
     "read templates/x: is a directory"},
    {"parse_error_names_base_name",
     {{"templates/base.html", "a\nb\n{{if .X}}"}},
     {"templates/base.html"},
     base::Errc::kInvalidInput,
     "templating.parse",
     "template: base.html:3: {{if}} has no matching {{end}}"},
    // The broken first file ends the build before the missing second is read.
    {"first_failure_ends_build",
     {{"templates/base.html", "{{end}}"}},
     {"templates/base.html", "templates/missing.html"},
     base::Errc::kInvalidInput,
     "templating.parse",
     "template: base.html:1: unexpected {{end}}"},
    {"path_as_given",
     {},
     {"./templates//base.html"},
     base::Errc::kNotFound,
     "templating.open",
     "open ./templates//base.html: no such file or directory"},
};

TEST_F(TemplateFiles, ErrorsNameTheFileAsGiven) {
  for (const auto& c : kFileErrors) {
    SCOPED_TRACE(c.name);
    // Files of the row before would otherwise remain and could satisfy a path that this row
    // expects to be missing. Removing a directory that isn't there is no error, which covers the
    // first row.
    fs::remove_all("templates");
    for (const auto& [path, text] : c.present) write(path, text);
    auto set = TemplateSet::parse_files(c.paths);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, c.code);
    EXPECT_EQ(set.error().token, c.token);
    EXPECT_EQ(set.error().message, c.message);
    // load_files fails in exactly the same way.
    auto cached = load_files(c.paths);
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error().token, c.token);
    EXPECT_EQ(cached.error().message, c.message);
  }
}

// Run as a user whom the bits bind, even when the tests run as root; the
// readable file beside it shows the directories themselves are open to them.
TEST_F(TemplateFiles, UnreadableFile) {
  write("templates/base.html", "x");
  write("templates/index.html", "y");
  // mkdtemp makes a directory that only its owner may enter, so without this the other user could
  // not reach either file and both builds would fail.
  testing_support::open_to_everyone(dir_.string());
  ASSERT_EQ(::chmod("templates/base.html", 0), 0);
  // Returns a function instead of building at once, so that the parse happens inside
  // run_unprivileged, under the other user's rights. The captured pointer stays valid because the
  // callers pass string literals.
  const auto build = [](const char* path) {
    return [path] {
      auto set = TemplateSet::parse_files({path});
      return set ? std::string("built") : set.error().message;
    };
  };
  EXPECT_EQ(testing_support::run_unprivileged(build("templates/index.html")), "built");
  EXPECT_EQ(testing_support::run_unprivileged(build("templates/base.html")),
            "open templates/base.html: permission denied");
}

TEST_F(TemplateFiles, ReadsFilesRelativeToTheWorkingDirectory) {
  write("templates/base.html",
        "{{define \"base\"}}<h1>{{.Title}}</h1>{{template \"content\" .}}{{end}}");
  write("templates/index.html", "{{define \"content\"}}<p>{{.Title}}</p>{{end}}");
  auto set = TemplateSet::parse_files({"templates/base.html", "templates/index.html"});
  ASSERT_TRUE(set) << set.error().message;
  // The root takes the base name of the first file, even though that file holds nothing but a
  // definition called "base".
  EXPECT_EQ(set->root_name(), "base.html");
  std::string out;
  ASSERT_TRUE(set->execute("base", Record{{"Title", "Velmora"}}, out));
  EXPECT_EQ(out, "<h1>Velmora</h1><p>Velmora</p>");
}

TEST_F(TemplateFiles, LoadFilesReusesOnlyIdenticalBytes) {
  const std::vector<std::string> paths{"templates/base.html", "templates/index.html"};
  write("templates/base.html", "{{define \"base\"}}[{{template \"content\" .}}]{{end}}");
  write("templates/index.html", "{{define \"content\"}}one{{end}}");
  // Gives the error message when execution fails, so a comparison with the expected text shows the
  // cause.
  const auto render = [](const TemplateSet& s) {
    std::string out;
    auto r = s.execute("base", Record{}, out);
    return r ? out : r.error().message;
  };

  auto first = load_files(paths);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(render(**first), "[one]");
  auto again = load_files(paths);
  ASSERT_TRUE(again);
  // Addresses are compared because equal output would prove nothing: a set parsed again from the
  // same bytes would print the same.
  EXPECT_EQ(again->get(), first->get()) << "unchanged bytes reuse the set";

  // Same size, other bytes: seen on the next call.
  write("templates/index.html", "{{define \"content\"}}two{{end}}");
  auto edited = load_files(paths);
  ASSERT_TRUE(edited);
  EXPECT_NE(edited->get(), first->get());
  // "one" and "two" have the same length, so a cache that looked only at the file size would still
  // print [one].
  EXPECT_EQ(render(**edited), "[two]");

  // A broken edit fails as parse_files does; fixing it works again.
  write("templates/index.html", "{{define \"content\"}}two");
  auto broken = load_files(paths);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "template: index.html:1: {{define}} has no matching {{end}}");
  write("templates/index.html", "{{define \"content\"}}two{{end}}");
  auto fixed = load_files(paths);
  ASSERT_TRUE(fixed);
  // The bytes are those of the edit before the break. Only the output is checked, not whether the
  // earlier set comes back.
  EXPECT_EQ(render(**fixed), "[two]");

  // Another list of paths is another set.
  auto other = load_files({"templates/index.html"});
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), fixed->get());
  // Loading the other list in between has not pushed out the set of the first one, so the cache
  // holds more than one list at a time.
  EXPECT_EQ(load_files(paths)->get(), fixed->get());
}

// The cached bytes are compared piece by piece as the file is read (pieces of
// 64 KiB): an edit anywhere, one that only shortens or lengthens the file,
// and one past the first piece all show on the next call.
TEST_F(TemplateFiles, LoadFilesSeesEveryKindOfEdit) {
  // 70000 bytes are one full piece of 65536 and 4464 bytes of a second.
  const std::string pad(70000, 'p');  // longer than one piece of the read
  struct Case {
    const char* name;
    std::string before, after;
  };
  // In the shortened and cut rows the bytes that remain all match the cached ones, so only the
  // early end gives the edit away. cut_at_the_first_piece leaves exactly 65536 bytes: the first
  // piece matches in full and the difference shows only when the next read finds nothing. In
  // "lengthened" the cached text is a prefix of the new file.
  const Case cases[] = {
      {"shortened", "abcdef", "abc"},
      {"lengthened", "abc", "abcdef"},
      {"first_byte", "xbc", "ybc"},
      {"last_byte_of_a_long_file", pad + "x", pad + "y"},
      {"cut_inside_the_second_piece", pad + "tail", pad},
      {"cut_at_the_first_piece", pad, pad.substr(0, 65536)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> paths{"templates/page.html"};
    // Loads the file again on each call, so the cache is consulted each time. The texts contain no
    // actions, so the output must equal the file byte for byte.
    const auto render = [&paths] {
      auto set = load_files(paths);
      if (!set) return set.error().message;
      std::string out;
      auto r = (*set)->execute_root(Record{}, out);
      return r ? out : r.error().message;
    };
    write("templates/page.html", c.before);
    // This call also puts the old bytes in the cache; without it the edit below would be a first
    // load and test nothing. Comparing inside EXPECT_TRUE keeps the long strings out of a failure
    // message.
    EXPECT_TRUE(render() == c.before);
    write("templates/page.html", c.after);
    EXPECT_TRUE(render() == c.after) << "the edit did not show";
  }
}

// Gives an empty string when the file can't be opened, which then shows as a mismatch with the
// page. Binary mode leaves the bytes untouched, since the comparison is exact.
std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(VELMORA_TESTDATA) + "/templating/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GoldenPages, HomePage) {
  const std::string dir = std::string(VELMORA_TESTDATA) + "/templating/page/";
  auto set = TemplateSet::parse_files({dir + "base.html", dir + "index.html"});
  ASSERT_TRUE(set) << set.error().message;
  // The second Nav entry carries a javascript: address and a label with markup, so one page
  // exercises ordinary and hostile values in the same loop.
  const Record data{
      {"Title", "Velmora"},
      {"Version", 3},
      {"Accent", "#1d4ed8"},
      {"Nav", Value::List{Record{{"Href", "#features"}, {"Label", "Features"}},
                          Record{{"Href", "javascript:alert(1)"}, {"Label", "<Bad>"}}}},
  };
  std::string out;
  auto r = set->execute("base", data, out);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out, read_testdata("page/expected.html"));
}

TEST(GoldenPages, ConfirmationWithHostileAddress) {
  auto set = TemplateSet::parse_files(
      {std::string(VELMORA_TESTDATA) + "/templating/page/confirmation.html"});
  ASSERT_TRUE(set) << set.error().message;
  std::string out;
  // The value first closes a double-quoted attribute and its tag and then opens a script, so it
  // would change the page's structure wherever it was printed raw. Its '+' and '@' are characters
  // that a URL and an HTML attribute may treat differently.
  auto r =
      set->execute_root(Record{{"Email", "ada+1@example.com\"><script>alert(1)</script>"}}, out);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out, read_testdata("page/confirmation.expected.html"));
}

}  // namespace
}  // namespace templating
