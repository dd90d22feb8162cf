// Tests of the multipart/form-data reader and the header parameter parser.
// Every body case is fed three ways (whole, split at every offset, byte by
// byte), since a streaming reader's faults hide at piece edges.
#include "forms/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace forms {
namespace {

// Expected outcome: the fields, or the error token when `error` is set.
struct Want {
  // Stays empty when an error is expected, so one comparison of both members serves either
  // outcome.
  FormFields fields;
  // Empty means success: ok() leaves it so, and a parse that succeeds when a token was expected
  // shows up as a mismatch here.
  std::string error;
};

Want ok(FormFields fields) {
  return Want{std::move(fields), {}};
}
Want err(std::string token) {
  return Want{{}, std::move(token)};
}

// Folds the parser's result into the shape of the table rows. The fields are moved out of `r`,
// which is taken by value, so a caller passes p.finish() straight in.
Want outcome(base::Result<FormFields> r) {
  if (!r) return err(r.error().token);
  return ok(std::move(*r));
}

// Both members are checked without stopping, so a wrong token and stray fields are reported
// together.
void expect_same(const Want& got, const Want& want) {
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.fields, want.fields);
}

// The answer of feed() is ignored on purpose here: a fault met while feeding is still reported by
// finish(), which is what gets compared.
Want parse_whole(std::string_view body, std::string_view boundary = "xyz",
                 const MultipartLimits& limits = {}) {
  MultipartParser p(boundary, limits);
  p.feed(body);
  return outcome(p.finish());
}

// `piece` must be at least 1, or the loop below would never advance. An empty body makes no call
// to feed() at all, so finish() is then asked of a parser that has seen nothing.
Want parse_in_pieces(std::string_view body, std::size_t piece, std::string_view boundary = "xyz",
                     const MultipartLimits& limits = {}) {
  MultipartParser p(boundary, limits);
  // The last piece may be shorter, since substr stops at the end of the body.
  for (std::size_t i = 0; i < body.size(); i += piece) p.feed(body.substr(i, piece));
  return outcome(p.finish());
}

// Checks `body` whole, split in two at every offset, and byte by byte.
void expect_three_ways(std::string_view body, const Want& want,
                       const MultipartLimits& limits = {}) {
  {
    // Each trace sits in a block of its own so that it ends there and does not label failures of
    // the later ways.
    SCOPED_TRACE("whole");
    expect_same(parse_whole(body, "xyz", limits), want);
  }
  // Both ends are included: cut 0 feeds an empty piece first and cut body.size() feeds one last,
  // so empty pieces must change nothing. Each round parses the whole body again, which makes the
  // cost grow with the square of its size; keep bodies given to this helper short.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    MultipartParser p("xyz", limits);
    p.feed(body.substr(0, cut));
    p.feed(body.substr(cut));
    const Want got = outcome(p.finish());
    // Compared by hand first, so that the trace text is built and the expectations run just for a
    // split that went wrong.
    if (got.error != want.error || got.fields != want.fields) {
      SCOPED_TRACE("split at " + std::to_string(cut));
      expect_same(got, want);
      break;  // the first bad split says enough
    }
  }
  {
    SCOPED_TRACE("byte by byte");
    expect_same(parse_in_pieces(body, 1, "xyz", limits), want);
  }
}

