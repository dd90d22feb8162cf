// The static asset route. A file costs one statx of its path per request
// while the loop's descriptor cache holds it unchanged, else that statx,
// one open and one statx of the descriptor (a name that the statx finds
// missing costs the statx alone); the media type comes from the name (or up to
// 512 bytes), and the body from the bytes kept with a small settled file, or
// by pread or sendfile through the writer. No read waits for a disk on the
// loop (http/file_reads.h, assets/file_body.h).
// Descriptors are owned by UniqueFd or held from the cache, so every path
// out closes or hands back what it opened.
#include "assets/static_route.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <string>
#include <string_view>

#include "assets/asset_path.h"
#include "assets/conditional.h"
#include "assets/descriptor_cache.h"
#include "assets/file_body.h"
#include "assets/listing.h"
#include "assets/media_types.h"
#include "assets/open_error.h"
#include "assets/part_reader.h"
#include "assets/range.h"
#include "assets/unique_fd.h"
#include "base/descriptor_shortage.h"
#include "base/file_identity.h"
#include "http/file_reads.h"
#include "http/plain_error.h"
#include "http/retention.h"
#include "logging/log.h"

namespace assets {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

constexpr std::string_view kPrefix = "/static/";
constexpr std::string_view kNotFound = http::kNotFoundMessage;

// A listing is written in pieces of at least this size: large enough that
// the writer sends each as it is, in one system call.
constexpr std::size_t kListingPiece = 64 * 1024;
// The parts of a multipart answer are gathered up to this much per write.
constexpr std::size_t kMultipartBatch = 64 * 1024;

// O_NONBLOCK keeps a named pipe from stalling the event loop in open(2); it
// changes nothing for regular files and directories.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Validators must not describe an error answer.
void drop_validators(http::ResponseHeaders& h) {
  h.del("Cache-Control");
  h.del("Content-Encoding");
  h.del("Etag");
  h.del("Last-Modified");
}

ModTime mod_time_of(const base::FileIdentity& id) {
  constexpr std::int64_t kNs = 1'000'000'000;
  const std::int64_t seconds =
      id.mtime_ns >= 0 ? id.mtime_ns / kNs : -((-id.mtime_ns + kNs - 1) / kNs);
  return make_mod_time(seconds, id.mtime_ns - seconds * kNs);
}

// The file a request answers from: opened for this request alone, or held
// from the loop's descriptor cache.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(UniqueFd fd) : owned_(std::move(fd)) {}
  explicit OpenFile(DescriptorCache::Handle fd) : kept_(std::move(fd)) {}
  int get() const { return kept_ ? kept_.get() : owned_.get(); }
  bool valid() const { return get() >= 0; }
  // The file's entry in the descriptor cache, or null.
  DescriptorCache::Handle* entry() { return kept_ ? &kept_ : nullptr; }
  // The descriptor itself, for a directory, which is never shared.
  UniqueFd take() { return std::move(owned_); }

 private:
  UniqueFd owned_;
  DescriptorCache::Handle kept_;
};

// openat(2), with a second try once the descriptor caches are emptied when
// the process has run out of descriptors.
UniqueFd open_at(int dir_fd, const char* path) {
  return UniqueFd(base::retry_after_relief([&] { return ::openat(dir_fd, path, kOpenFlags); }));
}

Task<void> redirect(ResponseWriter& w, std::string location, std::string_view query) {
  w.headers().set("Location", http::redirect_location(std::move(location), query));
  w.write_header(301);
  co_return;
}

Task<void> fail_after_lookup(ResponseWriter& w, int status, std::string_view message) {
  drop_validators(w.headers());
  co_await http::write_plain_error(w, status, message);
}

// The path that open(2) gets for `name` below `root`. Built in a per-thread
// buffer, so it holds only until the route's next wait: it is meant for the
// call that follows at once.
const char* file_path(std::string_view root, std::string_view name) {
  // Room for one unusually long path is not kept for good.
  thread_local std::string path;
  if (path.capacity() > http::kKeptFilePathBytes) std::string().swap(path);
  path.resize(root.size() + (name.empty() ? 0 : 1 + name.size()));
  char* out = path.data();
  std::memcpy(out, root.data(), root.size());
  if (!name.empty()) {
    out[root.size()] = '/';
    std::memcpy(out + root.size() + 1, name.data(), name.size());
  }
  return path.c_str();
}

