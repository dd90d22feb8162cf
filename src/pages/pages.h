// The site's two HTML routes: the home page and the waitlist sign-up. Both
// render template files of the working directory, looked up on every request
// (templating::load_files), so an edited template shows on the next one.
#pragma once

#include <string>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/task.h"
#include "templating/template_set.h"
#include "templating/value.h"

namespace pages {

// "/": the home page for the exact path "/", the plain-text 404 otherwise.
// The page rendered last on this thread is sent again, in one piece, while
// its template set is unchanged; a render that fails is never kept.
http::Task<void> handleIndex(http::Request& req, http::ResponseWriter& w);

// "/partials/waitlist": logs the POSTed `email` and, once its line is written,
// answers the confirmation fragment. The line is the sign-up's only record, so
// a 500 means it was not written: the confirmation is rendered before the line
// is written (a template that fails to load or run is logged and answered with
// the plain 500, and records nothing), and when the line cannot be written (or
// too much is already waiting to be) the answer is the plain 500 too.
http::Task<void> handleWaitlist(http::Request& req, http::ResponseWriter& w);

}  // namespace pages