// The CRLF after the value belongs to the delimiter that must follow, not to the value. The result
// is therefore complete only with another part or kClose behind it. `name` goes between the quotes
// as it stands, so a name with a quote or backslash needs part() and its own escapes.
std::string field(std::string_view name, std::string_view value) {
  return "--xyz\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// A part with header lines `headers` (joined by CRLF; empty for none).
std::string part(std::string_view headers, std::string_view content) {
  // With no headers the empty line comes right after the delimiter line: "--xyz", CRLF, CRLF, then
  // the content.
  std::string p = "--xyz\r\n";
  if (!headers.empty()) p += std::string(headers) + "\r\n";
  return p + "\r\n" + std::string(content) + "\r\n";
}

// Carries no CRLF in front, because field() and part() end with the one it needs; on its own it is
// a body without parts. It must stay defined above kBodyCases, which reads it during start-up:
// objects at this level in one source file are built in the order they are written.
const std::string kClose = "--xyz--\r\n";

struct BodyCase {
  const char* name;
  // An owned string, since the rows are joined at run time and some hold NUL bytes.
  std::string body;
  Want want;
};

// Rows above the blank line give fields, rows below it an error token. Skipped parts are no error:
// they just leave no field. The two delimiter errors differ in what was seen: a body ending in
// "--xy" never completed a delimiter and is unterminated, while "--xyz-" followed by CRLF
// completed the boundary and then went wrong, so it is a bad delimiter. A wrong boundary such as
// "--abc" reads as preamble up to the end, hence unterminated as well.
const BodyCase kBodyCases[] = {
    {"one_field", field("email", "a@b.c") + kClose, ok({{"email", "a@b.c"}})},
    {"fields_in_order_with_duplicates",
     field("a", "1") + field("b", "2") + field("a", "3") + kClose,
     ok({{"a", "1"}, {"b", "2"}, {"a", "3"}})},
    {"empty_value", field("a", "") + kClose, ok({{"a", ""}})},
    {"value_with_near_delimiters", field("a", "x\r\n--xy\r\r\n-\r\n--xyzq\r\n--xyz_") + kClose,
     ok({{"a", "x\r\n--xy\r\r\n-\r\n--xyzq\r\n--xyz_"}})},
    {"value_with_nul_and_high_bytes", field("a", std::string("\0\xff\r", 3)) + kClose,
     ok({{"a", std::string("\0\xff\r", 3)}})},
    {"preamble_and_epilogue",
     "preamble\r\n--xyzz\r\n" + field("a", "1") + "--xyz--\r\nepilogue\r\n--xyz\r\njunk",
     ok({{"a", "1"}})},
    {"delimiter_after_crlf_at_start", "\r\n" + field("a", "1") + kClose, ok({{"a", "1"}})},
    {"no_parts", kClose, ok({})},
    {"close_without_line_end", field("a", "1") + "--xyz--", ok({{"a", "1"}})},
    {"transport_padding",
     "--xyz \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--xyz-- \t\r\n",
     ok({{"a", "1"}})},
    {"file_part_dropped",
     part("Content-Disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\n"
          "Content-Type: text/plain",
          "file\r\nbody") +
         field("a", "1") + kClose,
     ok({{"a", "1"}})},
    {"empty_filename_is_a_file",
     part("Content-Disposition: form-data; name=a; filename=\"\"", "x") + kClose, ok({})},
    {"extended_filename_is_a_file",
     part("Content-Disposition: form-data; name=a; filename*=UTF-8''%e2%82%ac.txt", "x") +
         part("Content-Disposition: form-data; name=b; filename*0=\"x\"", "y") + kClose,
     ok({})},
    {"filename_lookalike_is_a_field",
     part("Content-Disposition: form-data; name=a; filenames=x", "1") + kClose, ok({{"a", "1"}})},
    {"parts_without_name_skipped",
     part("Content-Disposition: form-data", "1") +
         part("Content-Disposition: form-data; name=\"\"", "2") +
         part("Content-Disposition: form-data; filename=\"f\"", "3") + field("a", "4") + kClose,
     ok({{"a", "4"}})},
    {"other_disposition_skipped", part("Content-Disposition: attachment; name=a", "1") + kClose,
     ok({})},
    {"part_without_disposition_skipped", part("Content-Type: text/plain", "1") + kClose, ok({})},
    {"part_without_headers_skipped", part("", "1") + kClose, ok({})},
    {"unparsable_disposition_skipped",
     part("Content-Disposition: form-data; name=\"a", "1") +
         part("Content-Disposition: form-data; name=a; name=b", "2") + field("c", "3") + kClose,
     ok({{"c", "3"}})},
    {"header_case_and_spacing", part("content-disposition:FORM-DATA ;NAME = a", "1") + kClose,
     ok({{"a", "1"}})},
    {"quoted_name_with_escapes",
     part("Content-Disposition: form-data; name=\"a\\\"b\\\\c;d\"", "1") + kClose,
     ok({{"a\"b\\c;d", "1"}})},
    {"folded_header",
     part("Content-Disposition: form-data;\r\n\tname=\"a\"\r\nX-Other: y", "1") + kClose,
     ok({{"a", "1"}})},
    {"first_disposition_counts",
     part("Content-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b", "1") +
         kClose,
     ok({{"a", "1"}})},

    {"empty_body", "", err("multipart.unterminated")},
    {"only_preamble", "hello\r\n", err("multipart.unterminated")},
    {"no_closing_delimiter", field("a", "1"), err("multipart.unterminated")},
    {"cut_inside_value", "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--xy",
     err("multipart.unterminated")},
    {"cut_inside_headers", "--xyz\r\nContent-Disposition: form-data; name=a\r\n",
     err("multipart.unterminated")},
    {"boundary_mismatch", "--abc\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--abc--\r\n",
     err("multipart.unterminated")},
    {"bare_lf_line_ends", "--xyz\nContent-Disposition: form-data; name=a\n\n1\n--xyz--\n",
     err("multipart.unterminated")},
    {"single_dash_after_boundary", field("a", "1") + "--xyz-\r\n", err("multipart.bad_delimiter")},
    {"text_after_padding", "--xyz  x\r\n" + field("a", "1") + kClose,
     err("multipart.bad_delimiter")},
    {"text_after_close", field("a", "1") + "--xyz--x\r\n", err("multipart.bad_delimiter")},
    {"close_cut_after_cr", field("a", "1") + "--xyz--\r", err("multipart.bad_delimiter")},
    {"cr_without_lf_after_boundary", "--xyz\rx", err("multipart.bad_delimiter")},
    {"header_without_colon", part("Content-Disposition form-data; name=a", "1") + kClose,
     err("multipart.bad_header")},
    {"header_with_empty_name", part(": x", "1") + kClose, err("multipart.bad_header")},
    {"space_in_header_name", part("Content-Disposition : form-data; name=a", "1") + kClose,
     err("multipart.bad_header")},
    {"fold_without_field", part(" name=a", "1") + kClose, err("multipart.bad_header")},
    {"bare_lf_in_header", part("Content-Disposition: form-data; name=a\nX: y", "1") + kClose,
     err("multipart.bad_header")},
    {"bare_cr_in_header", part("Content-Disposition: form-data; name=a\rX: y", "1") + kClose,
     err("multipart.bad_header")},
    {"fault_after_good_field", field("a", "1") + part("bad", "2") + kClose,
     err("multipart.bad_header")},
};

// The trace names the row, and the traces inside expect_three_ways add the way of feeding, so a
// failure tells both.
TEST(MultipartParser, Bodies) {
  for (const auto& c : kBodyCases) {
    SCOPED_TRACE(c.name);
    expect_three_ways(c.body, c.want);
  }
}

TEST(MultipartParser, FeedReportsWhenNoMoreBytesAreNeeded) {
  MultipartParser done("xyz");
  // A complete field is not the end: another part or the closing delimiter may follow, so the
  // parser still asks for bytes.
  EXPECT_TRUE(done.feed(field("a", "1")));
  EXPECT_FALSE(done.feed("--xyz--\r\n"));
  // Bytes after the closing delimiter are accepted and ignored, and the answer stays false; the
  // result checked next is not disturbed by them.
  EXPECT_FALSE(done.feed("epilogue"));
  expect_same(outcome(done.finish()), ok({{"a", "1"}}));

  MultipartParser failed("xyz");
  // A fault ends the need for bytes just as the closing delimiter does, so false alone does not
  // mean success. The caller has to ask finish() which of the two it was.
  EXPECT_FALSE(failed.feed("--xyz\r\nno colon\r\n\r\n"));
  expect_same(outcome(failed.finish()), err("multipart.bad_header"));
}

// The body holds one named part plus `unnamed` others, so 999 gives 1000 parts and passes, while
// 1000 gives 1001 and fails. The unnamed parts yield no field, which shows that the limit counts
// parts and not fields.
TEST(MultipartParser, PartLimitCountsPartsWithAndWithoutNames) {
  auto body = [](std::size_t unnamed) {
    std::string b = field("a", "1");
    for (std::size_t i = 0; i < unnamed; ++i) b += part("X-Pad: 1", "");
    return b + kClose;
  };
  // The first size exceeds the body, about 21 KB at 21 bytes for each unnamed part, and so feeds
  // it whole; the second cuts inside every part.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    expect_same(parse_in_pieces(body(999), piece), ok({{"a", "1"}}));
    expect_same(parse_in_pieces(body(1000), piece), err("multipart.too_many_parts"));
  }
}

