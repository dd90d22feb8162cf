#include "http/request.h"

#include <algorithm>

#include "base/strings.h"

namespace http {
namespace {

constexpr bool is_unreserved_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string escape_path(std::string_view decoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size());
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved_alnum(c) || std::string_view("-._~$&+,/:;=@").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_valid_encoded_path(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || base::hex_value(s[i + 1]) < 0 || base::hex_value(s[i + 2]) < 0) {
        return false;
      }
      i += 2;
      continue;
    }
    if (is_unreserved_alnum(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:@[]/").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view Request::nonstandard_raw_path() const {
  if (!is_valid_encoded_path(raw_path)) return {};
  // Without escapes the raw path is the decoded one; it is standard exactly
  // when escaping would leave every byte alone (the usual case, checked
  // without building the escaped form).
  if (raw_path.find('%') == std::string_view::npos) {
    const bool untouched = std::all_of(raw_path.begin(), raw_path.end(), [](char ch) {
      return is_unreserved_alnum(static_cast<unsigned char>(ch)) ||
             std::string_view("-._~$&+,/:;=@").find(ch) != std::string_view::npos;
    });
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
  form.reset();
}

}  // namespace http
