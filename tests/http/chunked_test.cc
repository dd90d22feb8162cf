#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using Kind = ChunkedDecoder::Step::Kind;

// Feeds `in` in pieces of `piece` bytes (0 = all at once), or, with `split`,
// in two pieces cut at that offset; returns the body, or "<error>" /
// "<incomplete>", and the bytes left after the body.
std::string decode(const std::string& in, std::size_t piece, std::string* rest = nullptr,
                   std::size_t split = 0) {
  ChunkedDecoder d;
  std::string pending, body;
  std::size_t fed = 0;
  while (true) {
    const auto step = d.next(pending);
    if (step.kind == Kind::kData) body.append(step.data);
    pending.erase(0, step.consumed);
    if (step.kind == Kind::kData) continue;
    if (step.kind == Kind::kError) return "<error>";
    if (step.kind == Kind::kDone) {
      if (rest) *rest = pending + in.substr(fed);
      return body;
    }
    if (fed == in.size()) return "<incomplete>";
    std::size_t n = piece == 0 ? in.size() - fed : std::min(piece, in.size() - fed);
    if (split != 0 && fed < split) n = split - fed;
    pending.append(in, fed, n);
    fed += n;
  }
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

const Case kCases[] = {
    {"simple", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
    {"upper_hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
    {"extension", "3;name=value;x\r\nabc\r\n0\r\n\r\n", "abc"},
    {"quoted_extension", "3;n=\"a b\"\r\nabc\r\n0\r\n\r\n", "abc"},
    {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", "abc"},
    {"leading_zeros", "0003\r\nabc\r\n0\r\n\r\n", "abc"},
    {"empty_body", "0\r\n\r\n", ""},
    {"sign", "+3\r\nabc\r\n0\r\n\r\n", "<error>"},
    {"hex_prefix", "0x3\r\nabc\r\n0\r\n\r\n", "<error>"},
    {"underscore", "1_0\r\n0123456789abcdef\r\n0\r\n\r\n", "<error>"},
    {"overflow", "10000000000000000\r\n", "<error>"},
    {"junk_after_size", "3x\r\nabc\r\n0\r\n\r\n", "<error>"},
    {"bare_lf_size", "3\nabc\r\n0\r\n\r\n", "<error>"},
    {"bare_cr_in_extension", "3;a\rb\r\nabc\r\n0\r\n\r\n", "<error>"},
    {"lf_in_extension", "3;a\nb\r\nabc\r\n0\r\n\r\n", "<error>"},
    {"data_not_followed_by_crlf", "3\r\nabcd\r\n0\r\n\r\n", "<error>"},
    {"empty_size", "\r\nabc\r\n", "<error>"},
    {"truncated", "3\r\nab", "<incomplete>"},
    // Trailer lines follow the rules of request head fields.
    {"trailer_empty_value", "0\r\nX:\r\n\r\n", ""},
    {"trailer_high_bytes", "0\r\nX: caf\xc3\xa9\r\n\r\n", ""},
    {"trailer_tab_in_value", "0\r\nX: a\tb \r\n\r\n", ""},
    {"trailer_request_line", "1\r\nx\r\n0\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "<error>"},
    {"trailer_no_colon", "0\r\nX-Sum 1\r\n\r\n", "<error>"},
    {"trailer_space_before_colon", "0\r\nX : 1\r\n\r\n", "<error>"},
    {"trailer_empty_name", "0\r\n: 1\r\n\r\n", "<error>"},
    {"trailer_bad_name_byte", "0\r\nX@Y: 1\r\n\r\n", "<error>"},
    {"trailer_folded", "0\r\nX: 1\r\n 2\r\n\r\n", "<error>"},
    {"trailer_control_in_value", "0\r\nX: a\x01z\r\n\r\n", "<error>"},
    {"trailer_del_in_value", "0\r\nX: a\x7f\r\n\r\n", "<error>"},
    {"trailer_bad_after_good", "0\r\nX: 1\r\nnot a field\r\n\r\n", "<error>"},
};

TEST(Chunked, Cases) {
  for (const auto& c : kCases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " piece=" + std::to_string(piece));
      EXPECT_EQ(decode(c.in, piece), c.want);
    }
    for (std::size_t split = 1; split < c.in.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + " split=" + std::to_string(split));
      EXPECT_EQ(decode(c.in, 0, nullptr, split), c.want);
    }
  }
}

TEST(Chunked, StopsAtTheEndOfTheBody) {
  std::string rest;
  EXPECT_EQ(decode("1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 0, &rest), "x");
  EXPECT_EQ(rest, "GET / HTTP/1.1\r\n");
}

TEST(Chunked, MaxDataLimitsEachStep) {
  ChunkedDecoder d;
  const std::string in = "5\r\nabcde\r\n0\r\n\r\n";
  const auto s1 = d.next(in, 2);
  ASSERT_EQ(s1.kind, Kind::kData);
  EXPECT_EQ(s1.data, "ab");
  const auto s2 = d.next(std::string_view(in).substr(s1.consumed), 10);
  EXPECT_EQ(s2.data, "cde");
}

}  // namespace
}  // namespace http
