#include "http/chunked.h"

#include "base/strings.h"
#include "http/field_syntax.h"

namespace http {
namespace {

using Step = ChunkedDecoder::Step;
using Kind = ChunkedDecoder::Step::Kind;

// Finds a CRLF-terminated line at the start of `in`. Returns its length
// without CRLF, npos when incomplete, or npos-1 when a bare CR or LF shows up.
constexpr std::size_t kIncomplete = std::string_view::npos;
constexpr std::size_t kBadLine = std::string_view::npos - 1;

std::size_t find_line(std::string_view in, std::size_t max) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\n') return kBadLine;
    if (c == '\r') {
      if (i + 1 == in.size()) return kIncomplete;
      return in[i + 1] == '\n' ? i : kBadLine;
    }
    if (i >= max) return kBadLine;
  }
  return in.size() > max ? kBadLine : kIncomplete;
}

// chunk-size [ chunk-ext ]: 1*HEXDIG, then optional white space and ";"
// extensions made of visible bytes, spaces and tabs.
bool parse_size_line(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  while (i < line.size() && base::hex_value(line[i]) >= 0) {
    if (i >= 16) return false;  // more than 64 bits
    size = size * 16 + static_cast<std::uint64_t>(base::hex_value(line[i]));
    ++i;
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size()) return true;
  if (line[i] != ';') return false;
  for (; i < line.size(); ++i) {
    if (!is_field_value_byte(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

}  // namespace

Step ChunkedDecoder::next(std::string_view in, std::size_t max_data) {
  std::size_t used = 0;
  while (true) {
    std::string_view rest = in.substr(used);
    switch (state_) {
      case State::kSize: {
        const auto len = find_line(rest, limits_.max_line_bytes);
        if (len == kBadLine) {
          state_ = State::kError;
          return Step{Kind::kError, used, {}};
        }
        if (len == kIncomplete) return Step{Kind::kNeedMore, used, {}};
        std::uint64_t size = 0;
        if (!parse_size_line(rest.substr(0, len), size)) {
          state_ = State::kError;
          return Step{Kind::kError, used, {}};
        }
        used += len + 2;
        if (size == 0) {
          state_ = State::kTrailer;
        } else {
          remaining_ = size;
          state_ = State::kData;
        }
        break;
      }
      case State::kData: {
        if (rest.empty()) return Step{Kind::kNeedMore, used, {}};
        std::size_t n =
            rest.size() < remaining_ ? rest.size() : static_cast<std::size_t>(remaining_);
        if (n > max_data) n = max_data;
        if (n == 0) return Step{Kind::kNeedMore, used, {}};
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        return Step{Kind::kData, used + n, rest.substr(0, n)};
      }
      case State::kDataEnd: {
        if (rest.size() < 2) return Step{Kind::kNeedMore, used, {}};
        if (rest[0] != '\r' || rest[1] != '\n') {
          state_ = State::kError;
          return Step{Kind::kError, used, {}};
        }
        used += 2;
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        const auto len = find_line(rest, limits_.max_line_bytes);
        if (len == kBadLine) {
          state_ = State::kError;
          return Step{Kind::kError, used, {}};
        }
        if (len == kIncomplete) return Step{Kind::kNeedMore, used, {}};
        used += len + 2;
        if (len == 0) {
          state_ = State::kDone;
          return Step{Kind::kDone, used, {}};
        }
        trailer_bytes_ += len + 2;
        // A trailer line must be a field line. Anything else (a request line
        // that followed a body cut short after its last chunk, say) would
        // otherwise be swallowed as trailer and never answered.
        if (!is_field_line(rest.substr(0, len)) || trailer_bytes_ > limits_.max_trailer_bytes) {
          state_ = State::kError;
          return Step{Kind::kError, used, {}};
        }
        break;
      }
      case State::kDone:
        return Step{Kind::kDone, used, {}};
      case State::kError:
        return Step{Kind::kError, used, {}};
    }
  }
}

}  // namespace http
