// Tests for velmora-signups: the log line reader, CSV quoting, and the round
// trip from the server's own log escaping through the export back to the bytes
// that were sent.
#include "signups/signups.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pages/signup_log.h"

namespace {

using signups::Signup;

// The trailing space belongs to the stamp: has_stamp matches 20 characters, space included, while
// parse_line drops it. That is why expected Signup times hold only the 19 characters "2026/12/20
// 10:15:00".
constexpr std::string_view kStamp = "2026/12/20 10:15:00 ";

// The argument must already be in the log's escaped form, so "\\n" here means a backslash and an
// n, which the parser turns into a line feed. No line feed is added; a caller that joins entries
// into a log appends its own.
std::string signup_line(std::string_view escaped) {
  return std::string(kStamp) + "Waitlist signup: " + std::string(escaped);
}

// What the export wrote and reported, and whether it succeeded.
struct Exported {
  std::string csv;
  std::string diag;
  // Stays true when lines were malformed, since export_csv reports those on diag and goes on. Only
  // a read or write failure makes it false.
  bool ok = false;
};

// Drives export_csv through in-memory streams. The input stream reads straight from the log
// string's buffer, which is sound because the stream is closed before the function returns and
// mode "r" never writes to it.
Exported run_export(const std::string& log, signups::Options options = {}) {
  Exported run;
  // fmemopen refuses an empty buffer; an empty log is opened as /dev/null.
  std::FILE* in = log.empty() ? std::fopen("/dev/null", "r")
                              : fmemopen(const_cast<char*>(log.data()), log.size(), "r");
  // open_memstream allocates these buffers and keeps pointer and length up to date only on fflush
  // or fclose, so they must not be read while the streams are open.
  char* out_buf = nullptr;
  std::size_t out_len = 0;
  char* diag_buf = nullptr;
  std::size_t diag_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* diag = open_memstream(&diag_buf, &diag_len);
  run.ok = signups::export_csv(in, out, diag, options).has_value();
  std::fclose(in);
  // Must come before the assigns below: closing the stream is what settles out_buf and out_len for
  // good.
  std::fclose(out);
  std::fclose(diag);
  // Copies by length and not as a C string, because an exported address may contain a NUL byte, as
  // the round-trip tests do.
  run.csv.assign(out_buf, out_len);
  run.diag.assign(diag_buf, diag_len);
  // After fclose the memory of an open_memstream buffer belongs to the caller.
  std::free(out_buf);
  std::free(diag_buf);
  return run;
}

// A strict RFC 4180 reader for what the export writes: CRLF records, fields
// quoted or not. Fails the test on anything it cannot read.
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t i = 0;
  // One pass reads one record. The CRLF that ends the last record leaves i at the end of the text,
  // so it adds no empty row, and empty text gives no rows at all.
  while (i < text.size()) {
    std::vector<std::string> row;
    // One pass reads one field, so a record has at least one. After a comma the loop goes round
    // again even if nothing follows but CRLF: "t,,\r\n" gives "t" and two empty fields.
    for (;;) {
      std::string field;
      if (i < text.size() && text[i] == '"') {
        ++i;
        // Inside quotes a comma, CR or LF is plain data; only a quote needs a decision.
        for (;;) {
          if (i >= text.size()) {
            ADD_FAILURE() << "unterminated quoted field";
            return rows;
          }
          // A doubled quote stands for one and the field goes on; a single one closes it. The
          // field "a""b" with its outer quotes thus reads as a"b.
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          field.push_back(text[i++]);
        }
      } else {
        // Stopping at a quote is deliberate: a bare quote in an unquoted field is neither a comma
        // nor CRLF, so the check below fails the test. This catches a value that should have been
        // quoted and was not.
        while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n' &&
               text[i] != '"')
          field.push_back(text[i++]);
      }
      row.push_back(std::move(field));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      // At the end of the text substr gives an empty view and does not throw, so a missing line
      // end falls through to the failure, as does a lone CR or LF.
      if (text.substr(i, 2) == "\r\n") {
        i += 2;
        break;
      }
      // ADD_FAILURE is used because the ASSERT macros return without a value and cannot be used in
      // a function that returns rows. Callers get the rows read so far, so they check the row
      // count before indexing.
      ADD_FAILURE() << "record not ended by CRLF at offset " << i;
      return rows;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

struct LineCase {
  const char* name;
  // Owns its text, because signup_line returns a temporary that a view would outlive.
  std::string line;
  std::optional<Signup> want;  // nullopt: not a sign-up entry
};

TEST(ParseLine, PicksOutSignupEntries) {
  // A marker needs a space directly before a single backslash. In "abc  \[..." only the second
  // space is the marker's, so "abc " is kept. In "x \\[..." another backslash stands there
  // instead, so the text is no marker and the pair decodes to one backslash.
  const LineCase cases[] = {
      {"plain", signup_line("ada@example.com"), Signup{"2026/12/20 10:15:00", "ada@example.com"}},
      {"empty_address", signup_line(""), Signup{"2026/12/20 10:15:00", ""}},
      {"spaces_kept", signup_line(" a b "), Signup{"2026/12/20 10:15:00", " a b "}},
      {"prefix_text_in_address", signup_line("Waitlist signup: x"),
       Signup{"2026/12/20 10:15:00", "Waitlist signup: x"}},
      {"utf8_and_high_bytes", signup_line("j\xc3\xbcrgen@\xff"),
       Signup{"2026/12/20 10:15:00", "j\xc3\xbcrgen@\xff"}},
      {"cut_marker", signup_line("abc \\[... 5 more bytes]"),
       Signup{"2026/12/20 10:15:00", "abc", 5}},
      {"cut_after_a_space", signup_line("abc  \\[... 40960 more bytes]"),
       Signup{"2026/12/20 10:15:00", "abc ", 40960}},
      {"cut_after_escapes", signup_line("\\n\\xe2\\x80\\xa8 \\[... 1 more bytes]"),
       Signup{"2026/12/20 10:15:00", "\n\xe2\x80\xa8", 1}},
      {"marker_text_as_address", signup_line("x \\\\[... 5 more bytes]"),
       Signup{"2026/12/20 10:15:00", "x \\[... 5 more bytes]"}},
      {"marker_text_without_backslash", signup_line("x [... 5 more bytes]"),
       Signup{"2026/12/20 10:15:00", "x [... 5 more bytes]"}},
      {"other_message", std::string(kStamp) + "template error: open templates/x.html",
       std::nullopt},
      {"no_space_after_colon", std::string(kStamp) + "Waitlist signup:a@b", std::nullopt},
      {"lower_case_prefix", std::string(kStamp) + "waitlist signup: a@b", std::nullopt},
      {"prefix_not_first", std::string(kStamp) + "note: Waitlist signup: a@b", std::nullopt},
      {"no_stamp", "Waitlist signup: a@b", std::nullopt},
      {"continuation_line", "  Waitlist signup: a@b", std::nullopt},
      {"stamp_with_letter", "2026/12/2x 10:15:00 Waitlist signup: a@b", std::nullopt},
      {"stamp_dashes", "2026-12-20 10:15:00 Waitlist signup: a@b", std::nullopt},
      {"stamp_fraction", "2026/12/20 10:15:00.123 Waitlist signup: a@b", std::nullopt},
      {"leading_space", " " + signup_line("a@b"), std::nullopt},
      {"empty_line", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = signups::parse_line(c.line);
    // A line that is no sign-up is still a success, holding nullopt; an error means a sign-up
    // entry that cannot be decoded. The two must stay apart, since the export skips the first
    // silently and reports the second.
    ASSERT_TRUE(got.has_value()) << got.error().token;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseEscaped, DecodesEachEscape) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string want;
  };
  // Hex takes exactly two digits: \x411 is 4 * 16 + 1 = 65, or "A", and the last 1 is plain text.
  // An escaped backslash is consumed as a pair, so the n after it is not read as a line feed.
  const Case cases[] = {
      {"line_feed", "a\\nb", "a\nb"},
      {"carriage_return", "\\r", "\r"},
      {"tab", "\\t", "\t"},
      {"backslash", "\\\\", "\\"},
      {"backslash_then_n", "\\\\n", "\\n"},
      {"hex_nul", "\\x00", std::string(1, '\0')},
      {"hex_del", "\\x7f", "\x7f"},
      {"hex_upper_digits", "\\x1F", "\x1f"},
      {"hex_printable", "\\x41", "A"},
      {"hex_then_digit", "\\x411", "A1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = signups::parse_escaped(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseEscaped, RefusesMalformedEscapes) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, so that the raw_nul case keeps its NUL and the b
    // after it.
    std::string in;
  };
  // A raw control byte is refused because the escaped form spells it out; bytes from 0x80 up are
  // let through. In "\x4" only two characters remain counting the x, where three are needed.
  const Case cases[] = {
      {"lone_backslash_at_end", "a\\"},
      {"unknown_letter", "\\q"},
      {"upper_case_n", "\\N"},
      {"hex_one_digit_at_end", "\\x4"},
      {"hex_no_digits", "\\x"},
      {"hex_not_hex", "\\xg0"},
      {"hex_second_not_hex", "\\x0z"},
      {"raw_tab", "a\tb"},
      {"raw_carriage_return", "a\r"},
      {"raw_nul", std::string("a\0b", 3)},
      {"raw_del", "a\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = signups::parse_escaped(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().token, "signups.malformed_escape");
  }
}

// "\\[" is written only by the cut marker, so one that is not a well-formed
// marker at the end of the line means the log was damaged or edited.
TEST(ParseLine, RefusesMalformedCutMarkers) {
  // None of these is cut off cleanly, so a "\[" reaches parse_escaped, which knows no such escape.
  // The twenty nines exceed the 64-bit maximum of 18446744073709551615. With two markers the last
  // is split off and the first, left in the address, is refused.
  const char* cases[] = {
      "abc \\[... 0 more bytes]",
      "abc \\[... 05 more bytes]",
      "abc \\[...  5 more bytes]",
      "abc \\[... more bytes]",
      "abc \\[... -5 more bytes]",
      "abc \\[... 99999999999999999999 more bytes]",
      "abc \\[... 5 more bytes] ",
      "abc \\[... 5 more bytes]x",
      "abc \\[... 5 more byte]",
      "abc\\[... 5 more bytes]",
      "abc \\[... 5 more bytes] \\[... 5 more bytes]",
      "abc \\[",
  };
  for (const char* escaped : cases) {
    SCOPED_TRACE(escaped);
    const auto got = signups::parse_line(signup_line(escaped));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().token, "signups.malformed_escape");
  }
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // Only a comma, a quote, CR or LF calls for quoting. The field of two quotes becomes six: each
  // is doubled, giving four, and the outer pair adds two.
  const Case cases[] = {
      {"plain", "ada@example.com", "ada@example.com"},
      {"empty", "", ""},
      {"spaces", " a ", " a "},
      {"comma", "a,b", "\"a,b\""},
      {"quote", "a\"b", "\"a\"\"b\""},
      {"only_quotes", "\"\"", "\"\"\"\"\"\""},
      {"carriage_return", "a\rb", "\"a\rb\""},
      {"line_feed", "a\nb", "\"a\nb\""},
      {"single_quote", "o'neil", "o'neil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signups::csv_field(c.in), c.want);
  }
}

TEST(ParseOptions, AcceptsOnlyKnownOptions) {
  using Args = std::vector<std::string_view>;
  // Taking Args by value lets the calls below pass a braced list, which would not convert to the
  // span that parse_options expects.
  auto parse = [](Args args) { return signups::parse_options(args); };
  ASSERT_TRUE(parse({}).has_value());
  EXPECT_FALSE(parse({})->unique);
  ASSERT_TRUE(parse({"--unique"}).has_value());
  EXPECT_TRUE(parse({"--unique"})->unique);
  EXPECT_TRUE(parse({"-h"})->help);
  EXPECT_FALSE(parse({"--unique"})->spreadsheet);
  ASSERT_TRUE(parse({"--spreadsheet", "--unique"}).has_value());
  EXPECT_TRUE(parse({"--spreadsheet", "--unique"})->spreadsheet);
  EXPECT_TRUE(parse({"--spreadsheet", "--unique"})->unique);
  // There are no file operands, so "log.txt" fails like any unknown option, even after a good one.
  for (Args bad : {Args{"--uniq"}, Args{"-u"}, Args{"--unique", "log.txt"}, Args{""},
                   Args{"--spreadsheet=yes"}}) {
    // The last argument is the offending one in each of these lists, and none of the lists is
    // empty.
    SCOPED_TRACE(bad.back());
    const auto got = parse(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().token, "signups.bad_option");
  }
}

TEST(ExportCsv, WritesHeaderAndOneRowPerSignup) {
  // Covers an entry with an empty address, which still gets a row, and a last line without a line
  // feed, which getline returns all the same.
  const std::string log =
      "2026/12/20 10:14:59 Velmora server starting on :8080\n"
      "2026/12/20 10:15:00 Waitlist signup: ada@example.com\n"
      "2026/12/20 10:15:01 template error: open templates/partials/waitlist_confirmation.html\n"
      "2026/12/20 10:15:02 Waitlist signup: \n"
      "2026/12/20 10:15:03 Waitlist signup: grace,hopper@example.com\n"
      "2026/12/20 10:15:04 Waitlist signup: ada@example.com";  // last line, no line feed
  const Exported run = run_export(log);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.diag, "");
  EXPECT_EQ(run.csv,
            "time,email,omitted_bytes\r\n"
            "2026/12/20 10:15:00,ada@example.com,\r\n"
            "2026/12/20 10:15:02,,\r\n"
            "2026/12/20 10:15:03,\"grace,hopper@example.com\",\r\n"
            "2026/12/20 10:15:04,ada@example.com,\r\n");
}

TEST(ExportCsv, UniqueKeepsFirstEntryOfEachAddress) {
  // Duplicates are found on the decoded bytes and case counts. "\x41da@..." decodes to "Ada@...",
  // so it repeats the second entry, not the first. An empty address is a value like any other and
  // is kept once.
  const std::string log =
      "2026/12/20 10:15:00 Waitlist signup: ada@example.com\n"
      "2026/12/20 10:15:01 Waitlist signup: Ada@example.com\n"
      "2026/12/20 10:15:02 Waitlist signup: ada@example.com\n"
      "2026/12/20 10:15:03 Waitlist signup: \\x41da@example.com\n"  // "Ada@..." again, spelled
                                                                    // escaped
      "2026/12/20 10:15:04 Waitlist signup: \n"
      "2026/12/20 10:15:05 Waitlist signup: \n";
  const Exported run = run_export(log, {.unique = true});
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.csv,
            "time,email,omitted_bytes\r\n"
            "2026/12/20 10:15:00,ada@example.com,\r\n"
            "2026/12/20 10:15:01,Ada@example.com,\r\n"
            "2026/12/20 10:15:04,,\r\n");
}

TEST(ExportCsv, ReportsMalformedLinesByNumberAndSkipsThem) {
  const std::string log =
      "2026/12/20 10:15:00 Waitlist signup: ok@example.com\n"
      "2026/12/20 10:15:01 Waitlist signup: bad\\q@example.com\n"
      "not a log line with a \\q in it\n"
      "2026/12/20 10:15:02 Waitlist signup: crlf@example.com\r\n"  // raw CR left by a CRLF file
      "\n"
      "2026/12/20 10:15:03 Waitlist signup: \\x4";
  const Exported run = run_export(log);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.csv, "time,email,omitted_bytes\r\n2026/12/20 10:15:00,ok@example.com,\r\n");
  EXPECT_EQ(run.diag,
            "velmora-signups: line 2: malformed escape\n"
            "velmora-signups: line 4: malformed escape\n"
            "velmora-signups: line 6: malformed escape\n");
}

TEST(ExportCsv, EmptyInputGivesTheHeaderAlone) {
  const Exported run = run_export("");
  EXPECT_TRUE(run.ok);
  // The header is written before the first read, so it appears even when there is nothing to read.
  EXPECT_EQ(run.csv, "time,email,omitted_bytes\r\n");
}

TEST(ExportCsv, ReadErrorIsAFailure) {
  // Reading a directory fails with EISDIR after a successful open.
  std::FILE* in = std::fopen(".", "r");
  ASSERT_NE(in, nullptr);
  // A real stream is needed although no row is expected, since the header goes out before the read
  // fails.
  std::FILE* out = std::tmpfile();
  const auto got = signups::export_csv(in, out, stderr, {});
  std::fclose(in);
  std::fclose(out);
  // Asserted only after both streams are closed, because a failing ASSERT leaves the test at once.
  // A getline failure must be told from end of input by ferror, or a broken read would pass for a
  // short log.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().token, "signups.read_failed");
}

// The addresses a log line must survive: every byte alone, all of them in one
// address, and the shapes that break CSV or the log's own escaping.
std::vector<std::string> round_trip_addresses() {
  std::vector<std::string> out;
  std::string all;
  // An int counter, because an unsigned char could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    // Count and character: a string of one byte, which works for NUL too.
    out.emplace_back(1, static_cast<char>(b));
    out.push_back("a" + std::string(1, static_cast<char>(b)) + "@example.com");
    all.push_back(static_cast<char>(b));
  }
  out.push_back(all);
  // These go through C strings, so none may contain a NUL; the one that does is added below with
  // its length. Some repeat a single-byte address from above, which is harmless as the round trip
  // runs without --unique.
  for (const char* tricky : {
           "",
           "a,b@example.com",
           "\"quoted\"@example.com",
           "\"",
           "\",\"",
           "a\r\nb",
           "\r\n\r\n",
           "back\\slash",
           "\\\\",
           "\\",
           "\\x41",
           "\\n",
           "trailing\\",
           "x\n2026/12/20 10:15:00 Waitlist signup: forged@example.com",
           " leading and trailing ",
           "=HYPERLINK(\"http://x\")",
           "\xef\xbb\xbf"
           "bom@example.com",
       }) {
    out.emplace_back(tricky);
  }
  // The length covers 3 + 1 + 6 bytes; without it the string would end at the NUL.
  out.emplace_back("nul\0inside", 10);
  // What the log escapes beyond ASCII: each C1 control, the separators and the
  // bidirectional controls, and ill-formed UTF-8 of every kind.
  for (int c = 0x80; c <= 0x9F; ++c)
    out.push_back("c1" + std::string{'\xc2', static_cast<char>(c)} + "@x");
  for (const char* seq :
       {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac",
        "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8",
        "\xe2\x81\xa9", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5",
        "\xe2\x80", "\x80\x80"}) {
    // The ASCII text on both sides matters for the cut-off sequences: "\xe2\x80" is followed by
    // "@", so it stays incomplete.
    out.push_back(std::string("u") + seq + "@x");
  }
  out.emplace_back("j\xc3\xbcrgen@\xe6\x97\xa5.jp");
  return out;
}

