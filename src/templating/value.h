// The data a template prints: strings, integers, booleans, lists and maps, plus
// "missing" for a key a record does not hold. Immutable once built; lists and maps
// are shared, so copying a Value never copies its elements. No HTTP, no I/O.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace templating {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  enum class Kind : std::uint8_t { kMissing, kBool, kInt, kString, kList, kMap };

  Value() = default;        // missing
  Value(bool b) : v_(b) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}   // NOLINT
  Value(char) = delete;                              // would otherwise become a boolean
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(List list);                                  // NOLINT
  Value(Map map);                                    // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_missing() const { return kind() == Kind::kMissing; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }

  // The entry `key` of a map, or nullptr when there is none or this is no map.
  const Value* find(std::string_view key) const;

  // Truth as conditions see it: false, 0, "", an empty list or map and missing
  // are false; everything else is true.
  bool truth() const;

  // Deep equality (lists and maps by their elements).
  friend bool operator==(const Value& a, const Value& b);

  // The kind in words, for error messages: "a string", "an integer", ...
  static std::string_view kind_name(Kind k);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>>
      v_;
};

// A data record: named values. `templating::Record r{{"Title", "Velmora"}};`
using Record = Value::Map;

}  // namespace templating
