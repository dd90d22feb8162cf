// Value: construction of shared lists and maps, lookup, truth and equality.
#include "templating/value.h"

namespace templating {

// Stores lists and maps behind shared pointers to const and answers questions about a Value by
// switching on its kind. Each accessor is called only after the kind is known, because std::get
// throws on the wrong alternative. Equality recurses through the containers' own operators down to
// scalar values.
Value::Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}
Value::Value(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::kMap) return nullptr;
  const Map& m = as_map();
  const auto it = m.find(key);
  // The pointer leads into the shared map, so it is good only while some Value still holds that
  // map.
  return it == m.end() ? nullptr : &it->second;
}

bool Value::truth() const {
  switch (kind()) {
    case Kind::kMissing:
      return false;
    case Kind::kBool:
      return as_bool();
    case Kind::kInt:
      return as_int() != 0;
    case Kind::kString:
      return !as_string().empty();
    case Kind::kList:
      return !as_list().empty();
    case Kind::kMap:
      return !as_map().empty();
  }
  return false;
}

bool operator==(const Value& a, const Value& b) {
  // No conversion between kinds: integer 1 and boolean true are unequal, and b's accessor below is
  // sure to match.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kMissing:
      return true;
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kInt:
      return a.as_int() == b.as_int();
    case Value::Kind::kString:
      return a.as_string() == b.as_string();
    case Value::Kind::kList:
      return a.as_list() == b.as_list();
    case Value::Kind::kMap:
      return a.as_map() == b.as_map();
  }
  return false;
}

std::string_view Value::kind_name(Kind k) {
  switch (k) {
    case Kind::kMissing:
      return "a missing value";
    case Kind::kBool:
      return "a boolean";
    case Kind::kInt:
      return "an integer";
    case Kind::kString:
      return "a string";
    case Kind::kList:
      return "a list";
    case Kind::kMap:
      return "a map";
  }
  return "a value";
}

}  // namespace templating
