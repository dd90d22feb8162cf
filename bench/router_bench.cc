// The route table's work per request: checking and cleaning the path, and the
// whole decision over the site's three patterns, for the paths the site sees
// (canonical ones, which must stay cheap, and ones that end in a redirect).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "base/strings.h"
#include "router/path.h"
#include "router/route_table.h"

namespace {

void check_path(benchmark::State& state, std::string_view path) {
  for (auto _ : state) benchmark::DoNotOptimize(router::is_clean_path(path));
}
BENCHMARK_CAPTURE(check_path, clean, std::string_view("/static/css/site.css"));
BENCHMARK_CAPTURE(check_path, dirty, std::string_view("/static//css/./x/../site.css"));

void clean_path(benchmark::State& state, std::string_view path) {
  for (auto _ : state) benchmark::DoNotOptimize(router::clean_path(path));
}
BENCHMARK_CAPTURE(clean_path, clean, std::string_view("/static/css/site.css"));
BENCHMARK_CAPTURE(clean_path, dirty, std::string_view("/static//css/./x/../site.css"));

void segment_match(benchmark::State& state, std::string_view segment) {
  for (auto _ : state) benchmark::DoNotOptimize(router::segment_matches(segment, "static"));
}
BENCHMARK_CAPTURE(segment_match, plain, std::string_view("static"));
BENCHMARK_CAPTURE(segment_match, escaped, std::string_view("%73tatic"));

// The site's table, filled as the server fills it at start-up.
struct SiteTable {
  SiteTable() {
    const http::Handler noop = [](http::Request&, http::ResponseWriter&) -> http::Task<void> {
      co_return;
    };
    table.handle("/static/", noop);
    table.handle("/", noop);
    table.handle("/partials/waitlist", noop);
  }
  router::RouteTable table;
};

const router::RouteTable& site_table() {
  static const SiteTable site;
  return site.table;
}

// A request for `target` as the connection hands it to the table.
struct TargetRequest {
  explicit TargetRequest(std::string_view t) : target(t) {
    const std::size_t q = target.find('?');
    raw_path = target.substr(0, q);
    req.method = "GET";
    req.target = target;
    req.raw_path = raw_path;
    if (q != std::string::npos) req.query = std::string_view(target).substr(q + 1);
    req.path = base::percent_decode_path(raw_path).value_or(raw_path);
  }
  std::string target;
  std::string raw_path;
  http::Request req;
};

void decide(benchmark::State& state, std::string_view target, router::Decision::Kind want) {
  const router::RouteTable& table = site_table();
  const TargetRequest tr(target);
  if (table.decide(tr.req).kind != want) {
    state.SkipWithError("unexpected decision for this target");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(table.decide(tr.req));
}
using Kind = router::Decision::Kind;
BENCHMARK_CAPTURE(decide, home, std::string_view("/"), Kind::kHandler);
BENCHMARK_CAPTURE(decide, static_file, std::string_view("/static/css/site.css"), Kind::kHandler);
BENCHMARK_CAPTURE(decide, static_listing, std::string_view("/static/list/"), Kind::kHandler);
BENCHMARK_CAPTURE(decide, signup, std::string_view("/partials/waitlist"), Kind::kHandler);
BENCHMARK_CAPTURE(decide, below_root, std::string_view("/no/such/page"), Kind::kHandler);
BENCHMARK_CAPTURE(decide, escaped_segment, std::string_view("/%73tatic/css/site.css"),
                  Kind::kHandler);
BENCHMARK_CAPTURE(decide, add_slash, std::string_view("/static?x=1"), Kind::kRedirect);
BENCHMARK_CAPTURE(decide, unclean, std::string_view("/static//css/../css/site.css"),
                  Kind::kRedirect);

}  // namespace
