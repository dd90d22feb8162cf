// Execution: the language on plain text, run-time failures and what they leave
// in the output, and concurrent use of one set.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "templating/template_set.h"

namespace templating {
namespace {

// The tables below rely on what is absent as well as on what is here: .Nope and .Missing must stay
// undefined to stand for missing values. Scores lists "bob" before "amy", so a range that follows
// insertion order instead of key order would show.
Record data() {
  return Record{
      {"Title", "Velmora"},
      {"Empty", ""},
      {"Zero", 0},
      {"N", 3},
      {"T", true},
      {"F", false},
      {"Items", Value::List{"a", "b", "c"}},
      {"NoItems", Value::List{}},
      {"User", Record{{"Name", "Ada"}, {"Tags", Value::List{"x", "y"}}}},
      {"Scores", Record{{"bob", 2}, {"amy", 1}}},
  };
}

// Turns every outcome into one string, so that a table row can state it. A failed run gives the
// output so far, then "|error: " and the message, which lets a single comparison check both.
std::string render(const std::string& src, const Value& d = data()) {
  auto set = TemplateSet::parse_sources({{"t.html", src}});
  if (!set) return "parse error: " + set.error().message;
  std::string out;
  auto r = set->execute_root(d, out);
  if (!r) return out + "|error: " + r.error().message;
  return out;
}

struct RenderCase {
  const char* name;
  const char* src;
  const char* want;
};

const RenderCase kLanguage[] = {
    // Values and fields.
    {"field", "{{.Title}}", "Velmora"},
    {"missing_key", "[{{.Nope}}]", "[]"},
    {"nested_field", "{{.User.Name}}", "Ada"},
    {"field_of_missing", "[{{.Nope.Deeper}}]", "[]"},
    {"ints_and_bools", "{{.N}} {{.Zero}} {{.T}} {{.F}}", "3 0 true false"},
    {"top_level_data", "{{range .Items}}{{$.Title}}{{end}}", "VelmoraVelmoraVelmora"},
    {"paren_field", "{{(.User).Name}}", "Ada"},
    // Literals.
    {"string_escapes", "{{\"a\\tb\\u00e9\\x41\\101\\\"\"}}",
     "a\tb\xC3\xA9"
     "AA&#34;"},
    {"raw_string", "{{`a\\n{{b}}`}}", "a\\n{{b}}"},
    {"numbers", "{{-4}} {{+5}} {{0}}", "-4 5 0"},
    {"booleans", "{{true}} {{false}}", "true false"},
    // Conditions: false, 0, "", empty lists and missing are false.
    {"truth",
     "{{if .F}}F{{end}}{{if .Zero}}0{{end}}{{if .Empty}}E{{end}}{{if .NoItems}}L{{end}}"
     "{{if .Nope}}M{{end}}{{if .T}}t{{end}}{{if .N}}n{{end}}{{if .Items}}i{{end}}"
     "{{if .User}}u{{end}}{{if \"0\"}}s{{end}}",
     "tnius"},
    {"else_if_chain", "{{if .F}}1{{else if .Zero}}2{{else if .N}}3{{else}}4{{end}}", "3"},
    {"else_chain_falls_through", "{{if .F}}1{{else if .Zero}}2{{else}}4{{end}}", "4"},
    {"else_with", "{{if .F}}1{{else with .User}}{{.Name}}{{end}}", "Ada"},
    {"with_sets_dot", "{{with .User}}{{.Name}}{{end}}", "Ada"},
    {"with_else", "{{with .Nope}}x{{else}}none {{.Title}}{{end}}", "none Velmora"},
    // Ranges.
    {"range_list", "{{range .Items}}[{{.}}]{{end}}", "[a][b][c]"},
    {"range_index_and_element", "{{range $i, $e := .Items}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
    {"range_one_variable", "{{range $e := .Items}}{{$e}}{{end}}", "abc"},
    {"range_map_by_key", "{{range $k, $v := .Scores}}{{$k}}:{{$v}} {{end}}", "amy:1 bob:2 "},
    {"range_map_values", "{{range .Scores}}{{.}}{{end}}", "12"},
    {"range_else_empty", "{{range .NoItems}}x{{else}}empty{{end}}", "empty"},
    {"range_missing", "{{range .Nope}}x{{else}}none{{end}}", "none"},
    {"range_nested", "{{range .Items}}{{range $.User.Tags}}{{.}}{{end}}{{end}}", "xyxyxy"},
    // Variables.
    {"declare_and_assign", "{{$x := .Title}}{{$x}} {{$x = .N}}{{$x}}", "Velmora 3"},
    {"assign_in_block_is_seen_after", "{{$x := 1}}{{if .T}}{{$x = 2}}{{end}}{{$x}}", "2"},
    {"inner_declaration_shadows", "{{$x := 1}}{{if .T}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
    {"if_declaration", "{{if $n := len .Items}}{{$n}}{{end}}", "3"},
    {"variable_field", "{{$u := .User}}{{$u.Name}}", "Ada"},
    // Functions.
    {"not", "{{not .F}} {{not .Title}}", "true false"},
    {"and_returns_deciding_value", "{{and .T .Title}} [{{and .Empty .Title}}]", "Velmora []"},
    {"or_returns_deciding_value", "{{or .Empty .Zero \"default\"}} {{or .Nope .F}}",
     "default false"},
    // (len .N) would fail; and/or stop before it.
    {"and_or_short_circuit", "{{or .T (len .N)}} {{and .F (len .N)}}", "true false"},
    {"eq_any_of", "{{eq .Title \"x\" \"Velmora\"}} {{eq .N 4 5}}", "true false"},
    {"eq_kinds", "{{eq .T true}} {{eq .N 3}} {{eq .Nope .Missing}} {{eq .Nope \"\"}}",
     "true true true false"},
    {"ne", "{{ne .Title \"Velmora\"}} {{ne .N 4}}", "false true"},
    {"len", "{{len .Title}} {{len .Items}} {{len .Scores}} {{len .Nope}} {{len \"\\u00e9\"}}",
     "7 3 2 0 2"},
    {"nested_calls", "{{if and (eq (len .Items) 3) (not .F)}}yes{{end}}", "yes"},
    // Templates.
    {"template_with_data", "{{define \"n\"}}({{.Name}}){{end}}{{template \"n\" .User}}", "(Ada)"},
    {"template_without_data", "{{define \"n\"}}[{{.}}]{{end}}{{template \"n\"}}", "[]"},
    {"template_own_dollar", "{{define \"n\"}}{{$.Name}}{{end}}{{template \"n\" .User}}", "Ada"},
    {"block_default", "a{{block \"b\" .}}({{.Title}}){{end}}z", "a(Velmora)z"},
    {"recursion",
     "{{define \"r\"}}{{.Name}}{{range .Kids}}({{template \"r\" .}}){{end}}{{end}}"
     "{{template \"r\" .Tree}}",
     "root(a(b))(c)"},
    // Comments and trimming.
    {"comment_dropped", "a{{/* note {{.Title}} */}}b", "ab"},
    {"comment_multiline", "a{{/* one\ntwo */}}b", "ab"},
    {"trim_both_sides", "a \n\t{{- .Title -}} \n b", "aVelmorab"},
    {"trim_comment", "a  {{- /* c */ -}}  b", "ab"},
    {"trim_needs_space", "{{-3}} {{3 -}} x", "-3 3x"},
    {"newlines_inside_action", "{{if\n  .T\n}}y{{end}}", "y"},
};

TEST(Execute, Language) {
  // The tree is added to a copy used by this test alone. The leaves "b" and "c" have no Kids key,
  // and ranging over a missing value does nothing, which is what ends the recursion.
  Record d = data();
  d["Tree"] = Record{
      {"Name", "root"},
      {"Kids", Value::List{Record{{"Name", "a"}, {"Kids", Value::List{Record{{"Name", "b"}}}}},
                           Record{{"Name", "c"}}}}};
  for (const auto& c : kLanguage) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.src, d), c.want) << c.src;
  }
}

struct FailureCase {
  const char* name;
  const char* src;
  const char* want;  // output, then "|error: " and the message
};

const FailureCase kRunFailures[] = {
    {"field_of_string", "<p>\n  {{.Title.Size}}</p>",
     "<p>\n  |error: template: t.html:2:3: in template \"t.html\", action {{.Title.Size}}: "
     "cannot read field Size of a string"},
    {"print_list", "a{{.Items}}b",
     "a|error: template: t.html:1:2: in template \"t.html\", action {{.Items}}: cannot print a "
     "list"},
    {"print_map", "{{.}}",
     "|error: template: t.html:1:1: in template \"t.html\", action {{.}}: "
     "cannot print a map"},
    {"range_over_string", "x{{range .Title}}{{end}}",
     "x|error: template: t.html:1:2: in template \"t.html\", action {{range .Title}}: "
     "cannot range over a string"},
    {"compare_kinds", "{{if eq .N \"3\"}}{{end}}",
     "|error: template: t.html:1:1: in template \"t.html\", action {{if eq .N \"3\"}}: "
     "cannot compare an integer with a string"},
    {"compare_list", "{{eq .Items .Items}}",
     "|error: template: t.html:1:1: in template \"t.html\", action {{eq .Items .Items}}: "
     "cannot compare a list"},
    {"len_of_int", "{{len .N}}",
     "|error: template: t.html:1:1: in template \"t.html\", action {{len .N}}: len of an integer"},
    {"failure_in_callee_names_callee",
     "{{define \"row\"}}\n<td>{{.Name.X}}</td>{{end}}<tr>{{template \"row\" .User}}</tr>",
     "<tr>\n<td>|error: template: t.html:2:5: in template \"row\", action {{.Name.X}}: "
     "cannot read field X of a string"},
};

// What was written before the failing action stays and nothing after it is added, so print_list
// leaves "a" and never reaches "b".
TEST(Execute, RunTimeFailuresKeepTheOutputSoFar) {
  for (const auto& c : kRunFailures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.src), c.want);
  }
}

