// The static asset route. One open and one fstat per request, the media type
// from the name (or up to 512 bytes), and the body by sendfile through the
// writer; descriptors are owned by UniqueFd, so every path out closes them.
#include "assets/static_route.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>

#include "assets/conditional.h"
#include "assets/file_server.h"
#include "assets/media_types.h"
#include "assets/range.h"
#include "assets/unique_fd.h"
#include "http/plain_error.h"
#include "logging/log.h"

namespace assets {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

constexpr std::string_view kPrefix = "/static/";
constexpr std::string_view kNotFound = "404 page not found";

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

Task<void> redirect(ResponseWriter& w, std::string location, std::string_view query) {
  if (!query.empty()) {
    location.push_back('?');
    location.append(query);
  }
  w.headers().set("Location", location);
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
  constexpr std::size_t kKeep = 4096;
  thread_local std::string path;
  if (path.capacity() > kKeep) std::string().swap(path);
  path.assign(root);
  if (!name.empty()) path.append("/").append(name);
  return path.c_str();
}

Task<void> serve_listing(const Request& req, ResponseWriter& w, UniqueFd dir, struct stat st,
                         std::string_view root, std::string_view asset_path) {
  auto& h = w.headers();
  const ModTime modified = make_mod_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (evaluate_listing_condition(req.method, req.headers, modified) == Condition::kNotModified) {
    prepare_not_modified(h);
    w.write_header(304);
    co_return;
  }
  if (const auto lm = last_modified_value(modified)) h.set("Last-Modified", *lm);
  auto entries = detail::read_directory(dir.get());
  if (!entries) {
    std::string cleaned;
    const std::string_view name = detail::file_name(asset_path, cleaned);
    logging::log("http: error reading directory: readdirent " + std::string(file_path(root, name)) +
                 ": " + entries.error().text());
    co_await http::write_plain_error(w, 500, "Error reading directory");
    co_return;
  }
  h.set("Content-Type", "text/html; charset=utf-8");
  const std::string body = detail::render_listing(std::move(*entries));
  w.write_header(200);
  co_await w.write(body);
}

// Several ranges: each part's header block, then its bytes straight from the
// file. The total was announced, so a failed part just ends the body.
Task<void> send_multipart(ResponseWriter& w, int fd, const MultipartByteranges& body) {
  for (std::size_t i = 0; i < body.ranges().size(); ++i) {
    const bool wrote = co_await w.write(body.part_header(i));
    if (!wrote) co_return;
    const auto r = body.ranges()[i];
    const bool sent = co_await w.send_file(fd, static_cast<std::uint64_t>(r.start),
                                           static_cast<std::uint64_t>(r.length));
    if (!sent) co_return;
  }
  co_await w.write(body.trailer());
}

Task<void> serve_file(const Request& req, ResponseWriter& w, UniqueFd file, struct stat st,
                      std::string_view base_name) {
  auto& h = w.headers();
  const ModTime modified = make_mod_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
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

  const auto type = media_type_of_file(base_name, file.get(), system_media_types());
  if (!type) {
    co_await fail_after_lookup(w, 500, type.error().text());
    co_return;
  }
  h.set("Content-Type", *type);

  const std::int64_t size = st.st_size;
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
    co_await send_multipart(w, file.get(), body);
    co_return;
  }

  ByteRange part{0, size};
  if (plan.kind == RangeAnswer::Kind::kSingle) {
    part = plan.ranges[0];
    h.set("Content-Range", plan.content_range);
  }
  h.set("Content-Length", std::to_string(part.length));
  w.write_header(plan.status);
  if (part.length > 0) {
    co_await w.send_file(file.get(), static_cast<std::uint64_t>(part.start),
                         static_cast<std::uint64_t>(part.length));
  }
}

