// Hot functions of form decoding that run on every sign-up: URL-encoded form
// decoding and the parameters of a Content-Type or Content-Disposition value.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "forms/multipart.h"
#include "forms/urlencoded.h"

namespace {

// The sign-up form's body, and a longer form with escapes and "+" spaces.
std::string long_form() {
  std::string s;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) s += '&';
    s += "field" + std::to_string(i) + "=some+value+with%20escapes%21%3F+and+text";
  }
  return s;
}

void decode_form(benchmark::State& state, std::string text) {
  forms::FormFields fields;
  for (auto _ : state) {
    fields.clear();
    const bool ok = forms::append_urlencoded(text, fields);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(decode_form, signup, std::string("email=visitor%40example.com"));
BENCHMARK_CAPTURE(decode_form, twenty_fields, long_form());

// The sign-up's multipart Content-Type and a part's Content-Disposition, the
// values a browser sends.
void parse_params(benchmark::State& state, std::string_view value) {
  for (auto _ : state) {
    auto parsed = forms::parse_header_params(value);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK_CAPTURE(
    parse_params, content_type,
    std::string_view("multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW"));
BENCHMARK_CAPTURE(parse_params, disposition, std::string_view("form-data; name=\"email\""));
BENCHMARK_CAPTURE(parse_params, file_disposition,
                  std::string_view("form-data; name=\"avatar\"; filename=\"me.png\""));

// A hostile Content-Type: N distinct parameters, as one request can carry
// (a part's header may hold ten times as many). The time per parameter must
// stay flat as N grows; a pairwise duplicate check made it grow with N.
void BM_ParseManyParams(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string value = "multipart/form-data";
  for (std::size_t i = 0; i < n; ++i) value += "; p" + std::to_string(i) + "=v";
  for (auto _ : state) {
    auto parsed = forms::parse_header_params(value);
    benchmark::DoNotOptimize(parsed);
    if (!parsed) {
      state.SkipWithError("the parameters did not parse");
      break;
    }
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_ParseManyParams)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