// The count includes the disposition, so the loop starts at 1 and headers(named, 10000) adds 9999
// lines. With an empty disposition the text begins with CRLF and holds total_lines - 1 lines,
// ready to be appended to a header already written.
std::string headers(std::string_view disposition, std::size_t total_lines) {
  std::string h(disposition);
  for (std::size_t i = 1; i < total_lines; ++i) h += "\r\nX-Pad: 1";
  return h;
}

TEST(MultipartParser, HeaderLineLimits) {
  // The three kinds of part are charged differently: lines of file parts add up over the body,
  // while those of fields and of skipped parts count only within their own part.
  const std::string file = "Content-Disposition: form-data; name=f; filename=x";
  const std::string unnamed = "Content-Disposition: form-data";
  const std::string named = "Content-Disposition: form-data; name=a";
  struct Case {
    const char* name;
    std::string body;
    Want want;
  };
  // The file rows spend 6000 + 3000 lines, which leaves 1000 of the 10000 for the field after
  // them: 1000 fit and 1001 do not. In the folded row the disposition takes two lines of text but
  // counts as one, and with the 9999 lines behind it comes to exactly 10000.
  const Case cases[] = {
      {"one_part_at_limit", part(headers(named, 10000), "1") + kClose, ok({{"a", "1"}})},
      {"one_part_over_limit", part(headers(named, 10001), "1") + kClose,
       err("multipart.too_many_headers")},
      {"folded_lines_count_once", part(named + "\r\n\t; x=y" + headers("", 10000), "1") + kClose,
       ok({{"a", "1"}})},
      {"fields_and_skipped_parts_do_not_add_up",
       part(headers(named, 10000), "1") + part(headers(unnamed, 10000), "") +
           part(headers(named, 10000), "2") + kClose,
       ok({{"a", "1"}, {"a", "2"}})},
      {"file_lines_leave_the_rest",
       part(headers(file, 6000), "") + part(headers(file, 3000), "") +
           part(headers(named, 1000), "1") + kClose,
       ok({{"a", "1"}})},
      {"file_lines_shrink_the_allowance",
       part(headers(file, 6000), "") + part(headers(file, 3000), "") +
           part(headers(named, 1001), "1") + kClose,
       err("multipart.too_many_headers")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bodies here run to 100 KB and more, so they are parsed whole and in small pieces only;
    // trying each split would parse such a body once for every byte in it.
    expect_same(parse_whole(c.body), c.want);
    expect_same(parse_in_pieces(c.body, 5), c.want);
  }
}

TEST(MultipartParser, HeaderBlockBytes) {
  // The block after the delimiter line, CRLFs and the empty line included.
  const std::string block = "Content-Disposition: form-data; name=a\r\nX: yy\r\n\r\n";
  MultipartLimits limits;
  // The limit is inclusive. `block` is 49 bytes long and passes; `longer` has one more "y", makes
  // 50 and fails.
  limits.max_part_header_bytes = block.size();
  expect_three_ways("--xyz\r\n" + block + "1\r\n" + kClose, ok({{"a", "1"}}), limits);
  const std::string longer = "Content-Disposition: form-data; name=a\r\nX: yyy\r\n\r\n";
  expect_three_ways("--xyz\r\n" + longer + "1\r\n" + kClose, err("multipart.header_too_large"),
                    limits);
}

// Uses the default limits, so kBudget has to change together with the default of max_field_bytes.
TEST(MultipartParser, FieldBudgetCountsNameOverheadAndValueOfEachField) {
  // Two fields costing exactly the budget: 1 + 200 + |v1| + 1 + 200 + |v2|.
  constexpr std::uint64_t kBudget = 44040192;
  const std::size_t first = 1000;
  // The 402 is the fixed cost of both fields, 2 * (1 + 200). That leaves 44040192 - 402 - 1000 =
  // 44038790 bytes for the second value, and a single byte more breaks the budget.
  const std::size_t second = kBudget - 402 - first;
  const std::string at_budget =
      field("a", std::string(first, 'x')) + field("b", std::string(second, 'y')) + kClose;
  const std::string over_budget =
      field("a", std::string(first, 'x')) + field("b", std::string(second + 1, 'y')) + kClose;

  const auto fits = parse_in_pieces(at_budget, 16384);
  EXPECT_EQ(fits.error, "");
  // Must stop the test on failure, since the next line indexes the second field. Only the length
  // of that value is compared, which keeps tens of megabytes out of a failure message.
  ASSERT_EQ(fits.fields.size(), 2u);
  EXPECT_EQ(fits.fields[1].second.size(), second);
  expect_same(parse_in_pieces(over_budget, 16384), err("multipart.fields_too_large"));

  // File content costs nothing against the budget.
  const std::string big_file =
      part("Content-Disposition: form-data; name=f; filename=x", std::string(kBudget, 'z')) +
      field("a", "1") + kClose;
  // The file's content alone equals the whole budget, so if it counted at all, the field after it
  // would no longer fit.
  expect_same(parse_in_pieces(big_file, 16384), ok({{"a", "1"}}));
}

TEST(MultipartParser, FieldBudgetWithSmallLimits) {
  MultipartLimits limits;
  limits.max_field_bytes = 2 * 201 + 4;  // "a" and "b" with four value bytes in all
  // Lands exactly on the limit: each field costs 1 + 200 + 2 = 203, and 406 in all is still
  // allowed.
  expect_three_ways(field("a", "12") + field("b", "34") + kClose, ok({{"a", "12"}, {"b", "34"}}),
                    limits);
  // The overflow lands in a delimiter look-alike that turns out to be content.
  expect_three_ways(field("a", "12") + field("b", "\r\n--xyzq") + kClose,
                    err("multipart.fields_too_large"), limits);
  // Here the name tips the scale although the value is empty: 203 for the first field and 4 + 200
  // for the second make 407, one over 406.
  expect_three_ways(field("a", "12") + field("bbbb", "") + kClose,
                    err("multipart.fields_too_large"), limits);
}

// Asked for one field, the reader keeps its first value alone; the fields it
// does not keep still count against the budget, so the outcome is the one a
// reader keeping everything reaches.
TEST(MultipartParser, OnlyFieldKeepsItsFirstValueAndCountsTheRest) {
  MultipartLimits limits;
  limits.max_field_bytes = 3 * 201 + 6;  // three one-byte names, six value bytes in all
  // The first row costs 3 * 201 + 6 = 609, exactly the budget, and passes with one of its three
  // fields kept. The third row has seven value bytes, costs 610 and fails although the kept field
  // is small. The last row shows that a value already found is not given out when a later part is
  // faulty.
  const struct {
    const char* name;
    std::string body;
    Want want;
  } cases[] = {
      {"first_of_the_name", field("a", "12") + field("e", "34") + field("e", "56") + kClose,
       ok({{"e", "34"}})},
      {"absent", field("a", "12") + kClose, ok({})},
      {"others_count_against_the_budget",
       field("a", "1234") + field("e", "5") + field("b", "67") + kClose,
       err("multipart.fields_too_large")},
      {"a_fault_after_it_drops_it", field("e", "1") + "--xyz\r\nbad header\r\n\r\n" + kClose,
       err("multipart.bad_header")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first size feeds the whole body at once. No body here is empty, so the step is never
    // zero.
    for (const std::size_t piece : {c.body.size(), std::size_t{1}}) {
      // The third argument names the one field to keep; the parsers made elsewhere in these tests
      // leave it out and keep all fields.
      MultipartParser p("xyz", limits, "e");
      for (std::size_t i = 0; i < c.body.size(); i += piece)
        p.feed(std::string_view(c.body).substr(i, piece));
      expect_same(outcome(p.finish()), c.want);
    }
  }
}

struct BoundaryCase {
  const char* name;
  std::string content_type;
  // One column can serve both because no row's boundary is spelled like an error token.
  std::string want;  // the boundary, or the error token
};

// A boundary has 1 to 70 characters, and the rows at 70 and 71 pin the upper edge. A boundary that
// is absent, one that is present but not allowed, and a header that does not parse each have their
// own token.
const BoundaryCase kBoundaryCases[] = {
    {"token", "multipart/form-data; boundary=xyz", "xyz"},
    {"quoted_with_specials", "multipart/form-data; boundary=\"a b:c/d=?\"", "a b:c/d=?"},
    {"case_of_type_and_name", "Multipart/Form-Data; BOUNDARY=AbC", "AbC"},
    {"among_other_params", "multipart/form-data; charset=utf-8; boundary=x", "x"},
    {"seventy_chars", "multipart/form-data; boundary=" + std::string(70, 'b'),
     std::string(70, 'b')},
    {"seventy_one_chars", "multipart/form-data; boundary=" + std::string(71, 'b'),
     "multipart.bad_boundary"},
    {"empty", "multipart/form-data; boundary=\"\"", "multipart.bad_boundary"},
    {"trailing_space", "multipart/form-data; boundary=\"ab \"", "multipart.bad_boundary"},
    {"char_outside_alphabet", "multipart/form-data; boundary=\"a@b\"", "multipart.bad_boundary"},
    {"missing", "multipart/form-data", "multipart.no_boundary"},
    {"other_type", "multipart/mixed; boundary=xyz", "multipart.not_form_data"},
    {"given_twice", "multipart/form-data; boundary=a; boundary=b", "multipart.bad_content_type"},
    {"unterminated_quote", "multipart/form-data; boundary=\"ab", "multipart.bad_content_type"},
};

TEST(ParseMultipartBoundary, Table) {
  for (const auto& c : kBoundaryCases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_multipart_boundary(c.content_type);
    // Folds success and failure into one string, so a boundary returned where an error was
    // expected fails the comparison, and so does the reverse.
    EXPECT_EQ(got ? *got : got.error().token, c.want);
  }
}

// The parameters as owned pairs, to compare with a table's.
std::vector<std::pair<std::string, std::string>> pairs(const ParamList& params) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Builds strings of its own from each name and value, so the result compares directly with a
    // row and does not depend on `params` staying alive.
    out.emplace_back(params[i].name, params[i].value);
  }
  return out;
}

