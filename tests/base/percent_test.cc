// Percent-escapes: every two-byte escape against a reference, decoding with
// and without "+" as a space, and the byte sets, pinned byte by byte since
// paths, forms and template URLs each depend on exactly theirs.
#include "base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace base {
namespace {

// Checks the percent functions in two ways: exhaustive loops work out the expected answer
// independently, and tables pin chosen texts. The loops over bytes use ASSERT, so the first
// mismatch ends the test rather than flooding the output. The table rows use EXPECT under a trace
// of their name, so one bad row does not hide the next. No test leaves state behind for another.
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

TEST(PercentEscape, EveryTwoBytes) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // Built from single chars so that the length stays 3 even when a or b is 0.
      const std::string text = {'%', static_cast<char>(a), static_cast<char>(b)};
      const bool hex = kHexDigits.find(static_cast<char>(a)) != std::string_view::npos &&
                       kHexDigits.find(static_cast<char>(b)) != std::string_view::npos;
      ASSERT_EQ(is_valid_percent_escape(text, 0), hex) << a << "," << b;
      ASSERT_EQ(has_valid_percent_escapes(text), hex) << a << "," << b;
      const auto decoded = percent_decode(text, false);
      ASSERT_EQ(decoded.has_value(), hex) << a << "," << b;
      if (hex) {
        // stoi alone would also take a leading blank or sign, as in "+4", so it runs only once
        // both digits are known to be hex: "%4a" gives 74.
        const int want = std::stoi(text.substr(1), nullptr, 16);
        ASSERT_EQ(*decoded, std::string(1, static_cast<char>(want))) << a << "," << b;
        ASSERT_EQ(percent_escaped_byte(text, 0), static_cast<char>(want));
      }
      // Escaping a byte and decoding it again gives the byte back.
      std::string escaped;
      append_percent_escape(static_cast<unsigned char>(a), escaped);
      // Decoding with "+" as a space is the stricter check: byte 0x2B must come back as "+", which
      // it would not if it were left unescaped.
      ASSERT_EQ(percent_decode(escaped, true), std::string(1, static_cast<char>(a)));
    }
  }
}

struct DecodeCase {
  const char* name;
  std::string_view in;
  // nullopt means the whole text is refused, while an empty string is a successful result.
  std::optional<std::string> path;  // plus_is_space false
  std::optional<std::string> form;  // plus_is_space true
};

// Decoding is a single pass: in "%2541" the "%25" becomes "%" and the "41" after it stays text, so
// the result is "%41", not "A".
const DecodeCase kDecodeCases[] = {
    {"empty", "", "", ""},
    {"plain", "a/b.c", "a/b.c", "a/b.c"},
    {"plus", "a+b", "a+b", "a b"},
    {"escaped_plus", "a%2Bb", "a+b", "a+b"},
    {"mixed_case_hex", "%2f%2F", "//", "//"},
    {"escaped_percent", "%2541", "%41", "%41"},
    {"nul", "%00", std::string(1, '\0'), std::string(1, '\0')},
    {"high_byte", "%FF", "\xFF", "\xFF"},
    {"lone_percent", "%", std::nullopt, std::nullopt},
    {"one_digit_at_end", "a%4", std::nullopt, std::nullopt},
    {"not_hex", "%4g", std::nullopt, std::nullopt},
    {"bad_after_good", "%41%zz", std::nullopt, std::nullopt},
    {"plus_then_bad", "+%", std::nullopt, std::nullopt},
};

TEST(PercentDecode, Table) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_decode(c.in, false), c.path);
    EXPECT_EQ(percent_decode_path(c.in), c.path);
    EXPECT_EQ(percent_decode(c.in, true), c.form);
    EXPECT_EQ(has_valid_percent_escapes(c.in), c.path.has_value());
  }
}

TEST(PercentDecode, IntoReplacesWhatWasThere) {
  std::string out = "old text";
  // Appending instead of replacing would leave "old texta A".
  ASSERT_TRUE(percent_decode_into("a+%41", true, out));
  EXPECT_EQ(out, "a A");
  ASSERT_TRUE(percent_decode_into("", true, out));
  EXPECT_EQ(out, "");
}

// The punctuation each set admits; letters and digits are in every one.
struct ByteSetCase {
  const char* name;
  bool (*is_in)(char);
  std::string_view punctuation;
};

// Each set contains the one before it, and none admits "%", "?" or "#".
const ByteSetCase kByteSets[] = {
    {"unreserved", is_url_unreserved, "-._~"},
    {"path_unescaped", is_path_byte_unescaped, "-._~$&+,/:;=@"},
    {"encoded_path", is_encoded_path_byte, "-._~!$&'()*+,;=:@[]/"},
};

TEST(PercentByteSets, EveryByte) {
  for (const auto& set : kByteSets) {
    SCOPED_TRACE(set.name);
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      const bool want = alnum || (c != '\0' && set.punctuation.find(c) != std::string_view::npos);
      ASSERT_EQ(set.is_in(c), want) << "byte " << b;
    }
  }
}

}  // namespace
}  // namespace base
