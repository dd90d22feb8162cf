// Result<T>: a value or an Error, shaped like std::expected<T, Error>.
// Failures are values handled at the call site; nothing here throws.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// What kind of failure an Error is, for a caller that must answer each kind
// differently (a 404 or a 403, a 416 or ignoring a header). Only the kinds some
// caller tells apart are here; the token says exactly what went wrong.
enum class Errc {
  kUnknown,       // not classified by its maker; treat as "anything else"
  kInvalidInput,  // the input is malformed or not allowed
  kOutOfRange,    // well formed, but asks for what is not there (a range past the end)
  kNotFound,      // the named thing does not exist
  kPermission,    // the system denied access
  kIo,            // a system call failed for another reason
};

// A failure: a code to switch on, a stable token for logs and tests
// ("http1.bad_header_name"), an optional human-readable message, which is the
// text shown to people, and the byte offset into the input it points at when
// the maker knows one.
struct Error {
  Errc code = Errc::kUnknown;
  std::string token;
  std::string message;
  std::optional<std::size_t> offset;

  // The text to show: the message, or the token when there is none.
  const std::string& text() const { return message.empty() ? token : message; }
};

inline Error make_error(Errc code, std::string token, std::string message = {}) {
  return Error{code, std::move(token), std::move(message), std::nullopt};
}

// An Error whose maker gives no code (kUnknown).
inline Error make_error(std::string token, std::string message = {}) {
  return make_error(Errc::kUnknown, std::move(token), std::move(message));
}

// The code for a failed system call's errno: ENOENT and ENOTDIR are kNotFound,
// EACCES and EPERM kPermission, anything else kIo.
inline Errc errc_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Errc::kNotFound;
    case EACCES:
    case EPERM:
      return Errc::kPermission;
    default:
      return Errc::kIo;
  }
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    assert(!ok_);
    return err_;
  }

 private:
  Error err_;
  bool ok_ = true;
};

}  // namespace base