// `dir_path` is the path the directory was opened by, for the log.
Task<void> serve_listing(const Request& req, ResponseWriter& w, UniqueFd dir, base::FileIdentity id,
                         std::string dir_path) {
  auto& h = w.headers();
  const ModTime modified = mod_time_of(id);
  if (evaluate_listing_condition(req.method, req.headers, modified) == Condition::kNotModified) {
    prepare_not_modified(h);
    w.write_header(304);
    co_return;
  }
  if (const auto lm = last_modified_value(modified)) h.set("Last-Modified", *lm);
  auto entries = detail::read_directory(dir.get());
  if (!entries) {
    logging::log("http: error reading directory: readdirent " + dir_path + ": " +
                 entries.error().text());
    co_await http::write_plain_error(w, 500, "Error reading directory");
    co_return;
  }
  h.set("Content-Type", "text/html; charset=utf-8");
  w.write_header(200);
  // The page leaves in pieces, each written once the socket has taken the
  // one before: a client that does not read holds the entries and one piece,
  // not a page that may run to megabytes.
  detail::ListingPage page(std::move(*entries));
  std::string piece;
  while (true) {
    page.next(piece, kListingPiece);
    if (piece.empty()) co_return;
    const bool written = co_await w.write(piece);
    if (!written) co_return;
  }
}

// Several ranges: each part's header block, then its bytes. Small parts are
// read beside their headers into one batch, which leaves in large writes;
// long ones go by sendfile behind what has gathered. The total was
// announced, so a part that cannot be read just ends the body.
Task<void> send_multipart(ResponseWriter& w, int fd, const MultipartByteranges& body,
                          std::string_view kept) {
  if (w.is_head()) co_return;
  PartReader reader(fd, body.ranges(), kept);
  std::string batch;
  batch.reserve(kMultipartBatch + PartReader::kMaxPart + 512);
  for (std::size_t i = 0; i < body.ranges().size(); ++i) {
    body.append_part_header(i, batch);
    const auto r = body.ranges()[i];
    if (r.length <= PartReader::kMaxPart) {
      const bool whole = co_await reader.append(i, batch);
      if (!whole) {
        co_await w.write(batch);
        co_return;
      }
      if (batch.size() < kMultipartBatch) continue;
    }
    const bool wrote = co_await w.write(batch);
    if (!wrote) co_return;
    batch.clear();
    if (r.length <= PartReader::kMaxPart) continue;
    const bool sent = co_await send_file_body(w, fd, static_cast<std::uint64_t>(r.start),
                                              static_cast<std::uint64_t>(r.length), nullptr);
    if (!sent) co_return;
  }
  batch += body.trailer();
  co_await w.write(batch);
}

// The media type sniffed from the first bytes of `fd`, read at an offset, so
// nothing needs setting back (and without waiting for a disk on the loop).
Task<std::string_view> sniff_read(int fd) {
  char head[kSniffLength];
  const std::size_t got = co_await http::read_file(fd, 0, sizeof head, head);
  co_return sniff_media_type(std::string_view(head, got));
}

// The same from `kept` when the file's bytes are kept.
Task<std::string_view> sniff_file(int fd, std::string_view kept) {
  if (kept.data() == nullptr) return sniff_read(fd);
  return Task<std::string_view>::ready(sniff_media_type(kept.substr(0, kSniffLength)));
}

Task<void> serve_file(const Request& req, ResponseWriter& w, OpenFile file, base::FileIdentity id,
                      std::string_view base_name) {
  auto& h = w.headers();
  const ModTime modified = mod_time_of(id);
  if (const auto lm = last_modified_value(modified)) h.set("Last-Modified", *lm);

  const auto pre = evaluate_preconditions(req.method, req.headers, modified);
  if (pre.outcome == Condition::kNotModified) {
    prepare_not_modified(h);
    w.write_header(304);
    co_return;
  }
  if (pre.outcome == Condition::kPreconditionFailed) {
    w.write_header(412);
    co_return;
  }

  // A small settled file's bytes: kept with its descriptor, or read now to
  // be kept (when the answer has a body to send).
  DescriptorCache::Handle* const entry = file.entry();
  std::string_view kept = entry != nullptr ? entry->kept() : std::string_view();
  std::unique_ptr<char[]> bytes;
  if (kept.data() == nullptr && entry != nullptr && !w.is_head() && entry->may_keep()) {
    const auto n = static_cast<std::size_t>(id.size);
    bytes = std::make_unique_for_overwrite<char[]>(n);
    const std::size_t got = co_await http::read_file(file.get(), 0, n, bytes.get());
    if (got == n) {
      kept = entry->keep(bytes);
      if (kept.data() == nullptr) kept = std::string_view(bytes.get(), n);
    }
  }

  std::optional<std::string_view> type = media_type_by_name(base_name, system_media_types());
  if (!type) type = co_await sniff_file(file.get(), kept);
  h.set("Content-Type", *type);

  const auto size = static_cast<std::int64_t>(id.size);
  auto plan = plan_range_answer(pre.range, size, *type);
  if (plan.status == 416) {
    drop_validators(h);
    if (!plan.content_range.empty()) h.set("Content-Range", plan.content_range);
    co_await http::write_plain_error(w, 416, plan.error_message);
    co_return;
  }

  h.set("Accept-Ranges", "bytes");
  if (plan.kind == RangeAnswer::Kind::kMulti) {
    auto boundary = make_boundary();
    if (!boundary) {
      co_await fail_after_lookup(w, 500, "500 Internal Server Error");
      co_return;
    }
    const MultipartByteranges body(std::move(*boundary), *type, size, std::move(plan.ranges));
    h.set("Content-Type", body.content_type());
    h.set("Content-Length", std::to_string(body.length()));
    w.write_header(206);
    co_await send_multipart(w, file.get(), body, kept);
    co_return;
  }

  ByteRange part{0, size};
  if (plan.kind == RangeAnswer::Kind::kSingle) {
    part = plan.ranges[0];
    h.set("Content-Range", plan.content_range);
  }
  h.set("Content-Length", std::to_string(part.length));
  w.write_header(plan.status);
  if (part.length == 0) co_return;
  if (kept.data() != nullptr) {
    co_await w.send_held(
        kept.substr(static_cast<std::size_t>(part.start), static_cast<std::size_t>(part.length)));
    co_return;
  }
  const bool whole = part.start == 0 && part.length == size;
  co_await send_file_body(w, file.get(), static_cast<std::uint64_t>(part.start),
                          static_cast<std::uint64_t>(part.length), whole ? entry : nullptr);
}

