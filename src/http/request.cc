/*
 * Escapes decoded paths, checks encoded ones, and keeps a Request's views in step with the head
 * bytes they point into. raw_path_is_encoded answers from path_form where that is known and scans
 * raw_path only for kUnknown. The scan passes the common bytes in blocks of sixteen, then goes
 * byte by byte from the first one that needs a closer look.
 */
#include "http/request.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/percent.h"
#include "http/retention.h"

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

std::string redirect_location(std::string target, std::string_view query) {
  if (!query.empty()) {
    target.push_back('?');
    target.append(query);
  }
  return target;
}

namespace {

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
    // One bit per byte, set where the byte is not in `ok`: for "/a%20b..." the lowest set bit is
    // 2, so the run ends at i + 2. Without the 0xFFFF mask the complement's upper 16 bits would
    // keep `stop` from ever being zero.
    const auto stop = static_cast<unsigned>(~_mm_movemask_epi8(ok)) & 0xFFFFu;
    if (stop != 0) return i + static_cast<std::size_t>(__builtin_ctz(stop));
  }
#endif
  return i;
}

}  // namespace

bool is_valid_encoded_path(std::string_view s) {
  // The bytes escape_path leaves alone are encoded path bytes too.
  for (std::size_t i = unescaped_run(s); i < s.size(); ++i) {
    if (base::is_encoded_path_byte(s[i])) continue;
    if (!base::is_valid_percent_escape(s, i)) return false;
    // Together with the loop's ++i this passes the whole "%XX": an escape at 3 resumes at 6.
    i += 2;
  }
  return true;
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

void Request::move_head(const char* from, std::string_view to) {
  auto follow = [&](std::string_view& v) {
    // Only the offset from `from` is carried over, so the old bytes are not read. A null view has
    // no such offset and stays null.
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
  method = target = raw_path = query = protocol = {};
  // clear() alone would keep the large allocation; a smaller one stays for the next request.
  if (path.capacity() > kKeptPathBytes) std::string().swap(path);
  path.clear();
  headers.trim_memory();
  body = nullptr;
  peer = {};
  path_form = PathForm::kUnknown;
}

}  // namespace http