TEST(Execute, RecursionIsBounded) {
  // The source calls "loop" once, and "loop" then calls itself without a condition, so only the
  // depth limit can stop it.
  auto set = TemplateSet::parse_sources(
      {{"t.html", "{{define \"loop\"}}x{{template \"loop\" .}}{{end}}{{template \"loop\" .}}"}},
      Limits{.max_nesting = 200, .max_call_depth = 5});
  ASSERT_TRUE(set);
  std::string out;
  auto r = set->execute_root(Value(), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token, "templating.exec");
  // The position is that of the inner call: {{define "loop"}} takes 17 columns and the x one more,
  // so the call starts at column 19.
  EXPECT_EQ(
      r.error().message,
      "template: t.html:1:19: in template \"loop\", action {{template \"loop\" .}}: templates "
      "nested deeper than 5 calls");
  // Calls one to five each print an x, and the sixth is refused before it prints.
  EXPECT_EQ(out, "xxxxx");
}

TEST(Execute, NamedAndRootTemplates) {
  auto set = TemplateSet::parse_sources(
      {{"templates/base.html", "root {{template \"x\" .}}{{define \"x\"}}[{{.Title}}]{{end}}"}});
  ASSERT_TRUE(set);
  // The root template keeps the file's extension in its name and loses its directory, so
  // "base.html" exists and "base" does not.
  EXPECT_EQ(set->root_name(), "base.html");
  EXPECT_TRUE(set->has("x"));
  EXPECT_FALSE(set->has("base"));
  // The two executions below share this string, so the leading '>' and the joined results show
  // that each one appends. The define inside the file prints nothing where it stands; its body
  // appears only through the call.
  std::string out = ">";
  ASSERT_TRUE(set->execute("x", Record{{"Title", "Velmora"}}, out));
  ASSERT_TRUE(set->execute_root(Record{{"Title", "V"}}, out));
  EXPECT_EQ(out, ">[Velmora]root [V]");

  auto missing = set->execute("base", Record{}, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, base::Errc::kNotFound);
  EXPECT_EQ(missing.error().token, "templating.undefined");
  EXPECT_EQ(missing.error().message, "template: no template \"base\" is defined");
  // A name that isn't defined leaves the caller's string as it was.
  EXPECT_EQ(out, ">[Velmora]root [V]");
}

