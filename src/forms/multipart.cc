#include "forms/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "http/field_syntax.h"

namespace forms {
namespace {

constexpr std::string_view kSpace = " \t";

constexpr bool is_space(char c) {
  return kSpace.find(c) != std::string_view::npos;
}

// RFC 2045 token: printable ASCII except space and the tspecials.
constexpr bool is_token_char(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// RFC 2046 bchars.
constexpr bool is_boundary_char(char c) {
  return base::is_alnum(c) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

std::size_t token_length(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n])) ++n;
  return n;
}

}  // namespace

// Appends parameters to a ParamList as they are read.
class ParamListBuilder {
 public:
  // Reserves for the most parameters `text` could hold: each takes at least
  // four bytes (";a=1"), so the offsets never need more than twice its bytes,
  // and the names and values fewer than its bytes.
  ParamListBuilder(ParamList& list, std::string_view text) : list_(list) {
    list_.text_.reserve(text.size());
    list_.bounds_.reserve(2 * (text.size() / 4));
  }

  // Reads the parameter at the start of `rest` (a non-space byte that is not
  // ";"), the name lower-cased, and leaves `rest` at the ";" after it or
  // empty. False when it is not attribute=value; nothing is kept then.
  bool read_param(std::string_view& rest) {
    const std::size_t text_size = list_.text_.size();
    const std::size_t bounds_size = list_.bounds_.size();
    if (read(rest)) return true;
    list_.text_.resize(text_size);
    list_.bounds_.resize(bounds_size);
    return false;
  }

  // Gives back what was reserved beyond the parameters read.
  void release_spare() {
    list_.text_.shrink_to_fit();
    list_.bounds_.shrink_to_fit();
  }

  // True when two parameters share a name. A header may hold hundreds of
  // thousands of parameters: checking each name against all earlier ones
  // would cost time quadratic in the list and stall every connection on the
  // loop. So a long list is sorted, and only neighbours are compared. The sort
  // key is a hash of the name and then the name itself: integer compares in
  // the usual case, and no choice of colliding names can make it quadratic,
  // as it could a hash set. A key is 8 bytes, at most twice the header's.
  bool has_repeated_name() const {
    const std::size_t n = list_.size();
    if (n <= kPairwiseNameCheck) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (list_[i].name == list_[j].name) return true;
        }
      }
      return false;
    }
    struct Key {
      std::uint32_t hash;
      std::uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t h = 2166136261u;  // FNV-1a
      for (char c : list_[i].name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
      keys.push_back({h, static_cast<std::uint32_t>(i)});
    }
    const auto name = [this](const Key& k) { return list_[k.index].name; };
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      return a.hash != b.hash ? a.hash < b.hash : name(a) < name(b);
    });
    return std::adjacent_find(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
             return a.hash == b.hash && name(a) == name(b);
           }) != keys.end();
  }

 private:
  // Lists up to this long are checked pair by pair: that needs no memory and
  // beats sorting for the one to three parameters that real headers carry.
  static constexpr std::size_t kPairwiseNameCheck = 8;

  void mark() { list_.bounds_.push_back(static_cast<std::uint32_t>(list_.text_.size())); }

  bool read(std::string_view& rest) {
    std::vector<char>& text = list_.text_;
    const auto name_length = token_length(rest);
    if (name_length == 0) return false;
    mark();
    for (char c : rest.substr(0, name_length)) text.push_back(base::ascii_lower(c));
    rest = base::trim_left(rest.substr(name_length), kSpace);
    if (rest.empty() || rest[0] != '=') return false;
    rest = base::trim_left(rest.substr(1), kSpace);

    mark();
    if (!rest.empty() && rest[0] == '"') {
      bool closed = false;
      std::size_t i = 1;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        if (rest[i] == '\\') {
          if (++i == rest.size()) break;
        }
        text.push_back(rest[i]);
      }
      if (!closed) return false;
      rest.remove_prefix(i);
    } else {
      const auto value_length = token_length(rest);
      if (value_length == 0) return false;
      text.insert(text.end(), rest.begin(), rest.begin() + value_length);
      rest.remove_prefix(value_length);
    }
    rest = base::trim_left(rest, kSpace);
    return rest.empty() || rest[0] == ';';
  }

  ParamList& list_;
};