// What the file system holds for an asset path: the open file or directory
// to serve, or the answer that takes its place.
struct Lookup {
  enum class Answer {
    kServe,        // fd and st describe a regular file or a directory
    kRedirect,     // 301 to `location`
    kError,        // a plain-text `status` with `message`
    kErrorOpened,  // the same, once the name was looked up: no validators go out
  };
  Answer answer = Answer::kServe;
  UniqueFd fd;
  struct stat st{};
  std::string_view base_name;  // the name whose media type the file has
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

Lookup redirect_to(std::string location) {
  Lookup found;
  found.answer = Lookup::Answer::kRedirect;
  found.location = std::move(location);
  return found;
}

// The file server's decisions below `root`, for the asset path ("/" plus
// what followed the prefix). Plain code: the coroutine that answers keeps
// only the outcome in its frame, which stays small enough for the loop's
// recycled frame memory.
Lookup look_up(const std::string& root, std::string_view asset_path) {
  // The canonical name of a directory's index page is the directory.
  if (asset_path.ends_with("/index.html")) return redirect_to("./");

  std::string cleaned;
  const std::string_view name = detail::file_name(asset_path, cleaned);
  if (!detail::is_valid_utf8(name) || name.find('\0') != std::string_view::npos) {
    return error_answer(Lookup::Answer::kError, 404, kNotFound);
  }

  Lookup found;
  found.fd = UniqueFd(::open(file_path(root, name), kOpenFlags));
  if (!found.fd.valid() || ::fstat(found.fd.get(), &found.st) != 0) {
    const auto answer = detail::classify_open_error(errno, root, name);
    return error_answer(Lookup::Answer::kErrorOpened, answer.status, answer.message);
  }

  // Canonical names: directories end in "/", files do not. The targets are
  // relative, so they stay below the route's prefix.
  const bool is_dir = S_ISDIR(found.st.st_mode);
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
  if (is_dir) {
    UniqueFd index(::openat(found.fd.get(), "index.html", kOpenFlags));
    struct stat index_st;
    if (index.valid() && ::fstat(index.get(), &index_st) == 0) {
      found.fd = std::move(index);
      found.st = index_st;
      found.base_name = "index.html";
    }
  }
  // Pipes, sockets and devices are not assets: they have no size to announce.
  if (!S_ISDIR(found.st.st_mode) && !S_ISREG(found.st.st_mode)) {
    return error_answer(Lookup::Answer::kError, 404, kNotFound);
  }
  return found;
}

// Plain code: the task that answers is handed back as it is, and takes the
// open file or directory with it.
Task<void> serve_path(const std::string& root, const Request& req, ResponseWriter& w,
                      std::string_view asset_path) {
  Lookup found = look_up(root, asset_path);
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
  if (S_ISDIR(found.st.st_mode)) {
    return serve_listing(req, w, std::move(found.fd), found.st, root, asset_path);
  }
  return serve_file(req, w, std::move(found.fd), found.st, found.base_name);
}

// Plain code: the task that answers is handed back as it is.
Task<void> serve_static(const std::string& root, Request& req, ResponseWriter& w) {
  // Both spellings of the path must carry the prefix: the decoded one, and the
  // raw one when the client escaped it unusually ("/%73tatic/" decodes to
  // "/static/" but was not asked for as such).
  const std::string_view decoded = req.path;
  const std::string_view raw = req.nonstandard_raw_path();
  if (!decoded.starts_with(kPrefix) || (!raw.empty() && !raw.starts_with(kPrefix))) {
    return http::write_plain_error(w, 404, kNotFound);
  }
  // What follows the prefix, behind the prefix's own "/" when it has none.
  const std::string_view rest = decoded.substr(kPrefix.size());
  const std::string_view asset_path =
      rest.starts_with('/') ? rest : decoded.substr(kPrefix.size() - 1);
  return serve_path(root, req, w, asset_path);
}

}  // namespace

http::Handler make_static_route(std::string root) {
  return [root = std::move(root)](Request& req, ResponseWriter& w) -> Task<void> {
    return serve_static(root, req, w);
  };
}

}  // namespace assets
