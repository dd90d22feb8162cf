// Form fields of a request: from a URL-encoded body, the URL query and a
// multipart/form-data body, decoded once on the first field read. Decoding
// problems are never errors: a source that is malformed or over a limit
// simply contributes no fields.
#pragma once

#include <string>
#include <string_view>

#include "server/request.h"
#include "server/task.h"

namespace server {

// The first value of the field `name` (compared exactly), or "" when absent.
// The first call for a request reads and decodes the body as needed and
// stores the fields in `req.form`; later calls only look them up.
Task<std::string> form_value(Request& req, std::string_view name);

}  // namespace server
