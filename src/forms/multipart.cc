#include "forms/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "http/field_syntax.h"

namespace forms {
namespace {

constexpr std::string_view kSpace = " \t";

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t';
}

// RFC 2045 token: printable ASCII except space and the tspecials.
constexpr bool is_token_char(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// RFC 2046 bchars.
constexpr bool is_boundary_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

std::size_t skip_token(std::string_view s, std::size_t i) {
  while (i < s.size() && is_token_char(s[i])) ++i;
  return i;
}

// Reads the parameter that starts at s[i] (a non-space byte that is not ";")
// into `out`, the name lower-cased, and leaves i on the ";" after it or at
// the end. False when it is not attribute=value.
bool read_param(std::string_view s, std::size_t& i, std::pair<std::string, std::string>& out) {
  const auto name_end = skip_token(s, i);
  if (name_end == i) return false;
  out.first = base::to_lower(s.substr(i, name_end - i));
  i = skip_space(s, name_end);
  if (i == s.size() || s[i] != '=') return false;
  i = skip_space(s, i + 1);

  std::string& value = out.second;
  if (i < s.size() && s[i] == '"') {
    bool closed = false;
    for (++i; i < s.size(); ++i) {
      if (s[i] == '"') {
        closed = true;
        ++i;
        break;
      }
      if (s[i] == '\\') {
        if (++i == s.size()) break;
      }
      value.push_back(s[i]);
    }
    if (!closed) return false;
  } else {
    const auto value_end = skip_token(s, i);
    if (value_end == i) return false;
    value.assign(s.substr(i, value_end - i));
    i = value_end;
  }
  i = skip_space(s, i);
  return i == s.size() || s[i] == ';';
}

// Lists up to this long are checked pair by pair: that needs no memory and
// beats sorting for the one to three parameters that real headers carry.
constexpr std::size_t kPairwiseNameCheck = 8;

// True when two parameters share a (lower-cased) name. A header may hold
// hundreds of thousands of parameters: checking each name against all earlier
// ones would cost time quadratic in the list and stall every connection on
// the loop. So a long list is sorted, and only neighbours are compared. The
// sort key is a hash of the name and then the name itself: integer compares
// in the usual case, and no choice of colliding names can make it quadratic,
// as it could a hash set.
bool has_repeated_name(const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.size() <= kPairwiseNameCheck) {
    for (std::size_t i = 1; i < params.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (params[i].first == params[j].first) return true;
      }
    }
    return false;
  }
  struct Key {
    std::uint64_t hash;
    std::string_view name;
    bool operator==(const Key&) const = default;
    bool operator<(const Key& o) const { return hash != o.hash ? hash < o.hash : name < o.name; }
  };
  std::vector<Key> keys;
  keys.reserve(params.size());
  for (const auto& param : params) {
    std::uint64_t h = 14695981039346656037u;  // FNV-1a
    for (char c : param.first) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
    keys.push_back({h, param.first});
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

const std::string* HeaderParams::find(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

base::Result<HeaderParams> parse_header_params(std::string_view s) {
  HeaderParams out;
  const auto semi = s.find(';');
  const auto type = base::trim(s.substr(0, semi), kSpace);
  if (type.empty()) return base::make_error("params.bad_value");
  for (char c : type) {
    if (c != '/' && !is_token_char(c)) return base::make_error("params.bad_value");
  }
  out.value = base::to_lower(type);

  // i always stands on a ";" or at the end.
  std::size_t i = semi == std::string_view::npos ? s.size() : semi;
  bool malformed = false;
  while (i < s.size()) {
    i = skip_space(s, i + 1);
    if (i == s.size() || s[i] == ';') continue;
    auto& param = out.params.emplace_back();
    if (!read_param(s, i, param)) {
      out.params.pop_back();
      malformed = true;
      break;
    }
  }
  // The first fault in the text decides the error: a name repeated before a
  // malformed parameter is reported as the repeat. Only the parameters before
  // the malformed one were kept, so "any repeat among them" says exactly that.
  if (has_repeated_name(out.params)) return base::make_error("params.duplicate");
  if (malformed) return base::make_error("params.bad_param");
  return out;
}

std::string media_type_of(std::string_view content_type) {
  return base::to_lower(base::trim(content_type.substr(0, content_type.find(';')), kSpace));
}

base::Result<std::string> parse_multipart_boundary(std::string_view content_type) {
  auto parsed = parse_header_params(content_type);
  if (!parsed) return base::make_error("multipart.bad_content_type", parsed.error().token);
  if (parsed->value != "multipart/form-data") return base::make_error("multipart.not_form_data");
  const std::string* boundary = parsed->find("boundary");
  if (boundary == nullptr) return base::make_error("multipart.no_boundary");
  if (boundary->empty() || boundary->size() > 70 || boundary->back() == ' ') {
    return base::make_error("multipart.bad_boundary");
  }
  for (char c : *boundary) {
    if (!is_boundary_char(c)) return base::make_error("multipart.bad_boundary");
  }
  return *boundary;
}

MultipartParser::MultipartParser(std::string_view boundary, MultipartLimits limits)
    : delimiter_("\r\n--"), limits_(limits), header_allowance_(limits.max_header_lines) {
  delimiter_.append(boundary);
  // The first delimiter may open the body without a line break before it
  // (RFC 2046 5.1.1): start as if a CRLF had just been read.
  matched_ = 2;
}

bool MultipartParser::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end && state_ != State::kEpilogue && state_ != State::kFailed) {
    switch (state_) {
      case State::kContent:
        p = scan_content(p, end);
        break;
      case State::kHeaderLine:
        p = scan_header_line(p, end);
        break;
      default:
        if (step(*p)) ++p;
        break;
    }
  }
  return state_ != State::kEpilogue && state_ != State::kFailed;
}

const char* MultipartParser::scan_content(const char* p, const char* end) {
  while (p < end) {
    if (matched_ == 0) {
      const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
      const char* stop = cr != nullptr ? static_cast<const char*>(cr) : end;
      if (!content(p, static_cast<std::size_t>(stop - p))) return end;
      p = stop;
      if (p == end) return p;
    }
    if (*p == delimiter_[matched_]) {
      ++p;
      if (++matched_ == delimiter_.size()) {
        matched_ = 0;
        state_ = State::kAfterDelimiter;
        return p;
      }
      continue;
    }
    // The bytes matched so far were content after all. The delimiter holds a
    // single CR, at its start (CR is no boundary character), so no later start
    // of a match can lie inside them: matching resumes at this byte.
    if (!content(delimiter_.data(), matched_)) return end;
    matched_ = 0;
  }
  return p;
}

const char* MultipartParser::scan_header_line(const char* p, const char* end) {
  const char* stop = p;
  while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
  const auto n = static_cast<std::size_t>(stop - p);
  // The line's bytes and the CR or LF that ends it.
  part_header_bytes_ += n + (stop == end ? 0 : 1);
  if (part_header_bytes_ > limits_.max_part_header_bytes) {
    fail("multipart.header_too_large");
    return end;
  }
  line_.append(p, n);
  if (stop == end) return end;
  // A bare LF would end the line for some readers and not for others.
  if (*stop == '\n') {
    fail("multipart.bad_header");
    return end;
  }
  state_ = State::kHeaderLineCR;
  return stop + 1;
}

bool MultipartParser::step(char c) {
  switch (state_) {
    case State::kAfterDelimiter:
      if (c == '-') {
        state_ = State::kCloseDash;
      } else if (is_space(c)) {
        state_ = State::kPadding;
      } else if (c == '\r') {
        state_ = State::kDelimiterCR;
      } else {
        // "CRLF--boundary" followed by other text is not a delimiter line:
        // all of it is content, and so is this byte, which is left for the scan.
        state_ = State::kContent;
        content(delimiter_.data(), delimiter_.size());
        return false;
      }
      return true;
    case State::kCloseDash:
      if (c == '-') {
        state_ = State::kClosePadding;
      } else {
        fail("multipart.bad_delimiter");
      }
      return true;
    case State::kClosePadding:
      if (c == '\r') {
        state_ = State::kCloseCR;
      } else if (!is_space(c)) {
        fail("multipart.bad_delimiter");
      }
      return true;
    case State::kCloseCR:
      if (c == '\n') {
        state_ = State::kEpilogue;
      } else {
        fail("multipart.bad_delimiter");
      }
      return true;
    case State::kPadding:
      if (c == '\r') {
        state_ = State::kDelimiterCR;
      } else if (!is_space(c)) {
        fail("multipart.bad_delimiter");
      }
      return true;
    case State::kDelimiterCR:
      if (c == '\n') {
        start_part();
      } else {
        fail("multipart.bad_delimiter");
      }
      return true;
    case State::kHeaderLineStart:
      if (c != '\r' && !is_space(c)) {
        // A new field: the one before it is complete now that it is known
        // not to be folded. Its first byte is left for scan_header_line.
        if (line_open_ && !end_header_line()) return true;
        if (++part_header_lines_ > header_allowance_) {
          fail("multipart.too_many_headers");
          return true;
        }
        line_.clear();
        line_open_ = true;
        state_ = State::kHeaderLine;
        return false;
      }
      if (++part_header_bytes_ > limits_.max_part_header_bytes) {
        fail("multipart.header_too_large");
        return true;
      }
      if (c == '\r') {
        state_ = State::kHeadersEndCR;
        return true;
      }
      // A folded line continues the field before it (RFC 5322 2.2.3).
      if (!line_open_) {
        fail("multipart.bad_header");
        return true;
      }
      line_.push_back(c);
      state_ = State::kHeaderLine;
      return true;
    case State::kHeaderLineCR:
    case State::kHeadersEndCR:
      if (++part_header_bytes_ > limits_.max_part_header_bytes) {
        fail("multipart.header_too_large");
        return true;
      }
      if (c != '\n') {
        fail("multipart.bad_header");
        return true;
      }
      if (state_ == State::kHeaderLineCR) {
        state_ = State::kHeaderLineStart;
        return true;
      }
      if (line_open_ && !end_header_line()) return true;
      start_content();
      return true;
    case State::kContent:
    case State::kHeaderLine:
    case State::kEpilogue:
    case State::kFailed:
      return true;
  }
  return true;
}

bool MultipartParser::content(const char* p, std::size_t n) {
  if (part_ != Part::kField || n == 0) return true;
  field_bytes_ += n;
  if (field_bytes_ > limits_.max_field_bytes) {
    fail("multipart.fields_too_large");
    return false;
  }
  fields_.back().second.append(p, n);
  return true;
}

void MultipartParser::start_part() {
  if (++parts_ > limits_.max_parts) {
    fail("multipart.too_many_parts");
    return;
  }
  part_header_lines_ = 0;
  part_header_bytes_ = 0;
  line_open_ = false;
  have_disposition_ = false;
  disposition_.clear();
  state_ = State::kHeaderLineStart;
}

bool MultipartParser::end_header_line() {
  line_open_ = false;
  const std::string_view line = line_;
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    fail("multipart.bad_header");
    return false;
  }
  const auto name = line.substr(0, colon);
  if (!http::is_token(name)) {
    fail("multipart.bad_header");
    return false;
  }
  // Of repeated fields the first counts, as with the request's own headers.
  if (!have_disposition_ && base::iequals(name, "Content-Disposition")) {
    have_disposition_ = true;
    disposition_.assign(base::trim(line.substr(colon + 1), kSpace));
  }
  return true;
}

