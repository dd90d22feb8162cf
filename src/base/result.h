// Result<T>: a value or an Error, shaped like std::expected<T, Error>.
// Failures are values handled at the call site; nothing here throws.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// A failure: a code to switch on, the errno of the system call that failed
// when it was one (0 otherwise), a stable token for logs and tests
// ("http1.bad_header_name"), an optional human-readable message, which is the
// text shown to people, and the byte offset into the input it points at when
// the maker knows one.
struct Error {
  Errc code = Errc::kUnknown;
  int sys_errno = 0;
  std::string token;
  std::string message;
  std::optional<std::size_t> offset;

  // The text to show: the message, or the token when there is none.
  const std::string& text() const { return message.empty() ? token : message; }
};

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

inline Error make_error(Errc code, std::string token, std::string message = {}) {
  Error e;
  e.code = code;
  e.token = std::move(token);
  e.message = std::move(message);
  return e;
}

// The failure of a system call with `err`: its code from the errno, and the
// errno itself. No message: one built here would cost an allocation on paths
// where a failure is common (a file that is not there).
inline Error make_system_error(int err, std::string token) {
  Error e;
  e.code = errc_from_errno(err);
  e.sys_errno = err;
  e.token = std::move(token);
  return e;
}

// An Error whose maker gives no code (kUnknown).
inline Error make_error(std::string token, std::string message = {}) {
  return make_error(Errc::kUnknown, std::move(token), std::move(message));
}

// A value or an Error in place, told apart by a flag: no variant, so that
// taking the value and dropping the Result cost a test of the flag.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T&& value) : ok_(true) { ::new (&value_) T(std::move(value)); }  // NOLINT
  Result(const T& value) : ok_(true) { ::new (&value_) T(value); }        // NOLINT
  Result(Error e) : ok_(false) { ::new (&error_) Error(std::move(e)); }   // NOLINT
  Result(const Result& other) : ok_(other.ok_) {
    if (ok_) {
      ::new (&value_) T(other.value_);
    } else {
      ::new (&error_) Error(other.error_);
    }
  }
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(other.ok_) {
    if (ok_) {
      ::new (&value_) T(std::move(other.value_));
    } else {
      ::new (&error_) Error(std::move(other.error_));
    }
  }
  Result& operator=(const Result& other) {
    if (this != &other) {
      Result copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_) {
        ::new (&value_) T(std::move(other.value_));
      } else {
        ::new (&error_) Error(std::move(other.error_));
      }
    }
    return *this;
  }
  ~Result() { destroy(); }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }

  T& value() & {
    assert(ok_);
    return value_;
  }
  const T& value() const& {
    assert(ok_);
    return value_;
  }
  T&& value() && {
    assert(ok_);
    return std::move(value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  void destroy() {
    if (ok_) {
      value_.~T();
    } else {
      error_.~Error();
    }
  }

  union {
    T value_;
    Error error_;
  };
  bool ok_;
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
