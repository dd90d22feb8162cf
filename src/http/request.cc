#include "http/request.h"

#include <algorithm>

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

bool is_valid_encoded_path(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes, the whole of the usual path, four at a time.
    while (s.size() - i >= 4 &&
           base::is_encoded_path_byte(s[i]) & base::is_encoded_path_byte(s[i + 1]) &
               base::is_encoded_path_byte(s[i + 2]) & base::is_encoded_path_byte(s[i + 3])) {
      i += 4;
    }
    if (i == s.size()) break;
    if (base::is_encoded_path_byte(s[i])) {
      ++i;
    } else if (base::is_valid_percent_escape(s, i)) {
      i += 3;
    } else {
      return false;
    }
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

std::string_view Request::nonstandard_raw_path() const {
  if (!raw_path_is_encoded()) return {};
  // Without escapes the raw path is the decoded one; it is standard exactly
  // when escaping would leave every byte alone (the usual case, checked
  // without building the escaped form).
  if (raw_path.find('%') == std::string_view::npos) {
    const bool untouched =
        std::all_of(raw_path.begin(), raw_path.end(), base::is_path_byte_unescaped);
    return untouched ? std::string_view() : raw_path;
  }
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
  form.reset();
}

}  // namespace http
