// Execution of an escaped Program: walks the trees with the data, evaluates
// actions and writes text and escaped values into a string.
#pragma once

#include <string>

#include "base/result.h"
#include "templating/analyze.h"
#include "templating/value.h"

namespace templating::detail {

// Appends the output of `prog` run with `data` to `out`. On failure (token
// "templating.exec") what was written so far stays in `out`; the message names
// the file, line and column, the template and the action that failed.
base::Result<void> run(const Program& prog, const Value& data, std::string& out);

}  // namespace templating::detail
