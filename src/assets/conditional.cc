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

// The first field of each name the preconditions read, found in one pass
// over the request's fields.
struct ConditionalFields {
  std::optional<std::string_view> if_match;
  std::optional<std::string_view> if_unmodified_since;
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_modified_since;
  std::optional<std::string_view> if_range;
  std::optional<std::string_view> range;
};

ConditionalFields conditional_fields(const http::RequestHeaders& headers) {
  ConditionalFields f;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view name = headers.name(i);
    // Every name looked for is "Range" or starts with "If-".
    if (name.size() < 5 || (name.size() > 5 && base::ascii_lower(name[0]) != 'i')) continue;
    std::optional<std::string_view>* slot = nullptr;
    if (base::iequals(name, "Range")) {
      slot = &f.range;
    } else if (base::iequals(name, "If-Match")) {
      slot = &f.if_match;
    } else if (base::iequals(name, "If-Range")) {
      slot = &f.if_range;
    } else if (base::iequals(name, "If-None-Match")) {
      slot = &f.if_none_match;
    } else if (base::iequals(name, "If-Modified-Since")) {
      slot = &f.if_modified_since;
    } else if (base::iequals(name, "If-Unmodified-Since")) {
      slot = &f.if_unmodified_since;
    }
    if (slot != nullptr && !*slot) *slot = headers[i].value;
  }
  return f;
}

// The date of a date-valued field; nullopt when the field is missing, the
// time is unknown or the value is no HTTP date: all three count as absent.
std::optional<std::int64_t> field_date(std::optional<std::string_view> value, ModTime modified) {
  if (!modified.known || !value) return std::nullopt;
  return http::parse_http_date(base::trim(*value, kListSpace));
}

// If-Modified-Since, which applies to GET and HEAD only.
bool not_modified_since(std::string_view method, std::optional<std::string_view> since_value,
                        ModTime modified) {
  if (!is_get_or_head(method)) return false;
  const auto since = field_date(since_value, modified);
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
  const ConditionalFields f = conditional_fields(headers);
  // If-Match, or else If-Unmodified-Since: only a definite "false" fails.
  if (f.if_match) {
    if (detail::scan_tag_list(*f.if_match) != detail::TagListEnd::kStar) {
      return {Condition::kPreconditionFailed, {}};
    }
  } else if (const auto since = field_date(f.if_unmodified_since, modified)) {
    if (modified.seconds > *since) return {Condition::kPreconditionFailed, {}};
  }

  // If-None-Match, or else If-Modified-Since. A "*" means the client holds the
  // file: "not modified" for safe reads, a failed precondition for the rest.
  if (f.if_none_match) {
    if (detail::scan_tag_list(*f.if_none_match) == detail::TagListEnd::kStar) {
      return {is_get_or_head(method) ? Condition::kNotModified : Condition::kPreconditionFailed,
              {}};
    }
  } else if (not_modified_since(method, f.if_modified_since, modified)) {
    return {Condition::kNotModified, {}};
  }

  PreconditionResult result;
  result.range = f.range.value_or(std::string_view());
  if (!result.range.empty() && is_get_or_head(method)) {
    if (f.if_range && !if_range_holds(*f.if_range, modified)) result.range = {};
  }
  return result;
}

Condition evaluate_listing_condition(std::string_view method, const http::RequestHeaders& headers,
                                     ModTime modified) {
  return not_modified_since(method, conditional_fields(headers).if_modified_since, modified)
             ? Condition::kNotModified
             : Condition::kProceed;
}

void prepare_not_modified(http::ResponseHeaders& headers) {
  headers.del("Content-Type");
  headers.del("Content-Length");
  headers.del("Content-Encoding");
}

}  // namespace assets
