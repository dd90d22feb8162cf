// The HTML scanner: follows literal template text through element text, tags,
// attribute names and values, comments and the elements whose content is not
// HTML (script, style, title, textarea, the raw text elements), handing script
// code to the JS lexer and decoding references in values where the browser does.
#pragma once

#include <string_view>

#include "base/result.h"
#include "templating/context.h"

namespace templating::detail {

// The context after a run of literal template text. Text that would leave the
// model unsure of the browser's state fails with kInvalidInput
// ("templating.escape"), the reason as message and the byte of the text it
// points at as offset: a tag name or an attribute name continued by an action,
// a '<' just before an action, "<!--" inside a script, an action inside a JS
// regular expression or template literal.
base::Result<Context> context_after(Context c, std::string_view text);

}  // namespace templating::detail
