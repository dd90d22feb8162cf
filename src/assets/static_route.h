// The static asset route: files, directory listings and canonical-path
// redirects below a directory on disk, with conditional requests, byte ranges
// and media types. Read-only; the file system is looked at anew per request.
#pragma once

#include <string>

#include "http/handler.h"

namespace assets {

// The static asset route: strips "/static/" and serves files below `root` ("static").
// Every outcome is a response: the file, a listing, a 301 to the canonical
// name, 304, 412, 416, or a plain-text 403, 404 or 500.
http::Handler make_static_route(std::string root);

}  // namespace assets
