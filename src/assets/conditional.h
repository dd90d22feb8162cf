// Conditional requests for static files: the Last-Modified value and the
// evaluation of If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since
// and If-Range against a modification time. Pure; the route writes the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/http_date.h"

namespace assets {

// A modification time as HTTP dates see it: whole seconds, and unknown when
// the file system reports exactly the Unix epoch.
struct ModTime {
  std::int64_t seconds = 0;
  bool known = false;
};

// From a stat(2) time: `seconds` and `nanoseconds` as in struct timespec.
ModTime make_mod_time(std::int64_t seconds, std::int64_t nanoseconds);

// An IMF-fixdate held in place, so that setting it as a header value costs
// no copy on the heap.
struct DateText {
  char bytes[http::kHttpDateLength];
  std::string_view view() const { return {bytes, sizeof bytes}; }
  operator std::string_view() const { return view(); }
  bool operator==(std::string_view other) const { return view() == other; }
};

// The Last-Modified value (IMF-fixdate), or nullopt for an unknown time.
std::optional<DateText> last_modified_value(ModTime t);

enum class Condition {
  kProceed,
  kNotModified,         // answer 304
  kPreconditionFailed,  // answer 412
};

struct PreconditionResult {
  Condition outcome = Condition::kProceed;
  // The Range value left standing: the request's first Range field, or empty
  // when there is none or If-Range removed it. Points into `headers`.
  std::string_view range;
};

// The preconditions for a file, in their fixed order of evaluation. The route
// sends no entity tags, so no tag in a request ever matches. `method` is
// compared exactly ("GET" and "HEAD" in upper case).
PreconditionResult evaluate_preconditions(std::string_view method,
                                          const http::RequestHeaders& headers, ModTime modified);

// For a directory listing only If-Modified-Since counts: kNotModified or kProceed.
Condition evaluate_listing_condition(std::string_view method, const http::RequestHeaders& headers,
                                     ModTime modified);

// Readies the headers for a 304: removes Content-Type, Content-Length and
// Content-Encoding, keeping Last-Modified when it is set.
void prepare_not_modified(http::ResponseHeaders& headers);

namespace detail {

// The length of the entity tag that `s` starts with (W/"..." or "..."), or 0
// when it does not start with one.
std::size_t entity_tag_length(std::string_view s);

// How the scan of an entity-tag list (If-Match, If-None-Match) ended.
enum class TagListEnd {
  kStar,       // a "*" member
  kMalformed,  // a member that is neither "*" nor an entity tag
  kEnd,        // the end of the list
};
TagListEnd scan_tag_list(std::string_view list);

}  // namespace detail

}  // namespace assets
