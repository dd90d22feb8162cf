// Header fields. Request fields are kept compactly as offsets into the bytes
// of the head they were parsed from; response fields are owned strings that
// handlers set. Names compare without case; the order of insertion is the
// order on the wire. Duplicates are kept (requests can carry several fields
// of one name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The field names the server acts on itself, in requests and in answers.
enum class KnownField : std::uint8_t {
  kOther,
  kHost,
  kDate,
  kExpect,
  kConnection,
  kContentLength,
  kTransferEncoding,
};

// Which of them `name` is, compared without case.
KnownField known_field(std::string_view name);

// One header field: views into the bytes its RequestHeaders reads from.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

namespace headers_detail {
// A forward iterator over a field list that reads field i as list[i].
template <class List, class Value>
class IndexIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;
  IndexIterator() = default;
  IndexIterator(const List* list, std::size_t i) : list_(list), index_(i) {}
  Value operator*() const { return (*list_)[index_]; }
  IndexIterator& operator++() {
    ++index_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator before = *this;
    ++index_;
    return before;
  }
  bool operator==(const IndexIterator&) const = default;

 private:
  const List* list_ = nullptr;
  std::size_t index_ = 0;
};
}  // namespace headers_detail

// The value of the field line whose colon is at `line[0]`: the bytes up to the
// line's end (LF, or CRLF), without surrounding SP and HTAB.
std::string_view field_value_after_colon(std::string_view line);

// Request header fields, in order with duplicates. Each field costs 8 bytes: the
// offset and length of its name in the head's bytes; the value is read from the
// rest of that line when asked for. The views handed out stay valid while the
// head's bytes do (for a request: until the request is done).
class RequestHeaders {
  struct Entry {
    std::uint32_t name_at;
    std::uint32_t name_size;
  };

 public:
  RequestHeaders() = default;
  // Fields of the given names and values, held in the object's own storage.
  // Values hold no line ends, as in a parsed head.
  explicit RequestHeaders(std::initializer_list<HeaderField> fields);
  explicit RequestHeaders(const std::vector<HeaderField>& fields);
  RequestHeaders(const RequestHeaders& other);
  RequestHeaders& operator=(const RequestHeaders& other);
  RequestHeaders(RequestHeaders&& other) noexcept;
  RequestHeaders& operator=(RequestHeaders&& other) noexcept;

  using Iterator = headers_detail::IndexIterator<RequestHeaders, HeaderField>;

  // The first field of that name, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // Number of fields of that name.
  std::size_t count(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  HeaderField operator[](std::size_t i) const;
  // The i-th field's name alone, which costs less than the field.
  std::string_view name(std::size_t i) const { return name_of(entries_[i]); }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, entries_.size()}; }
  // Every field in order: `for (const auto& f : headers.fields())`.
  const RequestHeaders& fields() const { return *this; }

  // Appends a field. Fields that still read from a parsed head are first
  // copied into the object's own storage.
  void add(std::string_view name, std::string_view value);

  // For the parser: starts a field list over the bytes of `head`. Room for
  // more than kKeptRequestFields fields (retention.h) that an earlier head
  // left is given back.
  void start(std::string_view head);
  // For the parser: the field whose name is head[at, at + size), its colon
  // right after it. Offsets below 2^32 (heads are limited far below that).
  void add_parsed(std::size_t at, std::size_t size) {
    entries_.push_back(Entry{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(size)});
  }
  // The head's bytes now live at `head` (same bytes, moved).
  void move_head(std::string_view head) { head_ = head; }
  void clear();
  // Forgets the fields and gives back memory beyond what retention.h keeps.
  void trim_memory();

 private:
  bool owns_head() const { return head_.data() == own_.data() && !own_.empty(); }
  std::string_view name_of(Entry e) const { return head_.substr(e.name_at, e.name_size); }
  std::string_view value_of(Entry e) const {
    return field_value_after_colon(head_.substr(e.name_at + e.name_size));
  }
  // After own_ was copied or moved: the entries read from this object's own copy.
  void adopt(bool owned) {
    if (owned) head_ = own_;
  }

  std::string_view head_;  // the bytes the entries point into
  std::string own_;        // those bytes, when the fields were added one by one
  std::vector<Entry> entries_;
};