struct ParamsCase {
  const char* name;
  std::string_view header;
  std::string value;  // the type, or the error token
  // Left empty in the error rows and not looked at there.
  std::vector<std::pair<std::string, std::string>> params;
};

const ParamsCase kParamsCases[] = {
    {"type_only", " Form-Data ", "form-data", {}},
    {"token_and_quoted",
     "form-data; name=a; filename=\"b c\"",
     "form-data",
     {{"name", "a"}, {"filename", "b c"}}},
    {"escapes_in_quotes", R"(x; a="q\"\\\z")", "x", {{"a", R"(q"\z)"}}},
    {"semicolon_in_quotes", "x; a=\"1;2\"; b=3", "x", {{"a", "1;2"}, {"b", "3"}}},
    {"spacing_and_empty_params", "x ;; a = 1 ;", "x", {{"a", "1"}}},
    {"no_type", "; a=1", "params.bad_value", {}},
    {"space_in_type", "form data", "params.bad_value", {}},
    {"param_without_value", "x; a", "params.bad_param", {}},
    {"param_with_empty_value", "x; a=", "params.bad_param", {}},
    {"text_after_quotes", "x; a=\"1\"2", "params.bad_param", {}},
    {"unquoted_space", "x; a=1 2", "params.bad_param", {}},
    {"duplicate_any_case", "x; a=1; A=2", "params.duplicate", {}},
    // The first fault in the text decides which error is given.
    {"duplicate_before_malformed", "x; a=1; a=2; b", "params.duplicate", {}},
    {"malformed_before_duplicate", "x; a=1; b; a=2", "params.bad_param", {}},
    {"bad_type_before_duplicate", "x y; a=1; a=1", "params.bad_value", {}},
};