// What the file system holds for an asset path: the open file or directory
// to serve, or the answer that takes its place.
struct Lookup {
  enum class Answer {
    kServe,        // file and id describe a regular file or a directory
    kRedirect,     // 301 to `location`
    kError,        // a plain-text `status` with `message`
    kErrorOpened,  // the same, once the name was looked up: no validators go out
  };
  Answer answer = Answer::kServe;
  OpenFile file;
  base::FileIdentity id;
  std::string_view base_name;  // the name whose media type the file has
  std::string_view name;       // the name opened below the root
  int status = 0;
  std::string_view message;
  std::string location;
};

Lookup error_answer(Lookup::Answer answer, int status, std::string_view message) {
  Lookup found;
  found.answer = answer;
  found.status = status;
  found.message = message;
  return found;
}

// The answer to an open or statx of `name` below `root` that failed with `err`.
Lookup failed_open(int err, std::string_view root, std::string_view name) {
  const auto answer = detail::classify_open_error(err, root, name);
  return error_answer(Lookup::Answer::kErrorOpened, answer.status, answer.message);
}

Lookup redirect_to(std::string location) {
  Lookup found;
  found.answer = Lookup::Answer::kRedirect;
  found.location = std::move(location);
  return found;
}

// Opens `path` and reads what it is, as every request did before the cache:
// 0, or the errno of the open or the statx that failed. A regular file goes
// into the loop's cache with the identity it was opened with.
int open_fresh(const char* path, Lookup& found) {
  UniqueFd fd = open_at(AT_FDCWD, path);
  if (!fd.valid()) return errno;
  const auto id = base::stat_identity(fd.get());
  if (!id) return id.error().sys_errno;
  found.id = *id;
  if (!found.id.is_regular()) {
    found.file = OpenFile(std::move(fd));
    return 0;
  }
  found.file = OpenFile(DescriptorCache::for_this_loop().insert(path, std::move(fd), found.id));
  return 0;
}

// The file or directory at `path`, as open_fresh gives it: a regular file
// whose identity, by one statx of the path, is the one its kept descriptor
// was opened with is served from that descriptor (its bytes are the file's
// current bytes, and the headers come from this statx); anything else is
// opened afresh.
int find_or_open(const char* path, Lookup& found) {
  // What was kept for a path that is gone or no longer a file is not found
  // by the new identity, and closes by the next sweep.
  const auto id = base::stat_identity(path);
  if (id && id->is_regular()) {
    DescriptorCache::Handle kept = DescriptorCache::for_this_loop().find(path, *id);
    if (kept) {
      found.id = *id;
      found.file = OpenFile(std::move(kept));
      return 0;
    }
  }
  // A name that is not there is not there for open either (both follow the
  // same path and its symbolic links): the 404 costs this one look-up. Any
  // other failed statx is answered by what open says, so that its failures
  // keep their answers (403, 404, 500) and their order.
  if (!id && id.error().sys_errno == ENOENT) return ENOENT;
  return open_fresh(path, found);
}