TEST(RoundTrip, EveryAddressComesBackByteForByte) {
  const std::vector<std::string> addresses = round_trip_addresses();
  std::string log = "2026/12/20 10:14:59 Velmora server starting on :8080\n";
  for (const auto& a : addresses) {
    // The entry exactly as the server's logger composes it.
    log += std::string(kStamp) + pages::make_signup_log_message(a) + "\n";
  }
  const Exported run = run_export(log);
  ASSERT_TRUE(run.ok);
  // An empty diagnostic stream shows that no entry was refused and none was cut, which the rows
  // alone would not tell apart from a wrong value.
  EXPECT_EQ(run.diag, "");
  const auto rows = read_csv(run.csv);
  // One row per address plus the header. An unescaped line feed in the address with the forged
  // entry would add a row here, and the equality also guards the indexing below.
  ASSERT_EQ(rows.size(), addresses.size() + 1);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "email", "omitted_bytes"}));
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Names the index, not the address, since many addresses are unprintable.
    SCOPED_TRACE("address #" + std::to_string(i));
    ASSERT_EQ(rows[i + 1].size(), 3u);
    EXPECT_EQ(rows[i + 1][0], "2026/12/20 10:15:00");
    EXPECT_EQ(rows[i + 1][1], addresses[i]);
    EXPECT_EQ(rows[i + 1][2], "");
  }
}