namespace headers_detail {
// Bytes that grow at their end and keep their room when cleared: the writer
// of response fields puts each line straight into place.
class GrowingBytes {
 public:
  GrowingBytes() = default;
  GrowingBytes(const GrowingBytes& other) { assign(other.view()); }
  GrowingBytes& operator=(const GrowingBytes& other);
  GrowingBytes(GrowingBytes&& other) noexcept;
  GrowingBytes& operator=(GrowingBytes&& other) noexcept;

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // True when `s` points into these bytes (it may move when they grow).
  bool holds(std::string_view s) const {
    const std::less<const char*> before;
    return !s.empty() && !before(s.data(), data_.get()) && before(s.data(), data_.get() + size_);
  }
  // `n` more bytes at the end, for the caller to write.
  char* extend(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  // Puts `s` (not held here) in place of the `n` bytes at `at`.
  void replace(std::size_t at, std::size_t n, std::string_view s);
  void erase(std::size_t at, std::size_t n) { replace(at, n, {}); }
  void clear() { size_ = 0; }
  void release();

 private:
  void grow(std::size_t n);
  void assign(std::string_view s);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
}  // namespace headers_detail

// Response headers, set by handlers before the status is sent. The fields
// are kept as the lines they are written as ("Name: value" and CRLF, one
// after the other), so that the writer copies them in one piece. Cleared for
// the next response, the object keeps its room, so a writer that is used
// again sets its usual headers without allocating.
class ResponseHeaders {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // The fields in order, as views that hold until the next change.
  class Fields {
   public:
    using Iterator = headers_detail::IndexIterator<ResponseHeaders, Field>;
    Iterator begin() const { return {headers_, 0}; }
    Iterator end() const { return {headers_, size()}; }
    std::size_t size() const { return headers_->entries_.size(); }
    bool empty() const { return size() == 0; }

   private:
    friend class ResponseHeaders;
    explicit Fields(const ResponseHeaders* h) : headers_(h) {}
    const ResponseHeaders* headers_;
  };

  ResponseHeaders() = default;
  ResponseHeaders(const ResponseHeaders&) = default;
  ResponseHeaders& operator=(const ResponseHeaders&) = default;
  ResponseHeaders(ResponseHeaders&& other) noexcept;
  ResponseHeaders& operator=(ResponseHeaders&& other) noexcept;

  // Replaces every field of that name with one field holding `value`, where
  // the first of them stood.
  void set(std::string_view name, std::string_view value);
  // Adds a field, keeping any of the same name.
  void add(std::string_view name, std::string_view value);
  // Removes every field of that name.
  void del(std::string_view name) {
    // Handlers clear fields that are mostly not there: that costs no search.
    if (!entries_.empty()) erase_all(name);
  }
  // The first value of that name, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Forgets every field, keeping the room.
  void clear() {
    bytes_.clear();
    entries_.clear();
    specials_ = 0;
  }
  Fields fields() const { return Fields(this); }
  // Forgets every field and gives back room beyond `max_fields` fields whose
  // names and values hold up to `max_bytes` each.
  void trim_memory(std::size_t max_fields, std::size_t max_bytes);

  // The i-th field, i < fields().size().
  Field operator[](std::size_t i) const {
    const Entry e = entries_[i];
    const std::string_view b = bytes_.view();
    return {b.substr(e.at, e.name_size), b.substr(e.at + e.name_size + 2, e.value_size)};
  }

  // For the writer: every field line, in order, as written on the wire.
  std::string_view lines() const { return bytes_.view(); }
  // For the writer: which known field the i-th is, and its line with its CRLF.
  KnownField kind(std::size_t i) const { return entries_[i].kind; }
  std::string_view line(std::size_t i) const {
    const Entry e = entries_[i];
    return bytes_.view().substr(e.at, e.name_size + e.value_size + 4);
  }
  // For the writer: true when one of the fields is a known field.
  bool has_special() const { return specials_ != 0; }

 private:
  struct Entry {
    std::uint32_t at;  // where the field's line starts in bytes_
    std::uint32_t name_size;
    std::uint32_t value_size;
    KnownField kind;
  };

  // The index of the first field of that name at or after `from`, or size.
  std::size_t find(std::string_view name, std::size_t from) const;
  // Removes the i-th field and its line.
  void erase(std::size_t i);
  void erase_all(std::string_view name);

  headers_detail::GrowingBytes bytes_;  // "Name: value\r\n" for each field, in order
  std::vector<Entry> entries_;          // one per field, in order
  std::uint32_t specials_ = 0;          // known fields among them
};

}  // namespace http