// The file server's decisions below `root`, for the asset path ("/" plus
// what followed the prefix; `canonical` when the route table found the whole
// path clean, escape-free ASCII). `cleaned` holds the name when the path had
// to be cleaned. Plain code: the coroutine that answers keeps only the
// outcome in its frame, which stays small enough for the loop's recycled
// frame memory.
Lookup look_up(const std::string& root, std::string_view asset_path, bool canonical,
               std::string& cleaned) {
  // The canonical name of a directory's index page is the directory.
  if (asset_path.ends_with("/index.html")) return redirect_to("./");

  // A canonical path is clean, holds no NUL and is ASCII, so valid UTF-8.
  const std::string_view name =
      canonical ? detail::clean_file_name(asset_path) : detail::file_name(asset_path, cleaned);
  if (!canonical && (!detail::is_valid_utf8(name) || name.find('\0') != std::string_view::npos)) {
    return error_answer(Lookup::Answer::kError, 404, kNotFound);
  }

  Lookup found;
  if (const int err = find_or_open(file_path(root, name), found); err != 0) {
    return failed_open(err, root, name);
  }

  // Canonical names: directories end in "/", files do not. The targets are
  // relative, so they stay below the route's prefix.
  const bool is_dir = found.id.is_directory();
  const bool slash = asset_path.ends_with("/");
  const std::string_view last = detail::last_segment(asset_path);
  if (is_dir && !slash) return redirect_to(detail::relative_link(std::string(last) + "/"));
  if (!is_dir && slash) {
    if (last == "/" || last == ".") {
      return error_answer(Lookup::Answer::kErrorOpened, 500,
                          "http: attempting to traverse a non-directory");
    }
    return redirect_to("../" + http::escape_path(last));
  }

  found.base_name = last;
  found.name = name;
  if (is_dir) {
    UniqueFd index = open_at(found.file.get(), "index.html");
    int err = index.valid() ? 0 : errno;
    if (err == 0) {
      const auto index_id = base::stat_identity(index.get());
      if (index_id) {
        found.file = OpenFile(std::move(index));
        found.id = *index_id;
        found.base_name = "index.html";
      } else {
        err = index_id.error().sys_errno;
      }
    }
    if (base::is_descriptor_shortage(err) || err == ENOMEM) {
      // The index may well be there: a listing would show, for as long as the
      // shortage lasts, what the index is meant to hide. A missing or
      // forbidden index lists the directory.
      return failed_open(err, root, name);
    }
  }
  // Pipes, sockets and devices are not assets: they have no size to announce.
  if (!found.id.is_directory() && !found.id.is_regular()) {
    return error_answer(Lookup::Answer::kError, 404, kNotFound);
  }
  return found;
}

// Plain code: the task that answers is handed back as it is, and takes the
// open file or directory with it.
Task<void> serve_path(const std::string& root, const Request& req, ResponseWriter& w,
                      std::string_view asset_path, bool canonical) {
  std::string cleaned;
  Lookup found = look_up(root, asset_path, canonical, cleaned);
  switch (found.answer) {
    case Lookup::Answer::kRedirect:
      return redirect(w, std::move(found.location), req.query);
    case Lookup::Answer::kError:
      return http::write_plain_error(w, found.status, found.message);
    case Lookup::Answer::kErrorOpened:
      return fail_after_lookup(w, found.status, found.message);
    case Lookup::Answer::kServe:
      break;
  }
  if (found.id.is_directory()) {
    return serve_listing(req, w, found.file.take(), found.id, file_path(root, found.name));
  }
  return serve_file(req, w, std::move(found.file), found.id, found.base_name);
}

// Plain code: the task that answers is handed back as it is.
Task<void> serve_static(const std::string& root, Request& req, ResponseWriter& w) {
  // Both spellings of the path must carry the prefix: the decoded one, and the
  // raw one when the client escaped it unusually ("/%73tatic/" decodes to
  // "/static/" but was not asked for as such). A raw path without the prefix
  // whose decoded path has it escaped a byte of the prefix that the standard
  // escaping leaves alone, so it is nonstandard exactly when it is a
  // well-formed encoded path.
  const std::string_view decoded = req.path;
  if (!decoded.starts_with(kPrefix) ||
      (!req.raw_path.starts_with(kPrefix) && req.raw_path_is_encoded())) {
    return http::write_plain_error(w, 404, kNotFound);
  }
  // What follows the prefix, behind the prefix's own "/" when it has none.
  const std::string_view rest = decoded.substr(kPrefix.size());
  const std::string_view asset_path =
      rest.starts_with('/') ? rest : decoded.substr(kPrefix.size() - 1);
  return serve_path(root, req, w, asset_path, req.path_form == http::PathForm::kCanonical);
}

}  // namespace

http::Handler make_static_route(std::string root) {
  return [root = std::move(root)](Request& req, ResponseWriter& w) -> Task<void> {
    return serve_static(root, req, w);
  };
}

}  // namespace assets
