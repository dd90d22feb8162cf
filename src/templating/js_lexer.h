// The script lexer: follows code in a <script> element or an on* attribute
// through strings, comments, regular expressions and template literals, and
// tracks whether a '/' would start a regular expression or divide. It sees only
// script text (already cut from the HTML and decoded); it knows nothing of tags.
#pragma once

#include <string_view>

#include "base/result.h"
#include "templating/context.h"

namespace templating::detail {

// The context after the script code `code`, starting at `c`: `c.state` is one
// of the JS states and `c.js` says what a '/' at the start of the code means.
// Only `state` and `js` change. `at_boundary`: the code stops at an action
// rather than at the end of its element or attribute, so it must not stop
// mid-token (after a lone '/', a string's backslash, half a "*/").
// Errors (token "templating.escape"): an action would land inside a regular
// expression or a template literal, a "${" substitution, "<!--" or "-->" in
// the code, or a '/' whose meaning depends on branches that ended differently.
base::Result<Context> scan_js(Context c, std::string_view code, bool at_boundary);

}  // namespace templating::detail
