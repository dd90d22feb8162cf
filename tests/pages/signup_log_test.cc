// The sign-up log line: which bytes are escaped, where an over-long address is
// cut and how the cut is marked. The way back (velmora-signups) is tested in
// tests/tools and, through the server's own log, in tests/e2e.
#include "pages/signup_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pages::kMaxLoggedAddressBytes;
using pages::make_signup_log_message;

std::string a(std::size_t n) {
  return std::string(n, 'a');
}

struct LineCase {
  const char* name;
  std::string address;
  std::string want;  // the message after "Waitlist signup: "
};

const LineCase kLineCases[] = {
    {"plain", "ada@example.com", "ada@example.com"},
    {"empty", "", ""},
    {"letter_escapes", "a\nb\rc\td\\e", "a\\nb\\rc\\td\\\\e"},
    {"c0_and_del", std::string("\0\x01\x1b[31m\x1f\x7f", 9), "\\x00\\x01\\x1b[31m\\x1f\\x7f"},
    {"printable_ascii_as_is", " !\"#[]^_`{|}~", " !\"#[]^_`{|}~"},
    {"utf8_as_is", "j\xc3\xbcrgen@\xe6\x97\xa5\xe6\x9c\xac.jp\xf0\x9f\x98\x80",
     "j\xc3\xbcrgen@\xe6\x97\xa5\xe6\x9c\xac.jp\xf0\x9f\x98\x80"},
    {"c1_first", "\xc2\x80", "\\xc2\\x80"},
    {"c1_next_line", "x\xc2\x85y", "x\\xc2\\x85y"},
    {"c1_last", "\xc2\x9f", "\\xc2\\x9f"},
    {"nbsp_after_c1", "\xc2\xa0", "\xc2\xa0"},
    {"line_separator", "\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
    {"paragraph_separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
    {"before_separators", "\xe2\x80\xa7", "\xe2\x80\xa7"},
    {"bidi_embedding_first", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
    {"bidi_override_rtl",
     "moc.\xe2\x80\xae"
     "evil",
     "moc.\\xe2\\x80\\xaeevil"},
    {"after_bidi_embeddings", "\xe2\x80\xaf", "\xe2\x80\xaf"},
    {"before_bidi_isolates", "\xe2\x81\xa5", "\xe2\x81\xa5"},
    {"bidi_isolate_first", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
    {"bidi_isolate_last", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
    {"after_bidi_isolates", "\xe2\x81\xaa", "\xe2\x81\xaa"},
    {"lone_high_byte",
     "a\xff"
     "b",
     "a\\xffb"},
    {"lone_continuation", "\x80", "\\x80"},
    {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong_three_bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past_u10ffff", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"lead_f5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
    {"sequence_cut_short_at_end", "x\xe2\x80", "x\\xe2\\x80"},
    {"sequence_cut_short_by_ascii",
     "\xe2\x80"
     "A",
     "\\xe2\\x80A"},
    {"fake_escape_stays_text", "\\[... 5 more bytes]", "\\\\[... 5 more bytes]"},
    {"marker_text_stays_text", "x \\[... 5 more bytes]", "x \\\\[... 5 more bytes]"},
    {"at_the_bound", a(kMaxLoggedAddressBytes), a(kMaxLoggedAddressBytes)},
    {"one_past_the_bound", a(kMaxLoggedAddressBytes + 1),
     a(kMaxLoggedAddressBytes) + " \\[... 1 more bytes]"},
    {"forty_eight_kib", a(48 * 1024), a(kMaxLoggedAddressBytes) + " \\[... 40960 more bytes]"},
    // The cut backs off to the start of a sequence that would straddle it.
    {"two_byte_sequence_at_the_cut", a(kMaxLoggedAddressBytes - 1) + "\xc3\xa9" + "b",
     a(kMaxLoggedAddressBytes - 1) + " \\[... 3 more bytes]"},
    {"four_byte_sequence_at_the_cut", a(kMaxLoggedAddressBytes - 2) + "\xf0\x9f\x98\x80",
     a(kMaxLoggedAddressBytes - 2) + " \\[... 4 more bytes]"},
    {"escaped_sequence_at_the_cut", a(kMaxLoggedAddressBytes - 1) + "\xe2\x80\xa8",
     a(kMaxLoggedAddressBytes - 1) + " \\[... 3 more bytes]"},
    {"sequence_ending_at_the_cut", a(kMaxLoggedAddressBytes - 2) + "\xc3\xa9" + "b",
     a(kMaxLoggedAddressBytes - 2) + "\xc3\xa9" + " \\[... 1 more bytes]"},
    {"ill_formed_byte_at_the_cut", a(kMaxLoggedAddressBytes - 1) + "\xff" + "zz",
     a(kMaxLoggedAddressBytes - 1) + "\\xff" + " \\[... 2 more bytes]"},
    {"cut_counts_bytes_not_escapes", std::string(kMaxLoggedAddressBytes + 3, '\n'),
     [] {
       std::string s;
       for (std::size_t i = 0; i < kMaxLoggedAddressBytes; ++i) s += "\\n";
       return s + " \\[... 3 more bytes]";
     }()},
};

TEST(SignupLogMessage, Table) {
  for (const auto& c : kLineCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_signup_log_message(c.address), "Waitlist signup: " + c.want);
  }
}

// The worst case for length: every byte escaped to four. The entry (time stamp,
// message, line feed) must stay below journald's default LineMax of 48 KiB.
TEST(SignupLogMessage, StaysUnderTheJournalLineLimit) {
  for (char filler : {'\x01', '\xff', 'a'}) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(filler)));
    const std::string message = make_signup_log_message(std::string(1 << 20, filler));
    EXPECT_LT(std::string("2026/12/20 10:15:00 ").size() + message.size() + 1, 48u * 1024);
  }
}

// Exhaustive over one and two bytes, and over three bytes led by E2 (where the
// separators and bidirectional controls live): nothing that could end, break or
// reorder a line comes through raw, and "\[" (the marker's) is never written.
TEST(EscapeForLog, NeverWritesControlsOrTheMarkerEscape) {
  const auto check = [](const std::string& in) {
    const std::string out = pages::escape_for_log(in);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      if (c < 0x20 || c == 0x7F) return ::testing::AssertionFailure() << "raw control in " << out;
      if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0)
        return ::testing::AssertionFailure() << "raw C1 control";
      if (c == 0xE2 && i + 2 < out.size() &&
          ((out[i + 1] == '\x80' && static_cast<unsigned char>(out[i + 2]) >= 0xA8 &&
            static_cast<unsigned char>(out[i + 2]) <= 0xAE) ||
           (out[i + 1] == '\x81' && static_cast<unsigned char>(out[i + 2]) >= 0xA6 &&
            static_cast<unsigned char>(out[i + 2]) <= 0xA9)))
        return ::testing::AssertionFailure() << "raw separator or bidirectional control";
    }
    // Escapes are read left to right; a backslash is never followed by '['.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] != '\\') continue;
      if (++i < out.size() && out[i] == '[')
        return ::testing::AssertionFailure() << "\\[ in " << out;
    }
    return ::testing::AssertionSuccess();
  };
  for (int x = 0; x < 256; ++x) {
    ASSERT_TRUE(check(std::string(1, static_cast<char>(x))));
    for (int y = 0; y < 256; ++y) {
      ASSERT_TRUE(check({static_cast<char>(x), static_cast<char>(y)}));
      ASSERT_TRUE(check({'\xe2', static_cast<char>(x), static_cast<char>(y)}));
    }
  }
}

}  // namespace
