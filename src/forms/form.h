// The form field a handler reads: from a URL-encoded body, the URL query and
// a multipart/form-data body. Decoding problems are never errors: a source
// that is malformed or over a limit simply contributes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "forms/multipart.h"
#include "forms/urlencoded.h"
#include "http/request.h"
#include "http/task.h"

namespace forms {

struct FormLimits {
  // A longer URL-encoded body is not decoded at all.
  std::uint64_t max_urlencoded_body = 10485760;
  std::size_t max_urlencoded_pieces = kMaxUrlencodedPieces;
  MultipartLimits multipart;
  std::size_t read_chunk = 16384;  // bytes asked of the body per read
};

// The first value of the field `name` (compared exactly), or "" when absent.
// The sources, in this order, the first that gives the field winning: a
// URL-encoded body (for POST, PUT and PATCH only), the query, a
// multipart/form-data body (whatever the method). The body is read only when
// its media type calls for it, and decoded as it arrives, keeping nothing but
// the field's first value: a URL-encoded body longer than the limit is read no
// further than the limit and one byte and gives nothing, even a value found
// before the limit; a multipart body is read until its closing delimiter or
// its first fault. A read error drops what the body would have given. As it
// reads the body, a request asks this once.
http::Task<std::string> form_value(http::Request& req, std::string_view name,
                                   FormLimits limits = {});

}  // namespace forms
