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

// Where the first field of each name the preconditions read is, found in
// one pass over the request's field names; a value is read only when used.
class ConditionalFields {
 public:
  enum Name { kIfMatch, kIfUnmodifiedSince, kIfNoneMatch, kIfModifiedSince, kIfRange, kRange };

  explicit ConditionalFields(const http::RequestHeaders& headers) : headers_(headers) {
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const std::string_view name = headers.name(i);
      // Every name looked for is "Range" or starts with "If-".
      if (name.size() < 5 || (name.size() > 5 && base::ascii_lower(name[0]) != 'i')) continue;
      const int which = name_of(name);
      if (which >= 0 && at_[which] == kAbsent) at_[which] = i;
    }
  }

  std::optional<std::string_view> get(Name name) const {
    if (at_[name] == kAbsent) return std::nullopt;
    return headers_[at_[name]].value;
  }

 private:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  static int name_of(std::string_view name) {
    if (base::iequals(name, "Range")) return kRange;
    if (base::iequals(name, "If-Match")) return kIfMatch;
    if (base::iequals(name, "If-Range")) return kIfRange;
    if (base::iequals(name, "If-None-Match")) return kIfNoneMatch;
    if (base::iequals(name, "If-Modified-Since")) return kIfModifiedSince;
    if (base::iequals(name, "If-Unmodified-Since")) return kIfUnmodifiedSince;
    return -1;
  }

  const http::RequestHeaders& headers_;
  std::size_t at_[6] = {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent};
};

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
  const ConditionalFields f(headers);
  using F = ConditionalFields;
  // If-Match, or else If-Unmodified-Since: only a definite "false" fails.
  if (const auto if_match = f.get(F::kIfMatch)) {
    if (detail::scan_tag_list(*if_match) != detail::TagListEnd::kStar) {
      return {Condition::kPreconditionFailed, {}};
    }
  } else if (const auto since = field_date(f.get(F::kIfUnmodifiedSince), modified)) {
    if (modified.seconds > *since) return {Condition::kPreconditionFailed, {}};
  }

  // If-None-Match, or else If-Modified-Since. A "*" means the client holds the
  // file: "not modified" for safe reads, a failed precondition for the rest.
  if (const auto if_none_match = f.get(F::kIfNoneMatch)) {
    if (detail::scan_tag_list(*if_none_match) == detail::TagListEnd::kStar) {
      return {is_get_or_head(method) ? Condition::kNotModified : Condition::kPreconditionFailed,
              {}};
    }
  } else if (not_modified_since(method, f.get(F::kIfModifiedSince), modified)) {
    return {Condition::kNotModified, {}};
  }

  PreconditionResult result;
  result.range = f.get(F::kRange).value_or(std::string_view());
  if (!result.range.empty() && is_get_or_head(method)) {
    const auto if_range = f.get(F::kIfRange);
    if (if_range && !if_range_holds(*if_range, modified)) result.range = {};
  }
  return result;
}

Condition evaluate_listing_condition(std::string_view method, const http::RequestHeaders& headers,
                                     ModTime modified) {
  const ConditionalFields f(headers);
  return not_modified_since(method, f.get(ConditionalFields::kIfModifiedSince), modified)
             ? Condition::kNotModified
             : Condition::kProceed;
}

void prepare_not_modified(http::ResponseHeaders& headers) {
  headers.del("Content-Type");
  headers.del("Content-Length");
  headers.del("Content-Encoding");
}

}  // namespace assets