// An address over the bound comes back as the part the log kept, with the
// bytes left out in the third column and a note on the diagnostic stream.
TEST(RoundTrip, CutAddressesComeBackAsFarAsTheLogKeptThem) {
  const std::size_t bound = pages::kMaxLoggedAddressBytes;
  struct Case {
    const char* name;
    std::string address;
    // Counted in bytes of the address as sent, not in characters of its escaped form.
    std::size_t kept;
  };
  // A UTF-8 sequence is kept whole or not at all: bound - 1 letters and a two-byte character make
  // bound + 1 bytes, of which bound - 1 are kept and 2 omitted. A line feed takes two characters
  // in the log but counts as one byte, so a full bound of them is kept.
  const Case cases[] = {
      {"at_the_bound", std::string(bound, 'a'), bound},
      {"one_past_the_bound", std::string(bound + 1, 'a'), bound},
      {"sequence_at_the_cut", std::string(bound - 1, 'a') + "\xc3\xa9", bound - 1},
      {"escaped_bytes_kept", std::string(bound, '\n') + "tail", bound},
      {"separator_at_the_cut", std::string(bound - 2, '\\') + "\xe2\x80\xa8", bound - 2},
      {"forged_entry_in_the_rest",
       std::string(bound, 'a') +
           "\n2026/12/20 10:00:00 Waitlist signup: forged@x \\[... 1 more bytes]",
       bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exported run =
        run_export(std::string(kStamp) + pages::make_signup_log_message(c.address) + "\n");
    ASSERT_TRUE(run.ok);
    const auto rows = read_csv(run.csv);
    // The forged entry lies beyond the cut, so it must show neither as a second row nor as a
    // changed count.
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[1].size(), 3u);
    EXPECT_EQ(rows[1][1], c.address.substr(0, c.kept));
    const std::size_t omitted = c.address.size() - c.kept;
    // An uncut address has an empty third column, not "0".
    EXPECT_EQ(rows[1][2], omitted == 0 ? "" : std::to_string(omitted));
    EXPECT_EQ(run.diag, omitted == 0 ? ""
                                     : "velmora-signups: line 1: address cut short in the log, " +
                                           std::to_string(omitted) + " bytes left out\n");
  }
}