// One set, shared const by many threads, each first execution racing to
// compute the escaped form.
TEST(Execute, ConcurrentExecutionOfASharedSet) {
  // The "content" that index.html defines takes the place of the empty default in the block of
  // base.html, so the script element in the expected output comes from the second source.
  auto set = TemplateSet::parse_sources(
      {{"base.html",
        "{{define \"base\"}}<title>{{.Title}}</title><a href=\"/{{.Title}}\">"
        "{{block \"content\" .}}{{end}}</a>{{end}}"},
       {"index.html", "{{define \"content\"}}<script>var t = {{.Title}};</script>{{end}}"}});
  ASSERT_TRUE(set);
  // The threads go through a const reference, so whatever is computed at first use has to happen
  // inside a const member function and be synchronised there.
  const TemplateSet& shared = *set;
  const std::string want =
      "<title>V&lt;m</title><a href=\"/V%3Cm\"><script>var t = \"V\\u003cm\";</script></a>";
  std::vector<std::thread> threads;
  // One counter for each thread, sized before any thread starts. Each thread writes only its own
  // element, so no lock is needed; a std::vector<bool> would not allow this, since its elements
  // share bytes.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The references
    // stay valid because the threads are joined before this scope ends.
    threads.emplace_back([&shared, &want, &wrong, t] {
      for (int i = 0; i < 200; ++i) {
        std::string out;
        const bool ok = static_cast<bool>(shared.execute("base", Record{{"Title", "V<m"}}, out));
        // The threads only count failures, and the one assertion on them runs in the main thread.
        if (!ok || out != want) ++wrong[t];
      }
    });
  }
  // Joining has to come before the counters are read, as it is what makes the threads' writes
  // visible here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// A paced execution produces exactly what execute() produces, in pieces that
