// Hot functions of the HTTP layer that run on every request: the request-head
// parser, the Date header's formatting and HTTP date parsing (for conditional
// requests).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/http1_parser.h"
#include "http/http_date.h"

namespace {

// What a desktop browser sends for a stylesheet: 10 fields, about 400 bytes.
constexpr std::string_view kBrowserHead =
    "GET /static/css/site.css HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/css,*/*;q=0.1\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Dest: style\r\n"
    "Referer: http://localhost:8080/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";

// What wrk sends: the request line and Host only.
constexpr std::string_view kWrkHead =
    "GET /static/small.css HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "\r\n";

// The head reaches the parser whole, as it does when one read brings it in.
// The Request is reused across iterations, as a connection reuses its own.
void parse_head(benchmark::State& state, std::string_view head) {
  http::Request out;
  for (auto _ : state) {
    http::HeadScan scanned;
    const http::ParseResult r = http::parse_request_head(head, out, scanned);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
    if (r.status != http::ParseResult::Status::kDone) {
      state.SkipWithError("the head did not parse");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
  state.counters["head_bytes"] = static_cast<double>(head.size());
  state.counters["fields"] = static_cast<double>(out.headers.size());
}
BENCHMARK_CAPTURE(parse_head, browser, kBrowserHead);
BENCHMARK_CAPTURE(parse_head, wrk, kWrkHead);

// A browser head arriving in two reads: the second call must not rescan the
// first part for the blank line.
void BM_ParseHeadInTwoReads(benchmark::State& state) {
  const std::string_view head = kBrowserHead;
  const std::string_view first = head.substr(0, head.size() / 2);
  http::Request out;
  for (auto _ : state) {
    http::HeadScan scanned;
    const http::ParseResult partial = http::parse_request_head(first, out, scanned);
    const http::ParseResult r = http::parse_request_head(head, out, scanned);
    benchmark::DoNotOptimize(partial);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ParseHeadInTwoReads);

// Heads that arrive a byte at a time, as a slow or hostile client sends
// them: one parse call per byte, each resuming where the last stopped. The
// time per byte must not grow with the head: the cost is linear in its size
// whether the bytes are fields or empty lines before the request line.
void parse_trickled(benchmark::State& state, bool leading_lines) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string head = leading_lines ? std::string(n, '\n') : std::string();
  head += "GET / HTTP/1.1\r\nHost: a\r\n";
  if (!leading_lines) {
    while (head.size() < n) head += "a:\n";
  }
  head += "\r\n";
  http::Request out;
  for (auto _ : state) {
    http::HeadScan scan;
    http::ParseResult r;
    for (std::size_t i = 1; i <= head.size(); ++i) {
      r = http::parse_request_head(std::string_view(head).substr(0, i), out, scan);
    }
    if (r.status != http::ParseResult::Status::kDone) {
      state.SkipWithError("the head did not parse");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK_CAPTURE(parse_trickled, fields, false)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(parse_trickled, leading_empty_lines, true)->Arg(4096)->Arg(65536);

// The response writer formats the Date once a second per thread; this is the
// cost of that once-a-second step.
void BM_FormatHttpDate(benchmark::State& state) {
  char out[http::kHttpDateLength];
  std::int64_t t = 1700000000;
  for (auto _ : state) {
    http::format_http_date(t++, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatHttpDate);

void BM_FormatHttpDateString(benchmark::State& state) {
  std::int64_t t = 1700000000;
  for (auto _ : state) benchmark::DoNotOptimize(http::format_http_date(t++));
}
BENCHMARK(BM_FormatHttpDateString);

// If-Modified-Since and friends: browsers send IMF-fixdate; the older forms
// are tried only after it fails, so they cost more.
void parse_date(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    const auto t = http::parse_http_date(text);
    benchmark::DoNotOptimize(t);
    if (!t) {
      state.SkipWithError("the date did not parse");
      break;
    }
  }
}
BENCHMARK_CAPTURE(parse_date, imf_fixdate, std::string_view("Tue, 14 Nov 2023 22:13:20 GMT"));
BENCHMARK_CAPTURE(parse_date, rfc850, std::string_view("Tuesday, 14-Nov-23 22:13:20 GMT"));
BENCHMARK_CAPTURE(parse_date, asctime, std::string_view("Tue Nov 14 22:13:20 2023"));

void BM_ParseHttpDateInvalid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::parse_http_date("not a date at all"));
}
BENCHMARK(BM_ParseHttpDateInvalid);

// The fields a static file's answer sets, on a header set used again as a
// pooled writer's is: the lines they go out as are kept, ready to copy.
void BM_ResponseFieldsOfAFile(benchmark::State& state) {
  http::ResponseHeaders h;
  for (auto _ : state) {
    h.clear();
    h.set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
    h.set("Content-Type", "text/css; charset=utf-8");
    h.set("Accept-Ranges", "bytes");
    h.set("Content-Length", "1024");
    benchmark::DoNotOptimize(h.lines());
  }
}
BENCHMARK(BM_ResponseFieldsOfAFile);

}  // namespace
