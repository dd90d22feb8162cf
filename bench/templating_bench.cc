// The home page's template work: parsing the site's two templates, running
// them with the page's data, and the per-request path the page takes (read
// both files, reuse the parsed set when their bytes are unchanged, execute).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/loop_memory.h"
#include "templating/template_set.h"

namespace {

// The executor's frames come from a loop's frame cache, as on the server's
// loops (the benchmarks run on the main thread).
base::LoopMemory memory;
const bool frames_installed = (base::LoopMemory::current() = &memory, true);

const std::vector<std::string>& template_paths() {
  static const std::vector<std::string> paths = {
      VELMORA_SOURCE_DIR "/templates/base.html",
      VELMORA_SOURCE_DIR "/templates/index.html",
  };
  return paths;
}

std::vector<std::pair<std::string, std::string>> template_sources() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& path : template_paths()) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char chunk[4096];
      std::size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
      std::fclose(f);
    }
    files.emplace_back(path, std::move(text));
  }
  return files;
}

const templating::Value& page_data() {
  static const templating::Value data(templating::Record{{"Title", templating::Value("Velmora")}});
  return data;
}

// Parsing alone: the escaping analysis waits for the first execution.
void BM_ParseSources(benchmark::State& state) {
  const auto files = template_sources();
  for (auto _ : state) {
    auto set = templating::TemplateSet::parse_sources(files);
    if (!set) {
      state.SkipWithError(set.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_ParseSources);

// A fresh set's first page: parse, analyse for escaping, execute. This is what
// every request would cost without the contents-keyed cache.
void BM_ParseAndFirstExecute(benchmark::State& state) {
  const auto files = template_sources();
  std::string out;
  for (auto _ : state) {
    auto set = templating::TemplateSet::parse_sources(files);
    if (!set) {
      state.SkipWithError(set.error().text().c_str());
      break;
    }
    out.clear();
    const auto r = set->execute("base", page_data(), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
  state.counters["page_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_ParseAndFirstExecute);

// Executing a set whose escaped program is already built.
void BM_Execute(benchmark::State& state) {
  auto set = templating::TemplateSet::parse_sources(template_sources());
  if (!set) {
    state.SkipWithError(set.error().text().c_str());
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    const auto r = set->execute("base", page_data(), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Execute);

// Reading and parsing both files with no cache.
void BM_ParseFiles(benchmark::State& state) {
  for (auto _ : state) {
    auto set = templating::TemplateSet::parse_files(template_paths());
    if (!set) {
      state.SkipWithError(set.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_ParseFiles);

// The home page as a request renders it: both files read afresh, the cached
// set reused because their bytes match, then executed into a new string.
void BM_HomePageRender(benchmark::State& state) {
  for (auto _ : state) {
    auto set = templating::load_files(template_paths());
    if (!set) {
      state.SkipWithError(set.error().text().c_str());
      break;
    }
    std::string out;
    const auto r = (*set)->execute("base", page_data(), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HomePageRender);

// The home page as render_page sends it: the cached set, then the output
// taken a piece at a time (the page fits one piece).
void BM_HomePageStreamed(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto set = templating::load_files(template_paths());
    if (!set) {
      state.SkipWithError(set.error().text().c_str());
      break;
    }
    auto run = (*set)->start("base", page_data(), 16384);
    if (!run) {
      state.SkipWithError(run.error().text().c_str());
      break;
    }
    bool done = false;
    while (!done) {
      done = run->step();
      bytes += run->output().size();
      benchmark::DoNotOptimize(run->output());
      run->output().clear();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_HomePageStreamed);

}  // namespace
