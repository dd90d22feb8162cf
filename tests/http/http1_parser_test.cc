#include "http/http1_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using Status = ParseResult::Status;

ParseResult parse(std::string_view in, Request& head) {
  HeadScan scan;
  return parse_request_head(in, head, scan);
}

struct RefusalCase {
  const char* name;
  std::string head;
  HeadError want;
};

const RefusalCase kRefusals[] = {
    {"no_host_11", "GET / HTTP/1.1\r\n\r\n", HeadError::kMissingHost},
    {"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadError::kBadRequest},
    {"bad_host_char", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::kMalformedHost},
    {"host_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::kMalformedHost},
    {"space_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadError::kInvalidHeaderName},
    {"name_with_nul", std::string("GET / HTTP/1.1\r\nHost: a\r\nX\0Y: 1\r\n\r\n", 35), HeadError::kInvalidHeaderName},
    {"name_high_byte", "GET / HTTP/1.1\r\nHost: a\r\nX\xC3: 1\r\n\r\n", HeadError::kInvalidHeaderName},
    {"empty_name", "GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n", HeadError::kInvalidHeaderName},
    {"value_nul", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35), HeadError::kInvalidHeaderValue},
    {"value_bare_cr", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", HeadError::kInvalidHeaderValue},
    {"value_del", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", HeadError::kInvalidHeaderValue},
    {"obs_fold", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", HeadError::kBadRequest},
    {"space_before_first_header", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", HeadError::kBadRequest},
    {"no_colon", "GET / HTTP/1.1\r\nHost: a\r\nnonsense\r\n\r\n", HeadError::kBadRequest},
    {"http2_version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", HeadError::kUnsupportedVersion},
    {"http09_version", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", HeadError::kUnsupportedVersion},
    {"version_two_digit_minor", "GET / HTTP/1.32\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
    {"version_leading_zero", "GET / HTTP/01.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
    {"version_lower_case", "GET / http/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
    {"missing_version", "GET /\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
    {"double_space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
    {"method_odd_byte", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
    {"target_high_byte", "GET /\xC3\xA9 HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
    {"target_not_origin", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
    {"bad_escape_in_path", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
    {"cl_sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", HeadError::kBadRequest},
    {"cl_hex", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n", HeadError::kBadRequest},
    {"cl_inner_space", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n", HeadError::kBadRequest},
    {"cl_two_values", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadError::kBadRequest},
    {"cl_list_differs", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n", HeadError::kBadRequest},
    {"cl_overflow", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", HeadError::kBadRequest},
    {"cl_empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", HeadError::kBadRequest},
    {"te_gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::kUnsupportedTransferEncoding},
    {"te_list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HeadError::kUnsupportedTransferEncoding},
    {"te_twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", HeadError::kUnsupportedTransferEncoding},
    {"te_chunked_twice_in_list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", HeadError::kUnsupportedTransferEncoding},
    {"te_identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", HeadError::kUnsupportedTransferEncoding},
    {"bare_cr_line_end", "GET / HTTP/1.1\rHost: a\r\n\r\n", HeadError::kBadRequest},
};

TEST(Http1Parser, Refusals) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    Request head;
    const auto r = parse(c.head, head);
    EXPECT_EQ(r.status, Status::kError);
    EXPECT_EQ(r.error, c.want);
  }
}

TEST(Http1Parser, ValidHeadFields) {
  Request h;
  const std::string in = "GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: example.com:8080\r\nX-A:  v1 \r\nx-a: v2\r\n\r\nNEXT";
  const auto r = parse(in, h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_EQ(r.consumed, in.size() - 4);
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "/a%20b/c?x=1&y");
  EXPECT_EQ(h.raw_path, "/a%20b/c");
  EXPECT_EQ(h.path, "/a b/c");
  EXPECT_EQ(h.query, "x=1&y");
  ASSERT_EQ(h.headers.size(), 3u);
  EXPECT_EQ(h.headers[1].value, "v1");
  EXPECT_EQ(h.headers[2].name, "x-a");
  EXPECT_TRUE(r.framing.keep_alive);
  EXPECT_EQ(r.framing.body, BodyFraming::kNone);
}

struct FramingCase {
  const char* name;
  std::string head;
  BodyFraming framing;
  std::uint64_t length;
  bool keep_alive;
};

const FramingCase kFraming[] = {
    {"http10_default_close", "GET / HTTP/1.0\r\n\r\n", BodyFraming::kNone, 0, false},
    {"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", BodyFraming::kNone, 0, true},
    {"http11_close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", BodyFraming::kNone, 0, false},
    {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n", BodyFraming::kLength, 12, true},
    {"length_list_same", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7, 7\r\nContent-Length: 7\r\n\r\n", BodyFraming::kLength, 7, true},
    {"length_zero", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", BodyFraming::kNone, 0, true},
    {"chunked_any_case", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ChUnKeD\r\n\r\n", BodyFraming::kChunked, 0, true},
    // chunked wins over a length, and the connection is not reused afterwards.
    {"chunked_with_length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", BodyFraming::kChunked, 0, false},
    // Transfer-Encoding means nothing on HTTP/1.0; the length frames the body.
    {"http10_te_ignored", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", BodyFraming::kLength, 3, false},
    {"bare_lf_lines", "GET / HTTP/1.1\nHost: a\n\n", BodyFraming::kNone, 0, true},
    {"connect_without_host", "CONNECT host:443 HTTP/1.1\r\n\r\n", BodyFraming::kNone, 0, true},
};

TEST(Http1Parser, Framing) {
  for (const auto& c : kFraming) {
    SCOPED_TRACE(c.name);
    Request h;
    const auto r = parse(c.head, h);
    ASSERT_EQ(r.status, Status::kDone);
    EXPECT_EQ(r.framing.body, c.framing);
    EXPECT_EQ(r.framing.content_length, c.length);
    EXPECT_EQ(r.framing.keep_alive, c.keep_alive);
  }
}

TEST(Http1Parser, TargetForms) {
  struct Case { const char* name; const char* target; const char* method; const char* raw_path; const char* query; };
  const Case cases[] = {
      {"absolute_with_path", "http://h.example/p/q?z", "GET", "/p/q", "z"},
      {"absolute_no_path", "http://h.example", "GET", "", ""},
      {"absolute_query_only", "http://h.example?z=1", "GET", "", "z=1"},
      {"star", "*", "OPTIONS", "", ""},
      {"authority", "h.example:443", "CONNECT", "", ""},
      {"connect_origin", "//x", "CONNECT", "//x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request h;
    const std::string in = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(parse(in, h).status, Status::kDone);
    EXPECT_EQ(h.raw_path, c.raw_path);
    EXPECT_EQ(h.query, c.query);
  }
}

TEST(Http1Parser, Http2PrefaceReadsAsRequestForStar) {
  Request h;
  const auto r = parse("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_TRUE(r.framing.http2_preface);
  EXPECT_EQ(h.target, "*");
  EXPECT_FALSE(r.framing.keep_alive);
}

TEST(Http1Parser, Expect) {
  Request h;
  auto r =
      parse("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_TRUE(r.framing.expect_continue);
  r = parse("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_FALSE(r.framing.expect_continue) << "no body, nothing to continue";
  r = parse("GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_TRUE(r.framing.expect_failed);
}

// Empty lines before the request line are skipped, also when they arrive
// over several reads; a CR among them must still be followed by LF.
TEST(Http1Parser, LeadingEmptyLinesAreSkipped) {
  const std::string in = "\r\n\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
  Request h;
  const auto r = parse(in, h);
  ASSERT_EQ(r.status, Status::kDone);
  EXPECT_EQ(r.consumed, in.size());
  for (std::size_t split = 1; split < 7; ++split) {
    SCOPED_TRACE(split);
    HeadScan scan;
    ASSERT_EQ(parse_request_head(std::string_view(in).substr(0, split), h, scan).status,
              Status::kNeedMore);
    const auto again = parse_request_head(in, h, scan);
    ASSERT_EQ(again.status, Status::kDone);
    EXPECT_EQ(again.consumed, in.size());
    EXPECT_EQ(h.method, "GET");
  }
  const std::string bare_cr = "\r\n\rGET / HTTP/1.1\r\nHost: a\r\n\r\n";
  HeadScan scan;
  ASSERT_EQ(parse_request_head(std::string_view(bare_cr).substr(0, 3), h, scan).status,
            Status::kNeedMore);
  EXPECT_EQ(parse_request_head(bare_cr, h, scan).error, HeadError::kBadRequest);
}

// The connection may move a parsed head's bytes elsewhere: every view of the
// request follows them, and none reads the old place any more.
TEST(Http1Parser, RequestFollowsItsHeadWhenMoved) {
  std::string first = "\r\nPOST /a%20b?q=1 HTTP/1.0\r\nHost: h\r\nX-Y:  z \r\n\r\n";
  Request req;
  const auto r = parse(first, req);
  ASSERT_EQ(r.status, Status::kDone);
  const std::string moved = first.substr(0, r.consumed);
  req.move_head(first.data(), moved);
  first.assign(first.size(), '#');
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/a%20b?q=1");
  EXPECT_EQ(req.raw_path, "/a%20b");
  EXPECT_EQ(req.query, "q=1");
  EXPECT_EQ(req.protocol, "HTTP/1.0");
  EXPECT_EQ(req.path, "/a b");
  EXPECT_EQ(req.headers.get("x-y"), "z");
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[0].name, "Host");
}

// A head parses the same whether it arrives in one piece, split at any
// offset, or byte by byte.
TEST(Http1Parser, IncrementalAtEveryOffset) {
  const std::string in =
      "\r\nPOST /x?q HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nX: \t y\r\n\r\nabc";
  Request whole;
  const auto want = parse(in, whole);
  ASSERT_EQ(want.status, Status::kDone);
  for (std::size_t split = 0; split < want.consumed; ++split) {
    Request h;
    HeadScan scanned;
    EXPECT_EQ(parse_request_head(std::string_view(in).substr(0, split), h, scanned).status, Status::kNeedMore)
        << split;
    const auto r = parse_request_head(in, h, scanned);
    ASSERT_EQ(r.status, Status::kDone) << split;
    EXPECT_EQ(r.consumed, want.consumed);
    EXPECT_EQ(h.headers.size(), whole.headers.size());
  }
  Request h;
  HeadScan scanned;
  for (std::size_t n = 1; n <= in.size(); ++n) {
    const auto r = parse_request_head(std::string_view(in).substr(0, n), h, scanned);
    if (n < want.consumed) {
      ASSERT_EQ(r.status, Status::kNeedMore) << n;
    } else {
      ASSERT_EQ(r.status, Status::kDone) << n;
      EXPECT_EQ(r.consumed, want.consumed);
    }
  }
}

TEST(Http1Parser, HeadLimit) {
  ParserLimits limits;
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string end = "\r\n\r\n";
  // Exactly at the limit: served.
  std::string at = start + std::string(limits.max_head_bytes - start.size() - end.size(), 'a') + end;
  Request h;
  HeadScan scanned;
  EXPECT_EQ(parse_request_head(at, h, scanned, limits).status, Status::kDone);
  // One byte more: refused, whether or not its end has arrived.
  std::string over = start + std::string(limits.max_head_bytes - start.size() - end.size() + 1, 'a') + end;
  scanned = {};
  auto r = parse_request_head(over, h, scanned, limits);
  EXPECT_EQ(r.error, HeadError::kTooLarge);
  scanned = {};
  r = parse_request_head(std::string_view(over).substr(0, limits.max_head_bytes), h, scanned, limits);
  EXPECT_EQ(r.error, HeadError::kTooLarge);
}

TEST(Http1Parser, RefusalBytes) {
  EXPECT_EQ(refusal_bytes(HeadError::kMissingHost),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request: missing required Host header");
  EXPECT_EQ(refusal_bytes(HeadError::kUnsupportedTransferEncoding),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nUnsupported transfer encoding");
  EXPECT_EQ(refusal_bytes(HeadError::kTooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

}  // namespace
}  // namespace http

namespace http {
namespace {

TEST(Http1Parser, EmptyAndAllBlankInputsNeedMore) {
  for (std::string_view in : {std::string_view(), std::string_view("\r\n"), std::string_view("\n\n\r\n")}) {
    Request h;
    EXPECT_EQ(parse(in, h).status, Status::kNeedMore);
  }
}

}  // namespace
}  // namespace http
