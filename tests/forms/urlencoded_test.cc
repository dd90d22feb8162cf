// Tests of URL-encoded form decoding: one row per rule for pieces, the piece
// limit at its edge, every two-byte escape, and the decoder fed in pieces
// against the whole-text one.
#include "forms/urlencoded.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace forms {
namespace {

// `text` is a view made from a string literal, so it would end at a raw NUL; the table writes NUL
// as %00 instead.
struct Case {
  const char* name;
  std::string_view text;
  FormFields want;
};

// Text is split at "&", then at the first "=", and only then unescaped, so %26 and %3D end up as
// data. A raw semicolon or a bad escape drops the piece it is in and leaves its neighbours alone.
const Case kCases[] = {
    {"empty_text", "", {}},
    {"fields_in_order_with_duplicates", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
    {"no_equals_gives_empty_value", "flag&a=1", {{"flag", ""}, {"a", "1"}}},
    {"split_at_first_equals", "a=b=c", {{"a", "b=c"}}},
    {"empty_name_kept", "=x", {{"", "x"}}},
    {"empty_pieces_dropped", "&&a=1&&b&", {{"a", "1"}, {"b", ""}}},
    {"semicolon_piece_dropped_alone", "a=1;b=2&c=3&;", {{"c", "3"}}},
    {"escaped_semicolon_kept", "a=%3B", {{"a", ";"}}},
    {"plus_is_space", "a=x+y&b+c=1", {{"a", "x y"}, {"b c", "1"}}},
    {"escaped_plus_and_at", "email=a%2Bb%40c.d", {{"email", "a+b@c.d"}}},
    {"escaped_name", "e%6Dail=1", {{"email", "1"}}},
    {"either_hex_case", "a=%c3%A9", {{"a", "\xc3\xa9"}}},
    {"escaped_separators_are_data", "a=%26b%3Dc", {{"a", "&b=c"}}},
    {"nul_and_raw_high_bytes", "a=%00\xff", {{"a", std::string("\0\xff", 2)}}},
    {"bad_escape_in_value_dropped_alone", "a=%zz&b=2", {{"b", "2"}}},
    {"bad_escape_in_name_dropped_alone", "%g1=1&c=2", {{"c", "2"}}},
    {"truncated_escape_dropped", "a=1&b=%4", {{"a", "1"}}},
    {"lone_percent_dropped", "a=%&b=%%41", {}},
    {"names_keep_case", "Email=x&email=y", {{"Email", "x"}, {"email", "y"}}},
};

TEST(DecodeUrlencoded, Pieces) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_urlencoded(c.text), c.want);
  }
}

// Gives n pieces for n of at least 1; pieces(0) still gives one.
std::string pieces(std::size_t n) {
  std::string s = "a=1";
  for (std::size_t i = 1; i < n; ++i) s += "&a=1";
  return s;
}

// The limit is 10000 pieces, and beyond it the whole text is refused rather than cut short.
TEST(DecodeUrlencoded, PieceLimit) {
  EXPECT_EQ(decode_urlencoded(pieces(10000)).size(), 10000u);
  EXPECT_TRUE(decode_urlencoded(pieces(10001)).empty());
  // Empty pieces count: one field and 10000 separators is over the limit.
  EXPECT_TRUE(decode_urlencoded("a=1" + std::string(10000, '&')).empty());
  // 9999 separators make exactly 10000 pieces, 9999 of them empty, so the one field survives.
  EXPECT_EQ(decode_urlencoded("a=1" + std::string(9999, '&')).size(), 1u);

  // Over the limit nothing is appended to fields already held.
  FormFields fields{{"x", "y"}};
  // Unlike decode_urlencoded(), whose empty result could also mean empty text, this call reports
  // the refusal by returning false.
  EXPECT_FALSE(append_urlencoded(pieces(10001), fields));
  EXPECT_EQ(fields, (FormFields{{"x", "y"}}));
  EXPECT_TRUE(append_urlencoded("b=2", fields));
  EXPECT_EQ(fields, (FormFields{{"x", "y"}, {"b", "2"}}));
}