void MultipartParser::start_content() {
  state_ = State::kContent;
  part_ = Part::kSkipped;
  if (!have_disposition_) return;
  auto parsed = parse_header_params(disposition_);
  if (!parsed || parsed->value != "form-data") return;
  const std::string* name = parsed->find("name");
  if (name == nullptr || name->empty()) return;

  // "filename*" is the RFC 2231 form of the name, possibly split into
  // numbered pieces ("filename*0", "filename*1*"); any of them marks a file.
  bool file = false;
  for (const auto& [attribute, value] : parsed->params) {
    if (std::string_view(attribute).substr(0, 8) == "filename") {
      file = file || attribute.size() == 8 || attribute[8] == '*';
    }
  }
  if (file) {
    part_ = Part::kFile;
    header_allowance_ -= part_header_lines_;
    return;
  }
  field_bytes_ += name->size() + limits_.field_overhead;
  if (field_bytes_ > limits_.max_field_bytes) {
    fail("multipart.fields_too_large");
    return;
  }
  part_ = Part::kField;
  fields_.emplace_back(*name, std::string{});
}

void MultipartParser::fail(const char* token) {
  state_ = State::kFailed;
  error_ = base::make_error(token);
  fields_.clear();
}

base::Result<FormFields> MultipartParser::finish() {
  switch (state_) {
    case State::kFailed:
      return error_;
    case State::kEpilogue:
    case State::kClosePadding:
      return std::move(fields_);
    case State::kCloseCR:
      fail("multipart.bad_delimiter");
      return error_;
    default:
      fail("multipart.unterminated");
      return error_;
  }
}

}  // namespace forms
