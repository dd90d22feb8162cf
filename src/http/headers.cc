#include "http/headers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace http {

std::string_view field_value_after_colon(std::string_view line) {
  line.remove_prefix(1);
  const auto nl = line.find('\n');
  line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return base::trim(line, " \t");
}

RequestHeaders::RequestHeaders(std::initializer_list<HeaderField> fields) {
  for (const auto& f : fields) add(f.name, f.value);
}

RequestHeaders::RequestHeaders(const std::vector<HeaderField>& fields) {
  for (const auto& f : fields) add(f.name, f.value);
}

RequestHeaders::RequestHeaders(const RequestHeaders& other)
    : head_(other.head_), own_(other.own_), entries_(other.entries_) {
  adopt(other.owns_head());
}

RequestHeaders& RequestHeaders::operator=(const RequestHeaders& other) {
  if (this == &other) return *this;
  head_ = other.head_;
  own_ = other.own_;
  entries_ = other.entries_;
  adopt(other.owns_head());
  return *this;
}

// A moved string may move its bytes (short strings live inside the object),
// so a head held in own_ is pointed at again.
RequestHeaders::RequestHeaders(RequestHeaders&& other) noexcept
    : head_(other.head_), entries_(std::move(other.entries_)) {
  const bool owned = other.owns_head();
  own_ = std::move(other.own_);
  adopt(owned);
  other.clear();
}

RequestHeaders& RequestHeaders::operator=(RequestHeaders&& other) noexcept {
  if (this == &other) return *this;
  const bool owned = other.owns_head();
  head_ = other.head_;
  own_ = std::move(other.own_);
  entries_ = std::move(other.entries_);
  adopt(owned);
  other.clear();
  return *this;
}

HeaderField RequestHeaders::operator[](std::size_t i) const {
  const Entry e = entries_[i];
  return HeaderField{name_of(e), value_of(e)};
}

std::optional<std::string_view> RequestHeaders::get(std::string_view name) const {
  for (const Entry e : entries_) {
    if (base::iequals(name_of(e), name)) return value_of(e);
  }
  return std::nullopt;
}

std::size_t RequestHeaders::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](Entry e) { return base::iequals(name_of(e), name); }));
}

void RequestHeaders::add(std::string_view name, std::string_view value) {
  if (!owns_head()) own_.assign(head_);
  const std::size_t at = own_.size();
  own_.append(name).append(": ").append(value).push_back('\n');
  head_ = own_;
  add_parsed(at, name.size());
}

void RequestHeaders::start(std::string_view head) {
  own_.clear();
  head_ = head;
  entries_.clear();
  if (entries_.capacity() > kUsualFields) std::vector<Entry>().swap(entries_);
}

void RequestHeaders::clear() {
  own_.clear();
  head_ = {};
  entries_.clear();
}

void RequestHeaders::trim_memory() {
  clear();
  if (entries_.capacity() > kUsualFields) std::vector<Entry>().swap(entries_);
  if (own_.capacity() > kUsualFields * 32) std::string().swap(own_);
}

ResponseHeaders::ResponseHeaders(ResponseHeaders&& other) noexcept
    : fields_(std::move(other.fields_)), size_(std::exchange(other.size_, 0)) {
  other.fields_.clear();
}

ResponseHeaders& ResponseHeaders::operator=(ResponseHeaders&& other) noexcept {
  if (this == &other) return *this;
  fields_ = std::move(other.fields_);
  size_ = std::exchange(other.size_, 0);
  other.fields_.clear();
  return *this;
}

bool ResponseHeaders::drop(std::string_view name, const std::string_view* value) {
  bool replaced = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (base::iequals(fields_[i].first, name)) {
      if (value == nullptr || replaced) continue;
      fields_[i].second.assign(*value);
      replaced = true;
    }
    // Fields stay in order; the dropped ones move behind them, strings and all.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
  return replaced;
}

void ResponseHeaders::set(std::string_view name, std::string_view value) {
  if (!drop(name, &value)) add(name, value);
}

void ResponseHeaders::add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  f.first.assign(name);
  f.second.assign(value);
}

void ResponseHeaders::del(std::string_view name) {
  drop(name, nullptr);
}

std::optional<std::string_view> ResponseHeaders::get(std::string_view name) const {
  for (const auto& f : fields()) {
    if (base::iequals(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

void ResponseHeaders::trim_memory(std::size_t max_fields, std::size_t max_bytes) {
  size_ = 0;
  if (fields_.capacity() > max_fields) {
    std::vector<Field>().swap(fields_);
    return;
  }
  for (auto& [name, value] : fields_) {
    if (name.capacity() > max_bytes) std::string().swap(name);
    if (value.capacity() > max_bytes) std::string().swap(value);
  }
}

}  // namespace http