// Independent of the decoder's own digit table.
int hex_digit(char c) {
  // The digits appear twice, 16 apart, so the remainder folds both cases together: "a" is found at
  // 10 and "A" at 26, and both give 10. NUL is not found, because the view leaves out the
  // literal's terminator.
  const auto i = std::string_view("0123456789abcdef0123456789ABCDEF").find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i % 16);
}

TEST(DecodeUrlencoded, EveryTwoByteEscape) {
  for (int hi = 0; hi < 256; ++hi) {
    for (int lo = 0; lo < 256; ++lo) {
      const char a = static_cast<char>(hi);
      const char b = static_cast<char>(lo);
      if (a == '&' || b == '&') continue;  // splits the text; the piece rules cover that
      const FormFields got = decode_urlencoded(std::string("v=%") + a + b);
      const int h = hex_digit(a);
      const int l = hex_digit(b);
      if (h < 0 || l < 0) {
        // A bad escape must drop the piece, not keep it with the percent sign as text.
        for (const auto& f : got) EXPECT_NE(f.first, "v") << hi << " " << lo;
        continue;
      }
      ASSERT_EQ(got.size(), 1u) << hi << " " << lo;
      // For "4" and "a" this is 4 * 16 + 10 = 74, the letter J. The output is a single raw byte,
      // so values from 128 up are covered too.
      EXPECT_EQ(got[0].second, std::string(1, static_cast<char>(h * 16 + l))) << hi << " " << lo;
    }
  }
}

// The first value of `name` as the whole-text decoder gives it.
std::optional<std::string> whole_text_value(std::string_view text, std::string_view name,
                                            std::size_t max_pieces) {
  for (const auto& [field, value] : decode_urlencoded(text, max_pieces)) {
    if (field == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> fed_value(std::string_view name, std::size_t max_pieces,
                                     std::initializer_list<std::string_view> pieces) {
  UrlencodedFirstValue decoder(name, max_pieces);
  for (const auto piece : pieces) decoder.feed(piece);
  return decoder.finish();
}

// The decoder fed in pieces gives what the whole-text decoder gives first,
// wherever the text is cut: in a name, an escape, a value, at an "&".
TEST(UrlencodedFirstValue, AgreesWithTheWholeTextDecoderWhereverTheTextIsCut) {
  constexpr std::size_t kPieces = 4;  // a small piece limit, to reach it
  const std::string_view texts[] = {
      "email=a%40b.c&zzzz",
      "x=1&email=a+b%2Bc&email=2",
      "email",
      "email&email=2",
      "=x&email=",
      "&&email=1",
      "emai=1&emailx=2&email=3",
      "e%6Dail=%4a%4B",
      "e+mail=1&email=2",
      "email=%4&email=ok",
      "email=a%2&email=ok",
      "email=%zz&email=ok",
      "em%ail=1&email=ok",
      "email%4&email=ok",
      "email%&email=ok",
      "email%=x&email=ok",
      "email%4=0&email=ok",
      "email%3D=1&email=ok",
      "email;=1&email=ok",
      "email=a;b&email=ok",
      "email=a%3Bb=c",
      "Email=1",
      "email=1&a&b&c",    // four pieces: at the limit
      "email=1&a&b&c&d",  // five: nothing at all
      "a=%&email=%",
      "email=%00%ffÿ",
      "",
  };
  for (const auto name : {std::string_view("email"), std::string_view("")}) {
    for (const auto text : texts) {
      SCOPED_TRACE(std::string(text) + " / " + std::string(name));
      const auto want = whole_text_value(text, name, kPieces);
      EXPECT_EQ(fed_value(name, kPieces, {text}), want);
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        EXPECT_EQ(fed_value(name, kPieces, {text.substr(0, cut), text.substr(cut)}), want)
            << "cut at " << cut;
      }
      UrlencodedFirstValue bytewise(name, kPieces);
      for (const char c : text) bytewise.feed(std::string_view(&c, 1));
      EXPECT_EQ(bytewise.finish(), want) << "a byte at a time";
    }
  }
}

}  // namespace
}  // namespace forms
