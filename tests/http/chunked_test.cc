/*
 * Checks the decoder for chunked HTTP bodies by driving it as a reader would: ask for a step, take
 * its data, drop the bytes it consumed, and add input only when it wants more. The decode() helper
 * runs that loop and reduces the outcome to one string, so a table of inputs can be replayed under
 * many different cuts with the same expected text. Two further tests look at what lies outside
 * that string: the bytes left after the body, and the cap on data per step.
 */
#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/split_feed.h"

namespace http {
namespace {

using Kind = ChunkedDecoder::Step::Kind;

// Feeds `in` in pieces that end at `ends` (the last is in.size()), each
// appended to the bytes still pending, as the connection reads; returns the
// body, or "<error>" / "<incomplete>", and the bytes left after the body.
std::string decode(const std::string& in, const std::vector<std::size_t>& ends,
                   std::string* rest = nullptr) {
  ChunkedDecoder d;
  std::string pending, body;
  std::size_t fed = 0;
  auto next = ends.begin();
  while (true) {
    // The first call is made before anything is fed, so the decoder must cope with empty input by
    // asking for more.
    const auto step = d.next(pending);
    if (step.kind == Kind::kData) body.append(step.data);
    // Done only after the data has been appended to the body, so it does not matter whether the
    // step's data points into `pending`. What remains is offered again in the next round.
    pending.erase(0, step.consumed);
    // More steps may be possible with the bytes already held, so nothing new is fed yet.
    if (step.kind == Kind::kData) continue;
    if (step.kind == Kind::kError) return "<error>";
    if (step.kind == Kind::kDone) {
      // Two sources: bytes fed but not consumed, and bytes never fed because the body ended first.
      if (rest) *rest = pending + in.substr(fed);
      return body;
    }
    // The decoder wants more but the input has run out. Data decoded so far is discarded, so
    // "3\r\nab" gives the marker and not "ab".
    if (next == ends.end()) return "<incomplete>";
    // Ends are offsets into `in`, not lengths, and must not decrease: {3, 10} feeds 3 bytes, then
    // 7.
    pending.append(in, fed, *next - fed);
    fed = *next++;
  }
}

std::string decode_whole(const std::string& in, std::string* rest = nullptr) {
  return decode(in, {in.size()}, rest);
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Sizes are bare hex digits, so a sign, a 0x prefix or an underscore is refused. The overflow row
// has 17 digits and means 2^64, one more than 64 bits can hold; it fails on the size line alone.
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_whole(c.in), c.want);
    // Built from the input's own length, so the last end of each feed reaches its end, as decode()
    // requires.
    auto feeds = support::split_feeds(c.in.size());
    feeds.push_back(support::in_pieces(c.in.size(), 2));
    feeds.push_back(support::in_pieces(c.in.size(), 7));
    for (const auto& how : feeds) {
      SCOPED_TRACE(how.name);
      EXPECT_EQ(decode(c.in, how.ends), c.want);
    }
  }
}

TEST(Chunked, StopsAtTheEndOfTheBody) {
  std::string rest;
  EXPECT_EQ(decode_whole("1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", &rest), "x");
  // The next request on the connection must come through untouched.
  EXPECT_EQ(rest, "GET / HTTP/1.1\r\n");
}

TEST(Chunked, MaxDataLimitsEachStep) {
  ChunkedDecoder d;
  const std::string in = "5\r\nabcde\r\n0\r\n\r\n";
  // Only 2 of the chunk's 5 bytes may be returned, although all of them are present.
  const auto s1 = d.next(in, 2);
  ASSERT_EQ(s1.kind, Kind::kData);
  EXPECT_EQ(s1.data, "ab");
  // Continues where the first step stopped. The cap of 10 is above the 3 bytes left, so the step
  // ends with the chunk and must not run into its CRLF.
  const auto s2 = d.next(std::string_view(in).substr(s1.consumed), 10);
  EXPECT_EQ(s2.data, "cde");
}

}  // namespace
}  // namespace http
