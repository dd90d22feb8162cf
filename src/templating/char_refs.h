// Character references in attribute values. The browser decodes "&quot;",
// "&#34;" and the like before it hands an on* or URL value to the script or URL
// parser, so the scanners read the decoded text. Plain text in, plain text out:
// nothing here knows where the value came from.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace templating::detail {

// Decodes the character references of `s` into `out` (cleared first; a buffer
// the caller reuses). Numeric references decode to their code point (NUL,
// surrogates and values past U+10FFFF to U+FFFD), the terminating ';' being
// optional; named ones need their ';' and only those in a small table decode.
// Anything else stays as written.
// With `strict` (script attributes, where a misread reference could hide code),
// errors (token "templating.escape") instead: a named reference not in the table,
// and, when `at_boundary` (an action follows `s`), a reference that the action
// could still complete. Without `strict` this never fails.
base::Result<void> decode_char_refs(std::string_view s, bool strict, bool at_boundary,
                                    std::string& out);

}  // namespace templating::detail