ParamList::Param ParamList::operator[](std::size_t i) const {
  const std::string_view text(text_.data(), text_.size());
  const std::size_t name = bounds_[2 * i];
  const std::size_t value = bounds_[2 * i + 1];
  const std::size_t end = 2 * i + 2 < bounds_.size() ? bounds_[2 * i + 2] : text.size();
  return {text.substr(name, value - name), text.substr(value, end - value)};
}

std::optional<std::string_view> HeaderParams::find(std::string_view name) const {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto param = params[i];
    if (param.name == name) return param.value;
  }
  return std::nullopt;
}

base::Result<HeaderParams> parse_header_params(std::string_view s) {
  // The list's offsets are 32 bits wide; no real header comes near.
  if (s.size() > UINT32_MAX) return base::make_error("params.bad_param");
  HeaderParams out;
  const auto semi = s.find(';');
  const auto type = base::trim(s.substr(0, semi), kSpace);
  if (type.empty()) return base::make_error("params.bad_value");
  for (char c : type) {
    if (c != '/' && !is_token_char(c)) return base::make_error("params.bad_value");
  }
  out.value = base::to_lower(type);

  // `rest` always starts at a ";" or is empty.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi);
  ParamListBuilder params(out.params, rest);
  bool malformed = false;
  while (!rest.empty()) {
    rest = base::trim_left(rest.substr(1), kSpace);
    if (rest.empty() || rest[0] == ';') continue;
    if (!params.read_param(rest)) {
      malformed = true;
      break;
    }
  }
  // The first fault in the text decides the error: a name repeated before a
  // malformed parameter is reported as the repeat. Only the parameters before
  // the malformed one were kept, so "any repeat among them" says exactly that.
  if (params.has_repeated_name()) return base::make_error("params.duplicate");
  if (malformed) return base::make_error("params.bad_param");
  params.release_spare();
  return out;
}

std::string media_type_of(std::string_view content_type) {
  return base::to_lower(base::trim(content_type.substr(0, content_type.find(';')), kSpace));
}

base::Result<std::string> parse_multipart_boundary(std::string_view content_type) {
  auto parsed = parse_header_params(content_type);
  if (!parsed) return base::make_error("multipart.bad_content_type", parsed.error().token);
  if (parsed->value != "multipart/form-data") return base::make_error("multipart.not_form_data");
  const auto boundary = parsed->find("boundary");
  if (!boundary) return base::make_error("multipart.no_boundary");
  if (boundary->empty() || boundary->size() > 70 || boundary->back() == ' ') {
    return base::make_error("multipart.bad_boundary");
  }
  for (char c : *boundary) {
    if (!is_boundary_char(c)) return base::make_error("multipart.bad_boundary");
  }
  return std::string(*boundary);
}

MultipartParser::MultipartParser(std::string_view boundary, MultipartLimits limits,
                                 std::optional<std::string> only_field)
    : delimiter_("\r\n--"),
      limits_(limits),
      only_field_(std::move(only_field)),
      header_allowance_(limits.max_header_lines) {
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
  if (!count_header_bytes(n + (stop == end ? 0 : 1))) return end;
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
      if (!count_header_bytes(1)) return true;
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
      if (!count_header_bytes(1)) return true;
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
  if ((part_ != Part::kField && part_ != Part::kCounted) || n == 0) return true;
  field_bytes_ += n;
  if (field_bytes_ > limits_.max_field_bytes) {
    fail("multipart.fields_too_large");
    return false;
  }
  if (part_ == Part::kField) fields_.back().second.append(p, n);
  return true;
}

bool MultipartParser::count_header_bytes(std::size_t n) {
  part_header_bytes_ += n;
  if (part_header_bytes_ <= limits_.max_part_header_bytes) return true;
  fail("multipart.header_too_large");
  return false;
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
  const auto name = parsed->find("name");
  if (!name || name->empty()) return;

  // "filename*" is the RFC 2231 form of the name, possibly split into
  // numbered pieces ("filename*0", "filename*1*"); any of them marks a file.
  bool file = false;
  for (std::size_t i = 0; i < parsed->params.size(); ++i) {
    const std::string_view attribute = parsed->params[i].name;
    if (attribute.substr(0, 8) == "filename") {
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
  if (only_field_ && (*name != *only_field_ || !fields_.empty())) {
    part_ = Part::kCounted;
    return;
  }
  part_ = Part::kField;
  fields_.emplace_back(std::string(*name), std::string{});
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