TEST(SpreadsheetText, QuotesWhatASpreadsheetWouldRun) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // Only the first character decides. A value that already starts with ' is left alone, so "=1"
  // and "'=1" come out the same and the guard cannot be undone from the output.
  const Case cases[] = {
      {"formula", "=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
      {"plus", "+1 555 0100", "'+1 555 0100"},
      {"minus", "-2+3", "'-2+3"},
      {"at", "@SUM(A1)", "'@SUM(A1)"},
      {"tab", "\t=1", "'\t=1"},
      {"carriage_return", "\r=1", "'\r=1"},
      {"plain", "ada@example.com", "ada@example.com"},
      {"empty", "", ""},
      {"sign_not_first", "a=b+c-d@e", "a=b+c-d@e"},
      {"space_first", " =1", " =1"},
      {"quote_first", "'=1", "'=1"},
      {"line_feed_first", "\n=1", "\n=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signups::spreadsheet_text(c.in), c.want);
  }
}

TEST(ExportCsv, SpreadsheetGuardOnlyWhenAsked) {
  // The escaped tab is decoded before the guard looks at it. In the second run "=1+2" and "'=1+2"
  // both stay, though they print alike, because duplicates are dropped before guarding. Quoting
  // "@a,b" first would hide its @ behind a quote and the guard would miss it.
  const std::string log = signup_line("=1+2") + "\n" + signup_line("@a,b") + "\n" +
                          signup_line("\\t-x") + "\n" + signup_line("ada@example.com") + "\n";
  EXPECT_EQ(run_export(log).csv,
            "time,email,omitted_bytes\r\n"
            "2026/12/20 10:15:00,=1+2,\r\n"
            "2026/12/20 10:15:00,\"@a,b\",\r\n"
            "2026/12/20 10:15:00,\t-x,\r\n"
            "2026/12/20 10:15:00,ada@example.com,\r\n");
  // Guarded first, then quoted for CSV; --unique still compares the addresses as sent.
  EXPECT_EQ(
      run_export(log + signup_line("'=1+2") + "\n", {.unique = true, .spreadsheet = true}).csv,
      "time,email,omitted_bytes\r\n"
      "2026/12/20 10:15:00,'=1+2,\r\n"
      "2026/12/20 10:15:00,\"'@a,b\",\r\n"
      "2026/12/20 10:15:00,'\t-x,\r\n"
      "2026/12/20 10:15:00,ada@example.com,\r\n"
      "2026/12/20 10:15:00,'=1+2,\r\n");
}

}  // namespace