TEST(ParseHeaderParams, Table) {
  for (const auto& c : kParamsCases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_header_params(c.header);
    if (!got) {
      EXPECT_EQ(got.error().token, c.value);
      // Without a result there is no value or list to read, so the row ends here. A row that
      // should have parsed has already failed above, as its type is not an error token.
      continue;
    }
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(pairs(got->params), c.params);
  }
}

// Long lists are checked for repeats another way than short ones; the
// outcome must be the same wherever in the list the faults sit.
TEST(ParseHeaderParams, LongLists) {
  // "x; p0=v; p1=v; ...", with `edits` replacing single parameters.
  auto list = [](std::initializer_list<std::pair<int, const char*>> edits) {
    std::string s = "x";
    for (int i = 0; i < 40; ++i) {
      std::string param = "p" + std::to_string(i) + "=v";
      // An edit replaces the parameter at its index instead of adding one, so the list keeps its
      // 40 entries and the original name at that place is gone.
      for (const auto& [at, text] : edits) {
        if (at == i) param = text;
      }
      s += "; " + param;
    }
    return s;
  };
  struct LongCase {
    const char* name;
    std::string header;
    const char* error;  // nullptr: parses
  };
  // An edit makes a duplicate by reusing a name that still stands elsewhere: {5, "P30=w"} leaves
  // p30 at index 30, so the pair differs in case alone. The last two rows swap the order of a
  // duplicate and a malformed parameter, and the earlier fault must win even if repeats are looked
  // for in another way.
  const LongCase cases[] = {
      {"distinct", list({}), nullptr},
      {"first_and_last", list({{39, "p0=w"}}), "params.duplicate"},
      {"case_only", list({{5, "P30=w"}}), "params.duplicate"},
      {"neighbours", list({{21, "p20=w"}}), "params.duplicate"},
      {"duplicate_before_malformed", list({{10, "p3=w"}, {20, "q"}}), "params.duplicate"},
      {"malformed_before_duplicate", list({{10, "q"}, {20, "p3=w"}}), "params.bad_param"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_header_params(c.header);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().token, c.error);
      continue;
    }
    ASSERT_TRUE(got);
    ASSERT_EQ(got->params.size(), 40u);
    // The check for repeats must not disturb the order of the list: p0 to p39 come back as they
    // were written.
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(got->params[i].name, "p" + std::to_string(i));
  }
}

