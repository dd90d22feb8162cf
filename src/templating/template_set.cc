// Template sets: reading files, joining their definitions, caching the escaped
// programs per name, and the per-thread cache of load_files, which looks each
// file up on every call and reads it only when it may have changed.
#include "templating/template_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/descriptor_shortage.h"
#include "base/file_identity.h"
#include "base/strings.h"
#include "templating/analyze.h"
#include "templating/exec.h"
#include "templating/parse.h"

namespace templating {

namespace detail {

struct ProgramCache {
  std::mutex mu;
  std::map<std::string, base::Result<std::shared_ptr<const Program>>, std::less<>> programs;
};

}  // namespace detail

namespace {

// Hands the whole file to `take`, a piece (std::string_view) at a time, from a
// per-thread buffer that is reused at once. open(2) failing is an "open" error
// (tried once more, after the caches gave their descriptors back, when the
// process has run out); a file that opens but can't be read (a directory) is
// a "read" error. A read that returns less than it asked for has reached the
// end of a regular file, so a template of usual size costs three system
// calls: open, read, close. `identity`, when given, is filled with the
// identity of the descriptor read (a statx of it), or left empty (no regular
// file) when that fails.
template <typename Take>
base::Result<void> read_file(const std::string& path, Take&& take,
                             base::FileIdentity* identity = nullptr) {
  const int fd =
      base::retry_after_relief([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    const int err = errno;
    return base::make_error(base::errc_from_errno(err), "templating.open",
                            "open " + path + ": " + base::errno_text(err));
  }
  if (identity != nullptr) {
    const auto id = base::stat_identity(fd);
    *identity = id ? *id : base::FileIdentity{};
  }
  constexpr std::size_t kChunk = 65536;
  thread_local std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.get(), kChunk);
    if (n > 0) {
      take(std::string_view(chunk.get(), static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) < kChunk) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return base::make_error(base::errc_from_errno(err), "templating.read",
                            "read " + path + ": " + base::errno_text(err));
  }
  ::close(fd);
  return {};
}

base::Error no_files() {
  return detail::template_error(base::Errc::kInvalidInput, "templating.no_files",
                                "no template files given");
}

detail::ParseLimits parse_limits(const Limits& l) {
  return detail::ParseLimits{l.max_nesting};
}

}  // namespace

// Joins parsed files into a set, in order.
class SetBuilder {
 public:
  explicit SetBuilder(const Limits& limits) : data_(std::make_shared<detail::SetData>()) {
    data_->max_call_depth = limits.max_call_depth;
  }

  void add(const detail::ParsedFile& f) {
    if (first_) data_->root = f.file->base;
    first_ = false;
    for (const auto& t : f.trees) {
      auto [it, inserted] = data_->templates.try_emplace(t->name, t);
      // A later file's definition wins unless it is empty.
      if (!inserted && !t->empty) it->second = t;
    }
  }

  TemplateSet finish() {
    TemplateSet s;
    s.data_ = std::move(data_);
    s.cache_ = std::make_shared<detail::ProgramCache>();
    return s;
  }

