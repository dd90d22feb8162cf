/*
 * Scans the fields linearly in insertion order, so the earliest duplicate answers a lookup and
 * edits keep the surviving fields in order.
 */
#include "server/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace server {

std::optional<std::string_view> RequestHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::size_t RequestHeaders::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const HeaderField& f) { return base::iequals(f.name, name); }));
}

void ResponseHeaders::set(std::string_view name, std::string_view value) {
  // The first match keeps its position and its stored spelling of the name: setting "b" on A, B,
  // C, b rewrites B's value and drops the last field.
  bool replaced = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (base::iequals(it->first, name)) {
      if (!replaced) {
        it->second.assign(value);
        replaced = true;
        ++it;
      } else {
        // erase returns the element after the removed one; advancing here as well would skip a
        // field.
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) fields_.emplace_back(std::string(name), std::string(value));
}

void ResponseHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void ResponseHeaders::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::iequals(f.first, name); });
}

std::optional<std::string_view> ResponseHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    // The view points into the stored string, so changing the fields can invalidate it.
    if (base::iequals(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

}  // namespace server