// However short the parameters, the list holds at most three times the bytes
// of the header; as pairs of strings a million "a=1" cost 64 MB.
TEST(ParseHeaderParams, MemoryIsBoundedByTheHeader) {
  struct MemoryCase {
    const char* name;
    std::string header;
    std::size_t params;
  };
  // `param` is called with the index, and the rows put it into each name, since a repeated name
  // would be refused as a duplicate before any size could be measured.
  auto repeat = [](std::size_t n, auto param) {
    std::string s = "form-data";
    for (std::size_t i = 0; i < n; ++i) s += param(i);
    return s;
  };
  // The first row's header is 8888899 bytes long, so its million parameters may hold at most
  // 26666697. The last row guards the other end: its header has 43 bytes, which allows 129 for two
  // parameters and leaves no room for a generous fixed reserve.
  const MemoryCase cases[] = {
      {"shortest_params",
       repeat(1000000, [](std::size_t i) { return ";" + std::to_string(i) + "=1"; }), 1000000},
      {"empty_quoted_values",
       repeat(100000, [](std::size_t i) { return "; q" + std::to_string(i) + "=\"\""; }), 100000},
      {"one_long_value", "form-data; name=" + std::string(1 << 20, 'v'), 1},
      {"few_params", "form-data; name=\"email\"; filename=\"a b.txt\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_header_params(c.header);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->params.size(), c.params);
    EXPECT_LE(got->params.bytes_held(), 3 * c.header.size());
  }
}

// A part header of a million parameters (near the 10 MiB part header limit)
// still gives its field, in time and memory that follow its size.
TEST(MultipartParser, DispositionWithAMillionParameters) {
  std::string params;
  for (int i = 0; i < 1000000; ++i) params += ";a" + std::to_string(i) + "=1";
  // The parameters take 9888890 bytes. The 100 bytes of slack cover the start of the disposition
  // line and the line ends after it, 42 in all, so that the header limit cannot be what decides
  // this test.
  ASSERT_LT(params.size(), MultipartLimits{}.max_part_header_bytes - 100);
  const std::string body = "--xyz\r\nContent-Disposition: form-data; name=b" + params +
                           "\r\n\r\n2\r\n" + field("c", "3") + kClose;
  // The field after the huge header shows that the reader still finds the next delimiter. The body
  // is parsed once and whole, as splitting it at every offset would take millions of passes.
  expect_same(parse_whole(body), ok({{"b", "2"}, {"c", "3"}}));
}

}  // namespace
}  // namespace forms
