#include "http/request.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/percent.h"

namespace http {

std::string escape_path(std::string_view decoded) {
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    if (base::is_path_byte_unescaped(c)) {
      out.push_back(c);
    } else {
      base::append_percent_escape(static_cast<unsigned char>(c), out);
    }
  }
  return out;
}

namespace {

// What one pass over an encoded path found.
struct PathBytes {
  bool valid = true;     // is_valid_encoded_path
  bool escapes = false;  // it holds a "%"
  bool escaped = false;  // escape_path would escape one of its other bytes
};

// How many bytes from the start of `s` are base::is_path_byte_unescaped,
// sixteen at a time while that many are left (the rest is left to the caller).
std::size_t unescaped_run(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  auto in = [](__m128i x, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  auto is = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Letters, digits, "-._~" and "$&+,/:;=@" (bytes 0x80-0xFF are negative
    // as signed bytes and in no range).
    const __m128i ok = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(in(x, '+', ';'), in(x, '@', 'Z')),
                     _mm_or_si128(in(x, 'a', 'z'), _mm_or_si128(is(x, '$'), is(x, '&')))),
        _mm_or_si128(_mm_or_si128(is(x, '='), is(x, '_')), is(x, '~')));
    const auto stop = static_cast<unsigned>(~_mm_movemask_epi8(ok)) & 0xFFFFu;
    if (stop != 0) return i + static_cast<std::size_t>(__builtin_ctz(stop));
  }
#endif
  return i;
}

PathBytes inspect_path_bytes(std::string_view s) {
  PathBytes found;
  for (std::size_t i = unescaped_run(s); i < s.size(); ++i) {
    const char c = s[i];
    // The usual byte is both allowed and left alone by escape_path.
    if (base::is_path_byte_unescaped(c)) continue;
    if (c == '%') {
      if (!base::is_valid_percent_escape(s, i)) return PathBytes{false, true, false};
      found.escapes = true;
      i += 2;
      continue;
    }
    if (!base::is_encoded_path_byte(c)) return PathBytes{false, found.escapes, found.escaped};
    found.escaped = true;
  }
  return found;
}

}  // namespace

bool is_valid_encoded_path(std::string_view s) {
  return inspect_path_bytes(s).valid;
}

bool Request::raw_path_is_encoded() const {
  switch (path_form) {
    case PathForm::kCanonical:
    case PathForm::kEncoded:
      return true;
    case PathForm::kNotEncoded:
      return false;
    case PathForm::kUnknown:
      break;
  }
  return is_valid_encoded_path(raw_path);
}

std::string_view Request::nonstandard_raw_path() const {
  // The route table may have found the path not to be encoded; the one pass
  // below tells that too, and what escaping would change.
  if (path_form == PathForm::kNotEncoded) return {};
  const PathBytes bytes = inspect_path_bytes(raw_path);
  if (!bytes.valid) return {};
  // Without escapes the raw path is the decoded one; it is standard exactly
  // when escaping would leave every byte alone (the usual case, checked
  // without building the escaped form).
  if (!bytes.escapes) return bytes.escaped ? raw_path : std::string_view();
  if (raw_path == escape_path(path)) return {};
  return raw_path;
}

void Request::move_head(const char* from, std::string_view to) {
  auto follow = [&](std::string_view& v) {
    if (v.data() != nullptr) v = std::string_view(to.data() + (v.data() - from), v.size());
  };
  follow(method);
  follow(target);
  follow(raw_path);
  follow(query);
  follow(protocol);
  headers.move_head(to);
}

void Request::trim_memory() {
  // The usual request has a path of a few hundred bytes at most.
  constexpr std::size_t kKeepPath = 1024;
  method = target = raw_path = query = protocol = {};
  if (path.capacity() > kKeepPath) std::string().swap(path);
  path.clear();
  headers.trim_memory();
  body = nullptr;
  peer = {};
  path_form = PathForm::kUnknown;
}

}  // namespace http
