// Form fields of a request: from a URL-encoded body, the URL query and a
// multipart/form-data body, decoded once on the first field read. Decoding
// problems are never errors: a source that is malformed or over a limit
// simply contributes no fields.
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
// The first call for a request reads and decodes the body as needed and
// stores the fields in `req.form`; later calls only look them up.
http::Task<std::string> form_value(http::Request& req, std::string_view name);

// Reads and decodes every field of the request, in this order: the fields of
// a URL-encoded body (for POST, PUT and PATCH only), then those of the query,
// then those of a multipart/form-data body (whatever the method). The body is
// read only when its media type calls for it. A URL-encoded body longer than
// the limit is left unread past the limit and one byte; a multipart body is
// read until its closing delimiter or its first fault. A read error ends the
// body's decoding and drops the fields it would have given.
http::Task<FormFields> read_form_fields(http::Request& req, FormLimits limits = {});

}  // namespace forms
