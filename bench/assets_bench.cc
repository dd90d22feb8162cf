// The pure steps of serving a static file, each run per request: Range parsing
// and the answer plan, the preconditions and Last-Modified, and the media type
// (extension lookup, or sniffing the first bytes of a file without one).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assets/conditional.h"
#include "assets/media_types.h"
#include "assets/range.h"
#include "http/headers.h"
#include "http/http_date.h"

namespace {

constexpr std::int64_t kMiB = 1 << 20;

void parse_range(benchmark::State& state, std::string_view value) {
  for (auto _ : state) benchmark::DoNotOptimize(assets::parse_range(value, kMiB));
}
BENCHMARK_CAPTURE(parse_range, first_100, std::string_view("bytes=0-99"));
BENCHMARK_CAPTURE(parse_range, suffix, std::string_view("bytes=-500"));
BENCHMARK_CAPTURE(parse_range, three_parts, std::string_view("bytes=0-0, 500-999, -1"));
BENCHMARK_CAPTURE(parse_range, malformed, std::string_view("bytes=abc"));

// What the static route does with the Range value: parse, check, and build
// the Content-Range text for a single range.
void plan_range(benchmark::State& state, std::string_view value) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(assets::plan_range_answer(value, kMiB, "text/css; charset=utf-8"));
  }
}
BENCHMARK_CAPTURE(plan_range, none, std::string_view(""));
BENCHMARK_CAPTURE(plan_range, first_100, std::string_view("bytes=0-99"));
BENCHMARK_CAPTURE(plan_range, three_parts, std::string_view("bytes=0-0, 500-999, -1"));

// A browser's request headers, to which each case adds its conditional fields.
std::vector<http::HeaderField> browser_fields() {
  return {
      {"Host", "localhost:8080"},
      {"Connection", "keep-alive"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"},
      {"Accept", "text/css,*/*;q=0.1"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Sec-Fetch-Mode", "no-cors"},
      {"Sec-Fetch-Dest", "style"},
      {"Referer", "http://localhost:8080/"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
}

constexpr std::int64_t kModified = 1700000000;
const std::string kAtModified = http::format_http_date(kModified);

void preconditions(benchmark::State& state, std::vector<http::HeaderField> extra,
                   assets::Condition want) {
  http::RequestHeaders headers;
  headers = http::RequestHeaders(browser_fields());
  for (const auto& f : extra) headers.add(f.name, f.value);
  const assets::ModTime modified = assets::make_mod_time(kModified, 123456789);
  if (assets::evaluate_preconditions("GET", headers, modified).outcome != want) {
    state.SkipWithError("unexpected outcome");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(assets::evaluate_preconditions("GET", headers, modified));
  }
}
using assets::Condition;
using Fields = std::vector<http::HeaderField>;
BENCHMARK_CAPTURE(preconditions, none, Fields(), Condition::kProceed);
BENCHMARK_CAPTURE(preconditions, if_modified_since_304,
                  Fields({{"If-Modified-Since", kAtModified}}), Condition::kNotModified);
BENCHMARK_CAPTURE(preconditions, if_none_match_and_since,
                  Fields({{"If-None-Match", "\"abc\", W/\"def\""},
                          {"If-Modified-Since", kAtModified}}),
                  Condition::kProceed);
BENCHMARK_CAPTURE(preconditions, if_range_with_range,
                  Fields({{"Range", "bytes=0-99"}, {"If-Range", kAtModified}}),
                  Condition::kProceed);

void BM_LastModifiedValue(benchmark::State& state) {
  const assets::ModTime modified = assets::make_mod_time(kModified, 0);
  for (auto _ : state) benchmark::DoNotOptimize(assets::last_modified_value(modified));
}
BENCHMARK(BM_LastModifiedValue);

// The extension table as a request uses it: the base name's extension, then
// the lookup (an upper-case extension falls back to the lower-cased map).
void lookup_type(benchmark::State& state, std::string_view base_name) {
  const assets::MediaTypeTable& table = assets::system_media_types();
  for (auto _ : state) {
    const std::string_view ext = assets::extension_of(base_name);
    benchmark::DoNotOptimize(table.lookup(ext));
  }
}
BENCHMARK_CAPTURE(lookup_type, css, std::string_view("site.css"));
BENCHMARK_CAPTURE(lookup_type, woff2, std::string_view("inter-latin-400-normal.woff2"));
BENCHMARK_CAPTURE(lookup_type, upper_case, std::string_view("LOGO.SVG"));
BENCHMARK_CAPTURE(lookup_type, unknown, std::string_view("data.zzz"));

// Sniffing looks at kSniffLength bytes at most. HTML matches early in the
// rule table; plain text and unrecognised binary data try every rule.
std::string html_start() {
  std::string s = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  while (s.size() < assets::kSniffLength) s += "<p>Some text of the page.</p>\n";
  return s;
}
std::string text_start() {
  std::string s;
  while (s.size() < assets::kSniffLength) s += "A line of a plain text file, with no markup.\n";
  return s;
}
std::string binary_start() {
  std::string s(assets::kSniffLength, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  return s;
}

void sniff(benchmark::State& state, std::string data) {
  for (auto _ : state) benchmark::DoNotOptimize(assets::sniff_media_type(data));
  state.SetLabel(std::string(assets::sniff_media_type(data)));
}
BENCHMARK_CAPTURE(sniff, html, html_start());
BENCHMARK_CAPTURE(sniff, png, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
BENCHMARK_CAPTURE(sniff, plain_text, text_start());
BENCHMARK_CAPTURE(sniff, binary, binary_start());

}  // namespace
