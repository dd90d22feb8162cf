// A streaming reader of multipart/form-data bodies (RFC 7578 on RFC 2046),
// and the parameter syntax of the Content-Type and Content-Disposition headers
// it depends on. Pure byte handling: the caller does the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "forms/urlencoded.h"

namespace forms {

// The parameters of a header value, in order: names lower-cased, values with
// quotes and backslash escapes removed. They are kept back to back in one
// buffer with two 4-byte offsets each, so a list holds at most three times
// the header's bytes however short its parameters are (as a pair of strings,
// "a=1" sent in four bytes would cost 64).
class ParamList {
 public:
  struct Param {
    std::string_view name;
    std::string_view value;
    bool operator==(const Param&) const = default;
  };

  std::size_t size() const { return bounds_.size() / 2; }
  bool empty() const { return bounds_.empty(); }
  // The i-th parameter; its views stay valid while the list lives unchanged.
  Param operator[](std::size_t i) const;
  // The heap bytes the list holds.
  std::size_t bytes_held() const {
    return text_.capacity() + bounds_.capacity() * sizeof(std::uint32_t);
  }

  bool operator==(const ParamList&) const = default;

 private:
  friend class ParamListBuilder;  // parse_header_params fills it

  std::vector<char> text_;             // name, value, name, value, ...
  std::vector<std::uint32_t> bounds_;  // where each name and each value starts in text_
};

// A header value of the shape `type *( ";" attribute "=" value )`.
struct HeaderParams {
  std::string value;  // the part before any ";", lower-cased: "multipart/form-data"
  ParamList params;

  // The value of `name` (lower-case), or nullopt when absent. Valid while *this is.
  std::optional<std::string_view> find(std::string_view name) const;
};

// Parses a Content-Type or Content-Disposition value. Values are tokens or
// quoted strings; space is allowed around ";" and "=", and empty parameters
// (a trailing ";") are skipped. Errors: "params.bad_value" (no type, or one
// with bytes outside a token), "params.bad_param" (a parameter that is not
// attribute=value, an unterminated quoted string, or a header of 4 GiB or
// more), "params.duplicate" (an attribute given twice, which leaves its
// meaning open). Any number of parameters is read, in memory bounded by the
// header's size: at most five times it while parsing (the list and the
// repeat check), three times it in the result.
base::Result<HeaderParams> parse_header_params(std::string_view header);

// The media type of a Content-Type value, parameters dropped and lower-cased:
// "Application/X-WWW-Form-Urlencoded; charset=UTF-8" gives
// "application/x-www-form-urlencoded". Never fails; the parameters are not checked.
std::string media_type_of(std::string_view content_type);

// The boundary of a multipart/form-data Content-Type. Errors:
// "multipart.bad_content_type" (parameters that do not parse),
// "multipart.not_form_data" (another media type), "multipart.no_boundary",
// "multipart.bad_boundary" (not 1 to 70 characters of the RFC 2046 alphabet,
// or ending in a space).
base::Result<std::string> parse_multipart_boundary(std::string_view content_type);

struct MultipartLimits {
  std::size_t max_parts = 1000;  // parts of one body, named or not
  // Header fields of one part. The fields of all file parts also add up
  // against this same allowance, which shrinks as file parts go by.
  std::size_t max_header_lines = 10000;
  // Every field costs its name's length, plus field_overhead, plus its value's length.
  std::uint64_t max_field_bytes = 44040192;
  std::uint64_t field_overhead = 200;
  // Bytes of one part's header block, line ends and the empty line included.
  // A header line is held while it is read, so this bounds its memory.
  std::size_t max_part_header_bytes = 10485760;
};

// Reads a multipart/form-data body fed in pieces of any size, keeping only
// what it needs: the current header line and the fields' names and values
// (with `only_field`, the first field of that name alone: every other field is
// counted against the limits as it streams, and not kept).
// A part is a field when its Content-Disposition is "form-data" with a
// non-empty "name" and no "filename" (nor "filename*"); a part with a file
// name is a file, whose content is counted but dropped as it streams; any
// other part is skipped. The preamble and the epilogue are ignored. Lines
// end in CRLF. A body that is malformed, over a limit or cut short yields
// an error and no fields at all.
class MultipartParser {
 public:
  // `boundary` as parse_multipart_boundary gives it.
  explicit MultipartParser(std::string_view boundary, MultipartLimits limits = {},
                           std::optional<std::string> only_field = std::nullopt);

  // Takes the next bytes of the body. Returns false once no more are needed:
  // the closing delimiter has been read (the rest is epilogue) or the body
  // has already failed.
  bool feed(std::string_view bytes);

  // Ends the body and hands over its fields, in order; call it once. Errors:
  // "multipart.unterminated" (no closing delimiter before the end),
  // "multipart.bad_delimiter" (a delimiter line with stray bytes),
  // "multipart.bad_header" (a part header line that is not name ":" value),
  // "multipart.too_many_parts", "multipart.too_many_headers",
  // "multipart.header_too_large", "multipart.fields_too_large".
  base::Result<FormFields> finish();

 private:
  enum class State {
    kContent,         // preamble or part content, looking for the delimiter
    kAfterDelimiter,  // a full "CRLF--boundary" was just read
    kCloseDash,       // "--boundary-": a second "-" must follow
    kClosePadding,    // after "--boundary--"
    kCloseCR,
    kPadding,  // spaces or tabs after "--boundary"
    kDelimiterCR,
    kHeaderLineStart,
    kHeaderLine,
    kHeaderLineCR,
    kHeadersEndCR,
    kEpilogue,
    kFailed,
  };
  // kCounted: a field that is not kept, whose bytes still count.
  enum class Part { kPreamble, kField, kCounted, kFile, kSkipped };

  const char* scan_content(const char* p, const char* end);
  const char* scan_header_line(const char* p, const char* end);
  bool step(char c);  // false when `c` is left for the next state to read
  bool content(const char* p, std::size_t n);
  bool count_header_bytes(std::size_t n);  // false (and failed) past the limit
  void start_part();
  bool end_header_line();
  void start_content();
  void fail(const char* token);

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  std::optional<std::string> only_field_;
  State state_ = State::kContent;
  Part part_ = Part::kPreamble;
  std::size_t matched_ = 0;  // bytes of delimiter_ matched so far
  std::size_t parts_ = 0;
  std::size_t header_allowance_ = 0;
  std::size_t part_header_lines_ = 0;
  std::size_t part_header_bytes_ = 0;
  std::uint64_t field_bytes_ = 0;
  bool line_open_ = false;  // line_ holds a header field not yet processed
  bool have_disposition_ = false;
  std::string line_;
  std::string disposition_;
  FormFields fields_;
  base::Error error_;
};

}  // namespace forms
