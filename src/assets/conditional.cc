// Evaluation of the conditional request headers (RFC 9110 section 13) for
// responses that carry a Last-Modified but never an entity tag.
#include "assets/conditional.h"

#include <cstring>

#include "base/strings.h"
#include "http/http_date.h"

namespace assets {
namespace {

constexpr std::string_view kListSpace = " \t\r\n";

bool is_get_or_head(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// The date of a date-valued header; nullopt when the header is missing, the
// time is unknown or the value is no HTTP date: all three count as absent.
std::optional<std::int64_t> header_date(const http::RequestHeaders& headers, std::string_view name,
                                        ModTime modified) {
  if (!modified.known) return std::nullopt;
  const auto value = headers.get(name);
  if (!value) return std::nullopt;
  return http::parse_http_date(base::trim(*value, kListSpace));
}

// If-Modified-Since, which applies to GET and HEAD only.
bool not_modified_since(std::string_view method, const http::RequestHeaders& headers,
                        ModTime modified) {
  if (!is_get_or_head(method)) return false;
  const auto since = header_date(headers, "If-Modified-Since", modified);
  return since && modified.seconds <= *since;
}

// If-Range: a range is only honoured for the representation the client holds.
// A tag cannot match (none is ever sent); a date must equal the time exactly.
bool if_range_holds(std::string_view value, ModTime modified) {
  value = base::trim(value, kListSpace);
  if (detail::entity_tag_length(value) != 0) return false;
  const auto date = http::parse_http_date(value);
  return date && *date == modified.seconds;
}

}  // namespace

namespace detail {

std::size_t entity_tag_length(std::string_view s) {
  std::size_t i = 0;
  if (s.substr(0, 2) == "W/") i = 2;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    return 0;
  }
  return 0;  // no closing quote
}

TagListEnd scan_tag_list(std::string_view list) {
  while (true) {
    list = base::trim_left(list, kListSpace);
    if (list.empty()) return TagListEnd::kEnd;
    if (list[0] == ',') {  // empty members are skipped
      list.remove_prefix(1);
      continue;
    }
    std::size_t n = 1;
    const bool star = list[0] == '*';
    if (!star) {
      n = entity_tag_length(list);
      if (n == 0) return TagListEnd::kMalformed;
    }
    // The member must end here: at the list's end or at the next comma.
    list = base::trim_left(list.substr(n), kListSpace);
    if (!list.empty() && list[0] != ',') return TagListEnd::kMalformed;
    if (star) return TagListEnd::kStar;
  }
}

}  // namespace detail

ModTime make_mod_time(std::int64_t seconds, std::int64_t nanoseconds) {
  return ModTime{seconds, seconds != 0 || nanoseconds != 0};
}

std::optional<DateText> last_modified_value(ModTime t) {
  if (!t.known) return std::nullopt;
  // Requests for one file in a row give the same time.
  thread_local http::LastHttpDate last;
  DateText text;
  std::memcpy(text.bytes, last.format(t.seconds).data(), sizeof text.bytes);
  return text;
}

PreconditionResult evaluate_preconditions(std::string_view method,
                                          const http::RequestHeaders& headers, ModTime modified) {
  // If-Match, or else If-Unmodified-Since: only a definite "false" fails.
  if (const auto if_match = headers.get("If-Match")) {
    if (detail::scan_tag_list(*if_match) != detail::TagListEnd::kStar) {
      return {Condition::kPreconditionFailed, {}};
    }
  } else if (const auto since = header_date(headers, "If-Unmodified-Since", modified)) {
    if (modified.seconds > *since) return {Condition::kPreconditionFailed, {}};
  }

  // If-None-Match, or else If-Modified-Since. A "*" means the client holds the
  // file: "not modified" for safe reads, a failed precondition for the rest.
  if (const auto if_none_match = headers.get("If-None-Match")) {
    if (detail::scan_tag_list(*if_none_match) == detail::TagListEnd::kStar) {
      return {is_get_or_head(method) ? Condition::kNotModified : Condition::kPreconditionFailed,
              {}};
    }
  } else if (not_modified_since(method, headers, modified)) {
    return {Condition::kNotModified, {}};
  }

  PreconditionResult result;
  result.range = headers.get("Range").value_or(std::string_view());
  if (!result.range.empty() && is_get_or_head(method)) {
    if (const auto if_range = headers.get("If-Range");
        if_range && !if_range_holds(*if_range, modified)) {
      result.range = {};
    }
  }
  return result;
}

Condition evaluate_listing_condition(std::string_view method, const http::RequestHeaders& headers,
                                     ModTime modified) {
  return not_modified_since(method, headers, modified) ? Condition::kNotModified
                                                       : Condition::kProceed;
}

void prepare_not_modified(http::ResponseHeaders& headers) {
  headers.del("Content-Type");
  headers.del("Content-Length");
  headers.del("Content-Encoding");
}

}  // namespace assets
