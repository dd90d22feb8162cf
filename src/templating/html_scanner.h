// The HTML scanner: follows literal template text through element text, tags,
// attribute names and values, comments and the elements whose content is not
// HTML (script, style, title, textarea, the raw text elements), handing script
// code to the JS lexer and decoding references in values where the browser does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "templating/context.h"

namespace templating::detail {

// The context after a run of literal template text, or the reason the text
// can't be followed safely (`error`, at byte `error_at` of the text). Text that
// would leave the model unsure of the browser's state fails here: a tag name or
// an attribute name continued by an action, a '<' just before an action, "<!--"
// inside a script, an action inside a JS regular expression or template literal.
struct Transition {
  Context ctx;
  std::string error;
  std::size_t error_at = 0;
  bool ok() const { return error.empty(); }
};
Transition context_after(Context c, std::string_view text);

}  // namespace templating::detail
