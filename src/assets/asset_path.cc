/*
 * Turns asset paths into names to open and into link text, building a new string only when a path
 * must be cleaned or escaped.
 */
#include "assets/asset_path.h"

#include <string.h>

#include "http/request.h"

namespace assets::detail {

std::string_view file_name(std::string_view asset_path, std::string& storage) {
  if (!base::is_clean_path(asset_path)) {
    storage = clean_path(asset_path);
    // Valid only while the caller keeps `storage` alive and unchanged.
    return std::string_view(storage).substr(1);
  }
  return clean_file_name(asset_path);
}

std::string_view clean_file_name(std::string_view clean_asset_path) {
  std::string_view name = clean_asset_path.substr(1);
  // "/css/" gives "css"; for "/" the name is already empty and stays so.
  if (name.ends_with('/')) name.remove_suffix(1);
  return name;
}

std::string_view last_segment(std::string_view asset_path) {
  while (!asset_path.empty() && asset_path.back() == '/') asset_path.remove_suffix(1);
  if (asset_path.empty()) return "/";
  const void* slash = ::memrchr(asset_path.data(), '/', asset_path.size());
  if (slash == nullptr) return asset_path;
  // "/a/b/" was trimmed to "/a/b", so the slash at 2 gives "b".
  return asset_path.substr(
      static_cast<std::size_t>(static_cast<const char*>(slash) - asset_path.data()) + 1);
}

std::string relative_link(std::string_view name) {
  std::string link = http::escape_path(name);
  const auto first_slash = link.find('/');
  // Without a "/", `first_slash` is npos and the whole link is searched.
  if (link.substr(0, first_slash).find(':') != std::string::npos) link.insert(0, "./");
  return link;
}

}  // namespace assets::detail