// stay near the flush mark however long the template's text, its printed
// values and its loops are, and keeps what came before a failure.
TEST(Execution, PiecesJoinToTheWholeOutputAndStayBounded) {
  // The repeated unit is 8 bytes long and ends in an unfinished percent escape, with U+2028 in the
  // middle. Cuts in the value can therefore fall inside sequences that the escapers treat as one.
  std::string big;
  while (big.size() < 100000) big += "a+<\xE2\x80\xA8%4";
  Value::List rows;
  // Many short prints, so that the output passes the flush mark through the loop and not through
  // any single value.
  for (int i = 0; i < 3000; ++i) rows.emplace_back(i);
  const Value d(Record{{"Big", big}, {"Rows", rows}, {"Title", "Velmora"}});
  struct Case {
    const char* name;
    std::string src;
    const char* error;  // the failure the run ends with, if any
  };
  // Each row makes the output long in a different way: by printed values, by the template's own
  // text, by calls in a loop, and by a long prefix before a failure.
  const Case cases[] = {
      {"value_in_attribute_and_text", R"(<p title="{{.Big}}">{{.Big}}</p>)", nullptr},
      {"value_in_script_and_url", R"(<script>var s = '{{.Big}}';</script><a href="/x?q={{.Big}}">)",
       nullptr},
      {"long_text", std::string(50000, 't') + "{{.Title}}" + std::string(30000, 'u'), nullptr},
      {"calls_in_a_loop",
       R"({{define "row"}}<li>{{.}}</li>{{end}}<ul>{{range .Rows}}{{template "row" .}}{{end}}</ul>)",
       nullptr},
      {"fails_after_a_long_prefix", "<p>{{.Big}}</p>{{if .Title.X}}{{end}}",
       "cannot read field X of a string"},
  };
  constexpr std::size_t kFlushAt = 4096;
  constexpr std::size_t kMostOver = 16384;  // a slice of text or of an escaped value
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = TemplateSet::parse_sources({{"t.html", c.src}});
    ASSERT_TRUE(set) << set.error().text();
    std::string whole;
    // The unpaced run gives the reference, which in the failing row is the output up to the
    // failure.
    const auto r = set->execute_root(d, whole);
    ASSERT_EQ(r.has_value(), c.error == nullptr);

    auto run = set->start_root(d, kFlushAt);
    ASSERT_TRUE(run);
    std::string joined;
    std::size_t pieces = 0;
    bool done = false;
    while (!done) {
      // step() returns true once the run has ended, whether it succeeded or failed. The last step
      // can leave output too, so the buffer is collected before the loop tests `done`.
      done = run->step();
      // The mark is where a step may stop, not a hard limit: the step can finish the slice it is
      // on, so a piece has to stay under 4096 + 16384 = 20480 bytes.
      EXPECT_LT(run->output().size(), kFlushAt + kMostOver);
      joined += run->output();
      // The caller empties the buffer after taking a piece, so that the next piece holds only new
      // output.
      run->output().clear();
      ++pieces;
    }
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the two sizes and not the full
    // strings.
    EXPECT_TRUE(joined == whole) << joined.size() << " bytes, whole " << whole.size();
    // Guards against a run that delivers everything at once. The long_text row has 50000 + 7 +
    // 30000 = 80007 bytes, and 80007 / 20480 rounds down to 3, so at least four pieces are needed.
    EXPECT_GT(pieces, whole.size() / (kFlushAt + kMostOver));
    EXPECT_EQ(run->result().has_value(), c.error == nullptr);
    if (c.error != nullptr) {
      // Only a fragment is compared, because the full message also holds the position and the
      // action.
      EXPECT_NE(run->result().error().message.find(c.error), std::string::npos);
    }
  }
}

TEST(Execution, FailuresBeforeOutputAreReportedAtTheStartAndARunMayBeDropped) {
  // "r" prints the value and calls itself without end, so its run can't finish by itself. "open"
  // ends inside an attribute value, yet parsing the set still succeeds, because contexts are
  // checked when a template is started.
  auto set = TemplateSet::parse_sources(
      {{"t.html", R"({{define "r"}}{{.}}{{template "r" .}}{{end}}{{template "r" .Big}})"},
       {"bad.html", R"({{define "open"}}<a href="{{end}})"}});
  ASSERT_TRUE(set);
  const Value d(Record{{"Big", std::string(100000, 'x')}});
  // Both errors come from start() itself, before any step, so a caller can still answer with an
  // error while nothing has been sent.
  EXPECT_EQ(set->start("nope", d, 4096).error().token, "templating.undefined");
  EXPECT_EQ(set->start("open", d, 4096).error().token, "templating.escape");
  // Paused deep inside nested calls, then dropped: every frame is released.
  auto run = set->start_root(d, 4096);
  ASSERT_TRUE(run);
  // False means there is more to do: the value alone is 100000 bytes, far past the mark of 4096.
  // The run is then destroyed at the end of the scope without being finished or asked for its
  // result.
  EXPECT_FALSE(run->step());
  EXPECT_FALSE(run->step());
}

}  // namespace
}  // namespace templating
