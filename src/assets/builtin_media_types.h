// The media types the server knows without any system database: the rows the
// extension type table starts from, before the host's files are read.
// Plain data; no logic and no dependencies.
#pragma once

#include <array>
#include <string_view>

namespace assets {

struct BuiltinMediaType {
  std::string_view extension;  // lower case, with its leading ".": ".css"
  std::string_view type;       // the complete Content-Type value to send
};

inline constexpr std::size_t kBuiltinMediaTypeCount = 64;
extern const std::array<BuiltinMediaType, kBuiltinMediaTypeCount> kBuiltinMediaTypes;

}  // namespace assets
