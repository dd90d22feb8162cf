/*
 * Keeps header fields as one block of text plus a list of entries that locate each field in it, so
 * a lookup scans the entries and compares names without regard to case. Request fields may lie in
 * a head owned by someone else; the first added field copies that head into own_, and from then on
 * head_ views own_. Response fields are written in wire form, "name: value" and CRLF, into a
 * GrowingBytes. Entries hold offsets, which stay right when the text moves but must be shifted
 * when text before them grows or shrinks.
 */
#include "http/headers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "http/retention.h"

namespace http {

namespace headers_detail {

GrowingBytes& GrowingBytes::operator=(const GrowingBytes& other) {
  if (this != &other) assign(other.view());
  return *this;
}

// Size and capacity go to zero along with the pointer, so the emptied object allocates afresh when
// next appended to.
GrowingBytes::GrowingBytes(GrowingBytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GrowingBytes& GrowingBytes::operator=(GrowingBytes&& other) noexcept {
  if (this == &other) return *this;
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

// Makes room for n more bytes but leaves size_ alone. With 250 bytes used of 256 and n = 10, the
// new capacity is max(260, 512, 256) = 512.
void GrowingBytes::grow(std::size_t n) {
  // At least doubled, so that a run of appends costs few copies.
  const std::size_t capacity = std::max({size_ + n, 2 * capacity_, std::size_t{256}});
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

void GrowingBytes::assign(std::string_view s) {
  // Emptied first, so that growing copies none of the old bytes; the capacity is kept for reuse.
  size_ = 0;
  if (!s.empty()) std::memcpy(extend(s.size()), s.data(), s.size());
}

// Swaps the n bytes at `at` for s, which must not view this buffer, since growing may free it.
// With 11 bytes, at = 6, n = 3 and a 5-byte s, the tail of 2 moves from 9 to 11 and the size
// becomes 13.
void GrowingBytes::replace(std::size_t at, std::size_t n, std::string_view s) {
  const std::size_t tail = size_ - at - n;
  if (s.size() > n) extend(s.size() - n);
  // Read only after extend, which may have moved the buffer.
  char* base = data_.get();
  if (tail > 0) std::memmove(base + at + s.size(), base + at + n, tail);
  if (!s.empty()) std::memcpy(base + at, s.data(), s.size());
  size_ = at + s.size() + tail;
}

void GrowingBytes::release() {
  data_.reset();
  size_ = capacity_ = 0;
}

}  // namespace headers_detail

KnownField known_field(std::string_view name) {
  // Most names differ from all of these in length, which is looked at first;
  // most that match are spelled as here.
  auto is = [name](std::string_view known) { return name == known || base::iequals(name, known); };
  switch (name.size()) {
    case 4:
      if (is("Host")) return KnownField::kHost;
      return is("Date") ? KnownField::kDate : KnownField::kOther;
    case 6:
      return is("Expect") ? KnownField::kExpect : KnownField::kOther;
    case 10:
      return is("Connection") ? KnownField::kConnection : KnownField::kOther;
    case 14:
      return is("Content-Length") ? KnownField::kContentLength : KnownField::kOther;
    case 17:
      return is("Transfer-Encoding") ? KnownField::kTransferEncoding : KnownField::kOther;
    default:
      return KnownField::kOther;
  }
}

// `line` must begin at the colon, so it is never empty; it may run on past the line's end. ": a
// \r\nHost" gives "a". The CR goes before the trim, which would otherwise stop at it and leave the
// space.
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
  // The copied head_ still views the other object's own_ if the head was held there. A head held
  // elsewhere is shared, and its bytes must outlive both objects.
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
  // Asked before own_ is moved, while the other's head_ and own_ still belong together.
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

// With duplicates the first field wins; count tells whether there are more.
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
  // The copied head starts at offset 0 of own_, so the entries already recorded stay valid.
  if (!owns_head()) own_.assign(head_);
  const std::size_t at = own_.size();
  own_.append(name).append(": ").append(value).push_back('\n');
  // Viewed anew, since appending lengthens own_ and may reallocate it.
  head_ = own_;
  add_parsed(at, name.size());
}

// Takes the head as a view, without copying or parsing it; the caller keeps its bytes in place
// while they are in use.
void RequestHeaders::start(std::string_view head) {
  own_.clear();
  head_ = head;
  entries_.clear();
  if (entries_.capacity() > kKeptRequestFields) std::vector<Entry>().swap(entries_);
}

void RequestHeaders::clear() {
  own_.clear();
  head_ = {};
  entries_.clear();
}

void RequestHeaders::trim_memory() {
  // Comes first because head_ may view own_, whose memory may be freed below.
  clear();
  if (entries_.capacity() > kKeptRequestFields) std::vector<Entry>().swap(entries_);
  if (own_.capacity() > kKeptAddedFieldBytes) std::string().swap(own_);
}

ResponseHeaders::ResponseHeaders(ResponseHeaders&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      entries_(std::move(other.entries_)),
      specials_(std::exchange(other.specials_, 0)) {
  other.clear();
}

ResponseHeaders& ResponseHeaders::operator=(ResponseHeaders&& other) noexcept {
  if (this == &other) return *this;
  bytes_ = std::move(other.bytes_);
  entries_ = std::move(other.entries_);
  specials_ = std::exchange(other.specials_, 0);
  other.clear();
  return *this;
}

// Returns entries_.size() when no field from `from` on has the name.
std::size_t ResponseHeaders::find(std::string_view name, std::size_t from) const {
  for (std::size_t i = from; i < entries_.size(); ++i) {
    const Entry e = entries_[i];
    if (e.name_size == name.size() &&
        base::iequals(bytes_.view().substr(e.at, e.name_size), name)) {
      return i;
    }
  }
  return entries_.size();
}

void ResponseHeaders::erase(std::size_t i) {
  const Entry gone = entries_[i];
  // The 4 bytes are ": " and CRLF: "Date: x" takes 4 + 1 + 4 = 9.
  const std::size_t length = gone.name_size + gone.value_size + 4;
  bytes_.erase(gone.at, length);
  if (gone.kind != KnownField::kOther) --specials_;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Entries are in the order of their text, so just those after the erased one move down.
  for (std::size_t j = i; j < entries_.size(); ++j) {
    entries_[j].at -= static_cast<std::uint32_t>(length);
  }
}

// The surviving field keeps its place and the spelling of its name, hence also its kind, so
// specials_ needs no change for it.
void ResponseHeaders::set(std::string_view name, std::string_view value) {
  if (bytes_.holds(name) || bytes_.holds(value)) {
    // Views of the fields themselves move as the fields change.
    const std::string name_copy(name), value_copy(value);
    set(name_copy, value_copy);
    return;
  }
  const std::size_t first = find(name, 0);
  if (first == entries_.size()) {
    add(name, value);
    return;
  }
  // The first field of the name takes the value in place; the others go.
  for (std::size_t i = find(name, first + 1); i < entries_.size(); i = find(name, i)) erase(i);
  Entry& e = entries_[first];
  bytes_.replace(e.at + e.name_size + 2, e.value_size, value);
  // Unsigned on purpose of the sums below: a value shrinking from 3 bytes to 1 gives 2^32 - 2, and
  // adding that wraps each later offset to 2 less. Must be computed before value_size is
  // overwritten.
  const auto grown = static_cast<std::uint32_t>(value.size()) - e.value_size;
  e.value_size = static_cast<std::uint32_t>(value.size());
  for (std::size_t j = first + 1; j < entries_.size(); ++j) entries_[j].at += grown;
}

// Appends even when the name is already present; set is the one that replaces.
void ResponseHeaders::add(std::string_view name, std::string_view value) {
  if (bytes_.holds(name) || bytes_.holds(value)) {
    const std::string name_copy(name), value_copy(value);
    add(name_copy, value_copy);
    return;
  }
  // The offset is the size before extend, where the new name will begin.
  const Entry e{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size()),
                static_cast<std::uint32_t>(value.size()), known_field(name)};
  if (e.kind != KnownField::kOther) ++specials_;
  entries_.push_back(e);
  char* p = bytes_.extend(name.size() + value.size() + 4);
  // (An empty view may have no data at all: nothing is copied from it.)
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

void ResponseHeaders::erase_all(std::string_view name) {
  // Searches again from i, not i + 1, because erase moves the next entry into slot i.
  for (std::size_t i = find(name, 0); i < entries_.size(); i = find(name, i)) erase(i);
}

std::optional<std::string_view> ResponseHeaders::get(std::string_view name) const {
  const std::size_t i = find(name, 0);
  if (i == entries_.size()) return std::nullopt;
  return (*this)[i].second;
}

void ResponseHeaders::trim_memory(std::size_t max_fields, std::size_t max_bytes) {
  clear();
  if (entries_.capacity() > max_fields) std::vector<Entry>().swap(entries_);
  // Room for max_fields fields with name and value of max_bytes each, plus 4 separator bytes: 10
  // fields of 100 allow 10 * 204 = 2040 bytes before the buffer is freed.
  if (bytes_.capacity() > max_fields * (2 * max_bytes + 4)) bytes_.release();
}

}  // namespace http
