// An ordered list of header fields. Names compare without case; the order of
// insertion is the order on the wire. Duplicates are kept (requests can carry
// several fields of one name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Request headers: views into the request's own copy of its head. Valid until
// the request is done.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

class RequestHeaders {
 public:
  // The first field of that name, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // Number of fields of that name.
  std::size_t count(std::string_view name) const;
  const std::vector<HeaderField>& fields() const { return fields_; }
  std::vector<HeaderField>& mutable_fields() { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

// Response headers, set by handlers before the status is sent.
class ResponseHeaders {
 public:
  // Replaces every field of that name with one field holding `value`.
  void set(std::string_view name, std::string_view value);
  // Adds a field, keeping any of the same name.
  void add(std::string_view name, std::string_view value);
  // Removes every field of that name.
  void del(std::string_view name);
  // The first value of that name, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace server