 private:
  std::shared_ptr<detail::SetData> data_;
  bool first_ = true;
};

base::Result<TemplateSet> TemplateSet::parse_files(const std::vector<std::string>& paths,
                                                   const Limits& limits) {
  if (paths.empty()) return no_files();
  SetBuilder b(limits);
  for (const auto& path : paths) {
    std::string text;
    const auto append = [&text](std::string_view piece) { text.append(piece); };
    if (auto r = read_file(path, append); !r) return r.error();
    auto parsed = detail::parse_file(path, std::move(text), parse_limits(limits));
    if (!parsed) return parsed.error();
    b.add(**parsed);
  }
  return b.finish();
}

base::Result<TemplateSet> TemplateSet::parse_sources(
    const std::vector<std::pair<std::string, std::string>>& files, const Limits& limits) {
  if (files.empty()) return no_files();
  SetBuilder b(limits);
  for (const auto& [name, text] : files) {
    auto parsed = detail::parse_file(name, text, parse_limits(limits));
    if (!parsed) return parsed.error();
    b.add(**parsed);
  }
  return b.finish();
}

base::Result<std::shared_ptr<const detail::Program>> TemplateSet::escaped(
    std::string_view name) const {
  std::lock_guard<std::mutex> lock(cache_->mu);
  if (const auto it = cache_->programs.find(name); it != cache_->programs.end()) {
    return it->second;
  }
  auto r = detail::analyze(data_, name);
  cache_->programs.emplace(std::string(name), r);
  return r;
}

base::Result<void> TemplateSet::execute(std::string_view name, const Value& data,
                                        std::string& out) const {
  auto prog = escaped(name);
  if (!prog) return prog.error();
  return detail::run(**prog, data, out);
}

base::Result<void> TemplateSet::execute_root(const Value& data, std::string& out) const {
  return execute(data_->root, data, out);
}

base::Result<Execution> TemplateSet::start(std::string_view name, const Value& data,
                                           std::size_t flush_at) const {
  auto prog = escaped(name);
  if (!prog) return prog.error();
  return Execution(detail::start_run(std::move(*prog), data, flush_at));
}

base::Result<Execution> TemplateSet::start_root(const Value& data, std::size_t flush_at) const {
  return start(data_->root, data, flush_at);
}

const std::string& TemplateSet::root_name() const {
  return data_->root;
}

bool TemplateSet::has(std::string_view name) const {
  return data_->templates.find(name) != data_->templates.end();
}

namespace {

// What a file was when its bytes were taken: its identity from the look-up
// just before the read, and the clock at that look-up. Invalid when the file
// could not be looked up as a regular file, and when the descriptor read was
// not the file looked up.
struct FileStamp {
  base::FileIdentity identity;
  std::int64_t looked_at_ns = 0;
  bool valid = false;
};

std::int64_t realtime_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

FileStamp look_up(const std::string& path) {
  FileStamp stamp;
  // The clock is read before the look-up, so a change made after it carries a
  // time stamp no earlier than this one (less the file system clock's tick).
  stamp.looked_at_ns = realtime_ns();
  const auto id = base::stat_identity(path.c_str());
  if (id) stamp.identity = *id;
  stamp.valid = id && id->is_regular();
  return stamp;
}

// Whether the bytes taken at `then` are still the file's when `now` finds the
// same identity. Time stamps come from a coarse clock: two writes within one
// tick can leave mtime, ctime and size alike, so an equal identity proves
// nothing about a file changed shortly before its bytes were taken. Once the
// file had been left alone for `settle` at the look-up, any later change
// stamps a time past the recorded ones and so shows as another identity.
// (ctime cannot be set back, so a content copied in with its old mtime shows
// too.)
bool still_valid(const FileStamp& then, const FileStamp& now, std::chrono::nanoseconds settle) {
  if (!then.valid || !now.valid || then.identity != now.identity) return false;
  const std::int64_t changed = std::max(then.identity.mtime_ns, then.identity.ctime_ns);
  return then.looked_at_ns - changed >= settle.count();
}

struct CachedSet {
  std::vector<std::string> paths;
  Limits limits;
  std::vector<std::shared_ptr<const detail::ParsedFile>> files;  // hold the exact bytes
  std::vector<FileStamp> stamps;  // when each file's bytes were taken
  std::shared_ptr<const TemplateSet> set;
};

constexpr std::size_t kMaxCachedSets = 8;

bool same_limits(const Limits& a, const Limits& b) {
  return a.max_nesting == b.max_nesting && a.max_call_depth == b.max_call_depth;
}

}  // namespace

base::Result<std::shared_ptr<const TemplateSet>> load_files(const std::vector<std::string>& paths,
                                                            const Limits& limits,
                                                            std::chrono::nanoseconds settle) {
  if (paths.empty()) return no_files();
  thread_local std::vector<CachedSet> cache;  // most recently used first
  thread_local std::string buf;               // keeps its capacity between calls

  std::size_t hit = cache.size();
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].paths == paths && same_limits(cache[i].limits, limits)) hit = i;
  }
  CachedSet* entry = hit < cache.size() ? &cache[hit] : nullptr;

  // Files are looked up, read when they may have changed, and parsed when
  // their bytes did, one at a time, so the first failure is the one
  // parse_files would report. What each file is now is gathered here; the
  // vectors keep their capacity between calls, so a call that finds every
  // file unchanged allocates nothing. They are emptied on every way out, so
  // no parse outlives the call through them.
  thread_local std::vector<std::shared_ptr<const detail::ParsedFile>> files;
  thread_local std::vector<FileStamp> stamps;
  struct EmptyOnReturn {
    ~EmptyOnReturn() {
      files.clear();
      stamps.clear();
    }
  } empty_on_return;
  files.reserve(paths.size());
  stamps.reserve(paths.size());
  bool unchanged = entry != nullptr;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    stamps.push_back(look_up(paths[i]));
    if (entry != nullptr && still_valid(entry->stamps[i], stamps.back(), settle)) {
      stamps.back() = entry->stamps[i];
      files.push_back(entry->files[i]);
      continue;
    }
    // Anything else (a failed look-up included) reads the file as parse_files
    // does, with its errors. The bytes are compared with the cached file's as
    // they are read, and copied only once they differ: an unchanged file is
    // never copied.
    const std::string_view cached =
        entry != nullptr ? std::string_view(entry->files[i]->file->text) : std::string_view();
    bool same = entry != nullptr;
    std::size_t matched = 0;
    buf.clear();
    const auto take = [&](std::string_view piece) {
      if (same && cached.substr(matched, piece.size()) == piece) {
        matched += piece.size();
        return;
      }
      if (same) buf.assign(cached.substr(0, matched));
      same = false;
      buf.append(piece);
    };
    if (detail::after_look_up != nullptr) detail::after_look_up(paths[i]);
    base::FileIdentity read;
    if (auto r = read_file(paths[i], take, &read); !r) return r.error();
    // The path is looked up again by open: a symbolic link moved to another
    // file and back in between gives the bytes of one file and the identity
    // of the other. Such a stamp would keep these bytes for as long as the
    // link names that other file; unknown, it has the next call read again.
    if (read != stamps.back().identity) stamps.back().valid = false;
    if (same && matched == cached.size()) {
      files.push_back(entry->files[i]);
      continue;
    }
    if (same) buf.assign(cached.substr(0, matched));  // the file is a prefix of the cached one
    unchanged = false;
    auto parsed = detail::parse_file(paths[i], buf, parse_limits(limits));
    if (!parsed) return parsed.error();
    files.push_back(std::move(*parsed));
  }
  if (unchanged) {
    // Same length, so the entry's own storage takes the new stamps.
    entry->stamps.assign(stamps.begin(), stamps.end());
    std::rotate(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(hit),
                cache.begin() + static_cast<std::ptrdiff_t>(hit) + 1);
    return cache.front().set;
  }

  SetBuilder b(limits);
  for (const auto& f : files) b.add(*f);
  auto set = std::make_shared<const TemplateSet>(b.finish());
  CachedSet fresh{paths, limits, files, stamps, set};
  if (hit < cache.size()) cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(hit));
  cache.insert(cache.begin(), std::move(fresh));
  if (cache.size() > kMaxCachedSets) cache.pop_back();
  return set;
}

}  // namespace templating
